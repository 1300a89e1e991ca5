#pragma once
// What the agent team and the task board add to the life of a run: the board follows a
// sub-agent's run from its start to its end, the parent hears how it ended, and the open tasks
// of a working chat show what it is doing. The engine calls these at fixed points of a run; the
// team registers them once from the composition root. An unset hook does nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {
struct Hub;
struct Engine;
}

namespace vindo::engine {

struct RunHooks {
    // Once when a sub-agent's run starts (status already "running"), not for a compaction run.
    std::function<void(Hub& hub, const std::string& chat_id)> run_started;
    // Once when a run ends (not a compaction run), with "completed", "limit", "stopped" or
    // "failed" and the stop, guard or error text when there is one. Left out for a run the engine
    // knows to be a root chat's: there is no parent to hear of it.
    std::function<Result<void>(const std::shared_ptr<Engine>& engine, const std::string& chat_id,
        const std::string& report, const std::optional<std::string>& text)>
        run_finished;
    // Before each request to the model.
    std::function<void(Hub& hub, const std::string& chat_id)> thinking;
    // Before each tool call.
    std::function<void(Hub& hub, const std::string& chat_id, std::string_view tool, const json& arguments)> tool_call;
};

void set_run_hooks(Engine& engine, RunHooks hooks);
// A copy of the hooks as registered (all empty before registration).
std::shared_ptr<const RunHooks> run_hooks(Engine& engine);

} // namespace vindo::engine
