#include "engine/registry.hpp"

namespace vindo {

awaitable<Result<TurnOutcome>> run_turn(std::shared_ptr<Engine>, std::string, RunStart, StopSignalPtr)
{
    co_return fail("unavailable", "The turn is not available yet");
}

} // namespace vindo
