/*
 * Forwards a turn's instruction request unchanged to the engine's loader and returns the loader's
 * text or error as it is.
 */
#include "engine/tools/tool_set.hpp"

#include "engine/instructions.hpp"

namespace vindo {

Result<std::string> turn_instructions(const std::optional<std::string>& project_folder,
    const std::optional<std::string>& home, const std::string& hub_block, const Sandbox& sandbox)
{
    return engine::load_turn_instructions(project_folder, home, hub_block, sandbox);
}

} // namespace vindo
