#include "terminal/registry.hpp"

namespace vindo {

std::shared_ptr<TerminalRegistry> new_terminal_registry()
{
    return std::make_shared<TerminalRegistry>();
}

} // namespace vindo
