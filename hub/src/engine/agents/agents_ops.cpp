/*
 * Joins the agent team to the hub and its engine. One function answers the listing of a team, one
 * enters it in the operation table, and one gives the engine the agent and task tool families and
 * the hooks of a run. The hooks hold no logic of their own: start, thinking and tool calls are
 * passed to the task functions, the end of a run to report_agent_finished.
 */
#include "engine/agents/agents_ops.hpp"

#include "api/operation_table.hpp"
#include "engine/agents/agent_tools.hpp"
#include "engine/agents/report.hpp"
#include "engine/registry.hpp"
#include "engine/run_hooks.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "tasks/lifecycle.hpp"

namespace vindo::agents {

Result<json> list_family_agents(Hub& hub, const json& request)
{
    const json* id = find_field(request, "chatId");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
        return fail("invalid", "Missing chatId");
    TRY_ASSIGN(Chat chat, get_chat(hub, id->get<std::string>()));
    // Asked from a sub-agent's chat, this goes up to the parent first, so the answer holds that
    // agent and its siblings too.
    TRY_ASSIGN(std::vector<Chat> subs, list_sub_agents(hub, team_root_of(chat)));
    json out = json::array();
    for (const Chat& sub : subs) {
        json entry = chat_to_json(sub);
        entry["status"] = shown_chat_status(*hub.engine, sub.id, sub.status);
        // "status" and "agentStatus" carry the state in this reply. Erasing by key does nothing
        // when the key is absent.
        entry.erase("running");
        entry.erase("waiting");
        entry["agentName"] = agent_path_of(sub);
        entry["agentStatus"] = agent_status_word(*hub.engine, sub);
        out.push_back(std::move(entry));
    }
    return out;
}

void register_agent_operations()
{
    server::register_operation("agents.list",
        server::inline_operation(
            [](Hub& hub, const std::string&, const json& request) { return list_family_agents(hub, request); }));
}

void register_agent_team(Engine& engine)
{
    engine::add_tool_owner(engine, agent_tool_owner());
    engine::add_tool_owner(engine, tasks::task_tool_owner());
    engine::RunHooks hooks;
    hooks.run_started = [](Hub& hub, const std::string& chat_id) { tasks::mark_tasks_thinking(hub, chat_id); };
    hooks.run_finished = report_agent_finished;
    hooks.thinking
        = [](Hub& hub, const std::string& chat_id) { tasks::publish_task_activity(hub, chat_id, "Thinking\u2026"); };
    hooks.tool_call = [](Hub& hub, const std::string& chat_id, std::string_view tool, const json& args) {
        tasks::publish_task_activity(hub, chat_id, tasks::describe_tool_activity(tool, args));
    };
    // The struct is moved away here, so a new hook has to be filled in above this call.
    engine::set_run_hooks(engine, std::move(hooks));
}

} // namespace vindo::agents
