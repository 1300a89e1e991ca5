#include "engine/tools/tool_set.hpp"

#include "engine/instructions.hpp"

namespace vindo {

std::vector<engine::ToolDef> turn_tool_definitions(const ToolContext&)
{
    // The agent, task-board, memory and mcp owners join this list, in that order, as they are
    // built; a tool is never offered before the hub can run it.
    return {};
}

std::string task_board_instructions(const ToolContext& context)
{
    std::vector<std::string> parts;
    const std::string team; // the team rules join here with the agent team
    if (!team.empty())
        parts.push_back(team);
    if (!context.chat.parent_id)
        parts.push_back("The owner tracks work on a task board. Tasks they create arrive as \"New task T-<id>\". When "
                        "you start an agent for such a task, pass its task_id to spawn_agent; when you do it yourself, "
                        "post progress with update_task and set result when done. Use list_tasks to see the board. "
                        "Only the owner marks tasks done.");
    else
        parts.push_back("The owner follows your work on a task board. Post a one-line progress note with update_task "
                        "when you start a new step. Ask /root about the work; use update_task's question only for "
                        "decisions only the owner can make.");
    const std::string memory_core; // the shared memory's core joins here with the memory
    if (!memory_core.empty())
        parts.push_back(memory_core);
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out += "\n\n";
        out += p;
    }
    return out;
}

Result<std::string> turn_instructions(const std::optional<std::string>& project_folder,
    const std::optional<std::string>& home, const std::string& hub_block, const Sandbox& sandbox)
{
    return engine::load_turn_instructions(project_folder, home, hub_block, sandbox);
}

} // namespace vindo
