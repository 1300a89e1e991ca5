/*
 * Carries out the tool calls with which the agents of one chat team start, message, task,
 * interrupt and list each other. agent_tool_owner packs them into a ToolOwner whose call function
 * picks a handler by tool name and turns its reply or failure into an outcome. The handlers check
 * their arguments, find the target inside the caller's team and hand over work as mail instead of
 * running the other agent themselves. A team has two levels, a root chat and its sub-agents, and a
 * chat without a parent_id is treated as the root. In a spawn the order matters: the chat is
 * created, then seeded with the inherited context, then mailed its task.
 */
#include "engine/agents/agent_tools.hpp"

#include <algorithm>

#include "engine/chat_events.hpp"
#include "engine/mailbox.hpp"
#include "engine/registry.hpp"
#include "engine/run_mail.hpp"
#include "engine/turn_step.hpp"
#include "store/chats.hpp"
#include "store/context.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "tasks/lifecycle.hpp"

namespace vindo::agents {

namespace {

// The name becomes the last part of the agent's path, as in "/root/review_2", so slashes, spaces
// and capitals are refused. "root" is reserved for the chat at the top.
bool valid_task_name(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name == "root")
        return false;
    return std::all_of(
        name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The named member of the caller's team; a missing target is off the contract.
Result<Chat> resolve_target(const ToolContext& ctx, const json& args)
{
    const std::string* target = required_text_arg(args, "target");
    if (!target)
        return fail(contract_error());
    // The search starts from the team's root whoever is calling, so a sub-agent can name its
    // siblings as well as the root.
    return resolve_agent(*ctx.hub, team_root_of(ctx.chat), *target);
}

json target_details(const Chat& target)
{
    return json { { "agentChatId", target.id }, { "target", agent_path_of(target) } };
}

// Expects a query that yields a row even when nothing matches, which the COALESCE(MAX(...), 0)
// queries below do. Pass second exactly when the SQL has a ?2.
Result<std::int64_t> read_one_integer(
    DbConn& conn, std::string_view sql, const std::string& chat_id, std::optional<std::int64_t> second = std::nullopt)
{
    TRY_ASSIGN(Statement stmt, conn.cached(sql));
    stmt.bind(1, chat_id);
    if (second)
        stmt.bind(2, *second);
    TRY(stmt.step_row());
    return stmt.int64(0);
}

} // namespace

// Gives 0 when the chat has no finished assistant reply; run_spawn_agent tests for that.
Result<std::int64_t> query_last_done_assistant_seq(DbConn& conn, const std::string& chat_id)
{
    return read_one_integer(conn,
        "SELECT COALESCE(MAX(seq), 0) FROM rows WHERE chat_id=?1 AND kind='assistant' AND status='done'", chat_id);
}

// The bound is strict, so the row at before_seq is left out. With user rows at 1 and 3 and
// finished replies at 2 and 4, asking before 4 gives 3. Rows of other kinds are skipped when the
// end point is chosen, and 0 means that nothing precedes it.
Result<std::int64_t> query_fork_seq_before(DbConn& conn, const std::string& chat_id, std::int64_t before_seq)
{
    return read_one_integer(conn,
        "SELECT COALESCE(MAX(seq), 0) FROM rows WHERE chat_id=?1 AND seq<?2 AND kind IN "
        "('user','mail','tool','assistant','compaction')",
        chat_id, before_seq);
}

Result<AgentToolReply> run_spawn_agent(const ToolContext& ctx, const json& args)
{
    Hub& hub = *ctx.hub;
    const Chat& root = ctx.chat;
    // Keeps the team at two levels: a chat that has a parent may not start agents of its own.
    if (root.parent_id)
        return fail("agent_spawn_root_only",
            "Only /root can start sub-agents. Ask /root with send_message if more agents would help.");
    const std::string* name = required_text_arg(args, "task_name");
    if (!name)
        return fail(contract_error());
    if (!valid_task_name(*name))
        return fail("subagent_arguments",
            "task_name must use 1\u201364 lowercase letters, digits or underscores; root is reserved");
    const std::string* message = required_text_arg(args, "message");
    if (!message)
        return fail(contract_error());
    TRY_ASSIGN(std::vector<Chat> subs, list_sub_agents(hub, root.id));
    // Names must be unique within the team because paths are built from them, and a path has to
    // lead to one agent.
    for (const Chat& sub : subs)
        if (sub.task_name && *sub.task_name == *name)
            return fail(
                "agent_name_taken", "/root/" + *name + " is already used. Use followup_task or choose a new name.");
    // Only agents at work count towards the limit, so a team may hold more agents than
    // kMaxWorkingAgents as long as the rest are idle.
    TRY_ASSIGN(std::vector<std::string> working, run_mail::list_working_agents(hub, *ctx.engine, root.id));
    if (working.size() >= kMaxWorkingAgents)
        return fail("agent_limit",
            std::to_string(kMaxWorkingAgents)
                + " agents are already working in this chat. Wait for one to finish, or give an idle agent a "
                  "followup_task.");
    const json* fork = find_field(args, "fork_turns");
    // Inheriting is the default. Just the exact string "none" turns it off; a missing value, a
    // number or another text still forks the root's context.
    const bool inherit = !(fork && fork->is_string() && fork->get_ref<const std::string&>() == "none");

    NewChat input;
    input.mode = root.mode;
    input.title = *name;
    input.project_id = root.project_id;
    input.connection_id = root.connection_id;
    const json* model = find_field(args, "model");
    // The agent runs on the root's model unless the call names another, and a value that is not a
    // string is ignored, not refused. The effort below follows the same rule.
    input.model = model && model->is_string() ? std::optional<std::string>(model->get<std::string>()) : root.model;
    const json* effort = find_field(args, "reasoning_effort");
    input.effort = effort && effort->is_string() ? std::optional<std::string>(effort->get<std::string>()) : root.effort;
    input.parent_id = root.id;
    input.task_name = *name;
    // The name and limit checks come before this step, so a call they refuse leaves no chat
    // behind.
    TRY_ASSIGN(Chat agent, create_chat(hub, input));

    if (inherit) {
        // Finds where the inherited context ends: the last eligible row before the root's latest
        // finished reply. That reply itself is not passed on.
        TRY_ASSIGN(std::int64_t last_done,
            with_reader(*hub.db, [&](DbConn& conn) { return query_last_done_assistant_seq(conn, root.id); }));
        // A root still in its first turn has no finished reply, so its last row serves as the
        // bound; the strict comparison then leaves out that row.
        if (last_done < 1)
            last_done = root.last_seq;
        TRY_ASSIGN(std::int64_t up_to,
            with_reader(*hub.db, [&](DbConn& conn) { return query_fork_seq_before(conn, root.id, last_done); }));
        // The seed holds a reference, the root's id and the last row to include, and not a copy of
        // the text. It is appended before the task mail, so the inherited context comes first in
        // the agent's chat.
        TRY(append_row(*hub.db, agent.id, "seed", "done", json { { "chatId", root.id }, { "upTo", up_to } }));
    }
    // Read again because agent still holds what create_chat returned, from before the seed row was
    // added. The update and the mail below both use this fresh copy.
    TRY_ASSIGN(agent, get_chat(hub, agent.id));
    publish_chat_updated(hub, agent);
    TRY(engine::send_agent_mail(
        hub, ctx.engine, root.id, root.id, "/root", agent, engine::mail_type::kNewTask, *message, std::nullopt));

    const json* task = find_field(args, "task_id");
    // A task_id that is not an integer is treated as not given, and the spawn goes on without it.
    std::optional<std::int64_t> task_id = task && task->is_number_integer() ? json_int64(*task) : std::nullopt;
    tasks::start_board_task(hub, root.id, agent, *message, task_id);

    const std::string path = agent_path_of(agent);
    // forked records whether context was inherited, so it is false only for fork_turns "none".
    return AgentToolReply { dump_json(json { { "task_name", path } }),
        json { { "agentChatId", agent.id }, { "forked", inherit }, { "taskName", *name } } };
}

Result<AgentToolReply> run_send_message(const ToolContext& ctx, const json& args)
{
    TRY_ASSIGN(Chat target, resolve_target(ctx, args));
    // Compared by chat id after the lookup, so it holds however the target was written. The root
    // is a valid target here, unlike in run_followup_task.
    if (target.id == ctx.chat.id)
        return fail("agent_self", "You cannot send a message to yourself.");
    const std::string* message = required_text_arg(args, "message");
    if (!message)
        return fail(contract_error());
    TRY(engine::send_agent_mail(*ctx.hub, ctx.engine, team_root_of(ctx.chat), ctx.chat.id, agent_path_of(ctx.chat),
        target, engine::mail_type::kMessage, *message, std::nullopt));
    // The call returns once the mail is handed over; it does not wait for the target to read or
    // answer it.
    return AgentToolReply { "Queued for " + agent_path_of(target) + ".", target_details(target) };
}

Result<AgentToolReply> run_followup_task(const ToolContext& ctx, const json& args)
{
    TRY_ASSIGN(Chat target, resolve_target(ctx, args));
    if (!target.parent_id)
        return fail("agent_root", "Follow-up tasks can't target the root agent");
    if (target.id == ctx.chat.id)
        return fail("agent_self", "You cannot give yourself a follow-up task.");
    const std::string* message = required_text_arg(args, "message");
    if (!message)
        return fail(contract_error());
    const std::string path = agent_path_of(target);
    // A paused or failed agent needs a person to act in its chat first, so the task is refused
    // before anything is changed or sent. The message names the matching button: Resume for
    // paused, Retry for error.
    if (target.status == "paused" || target.status == "error")
        return fail("agent_paused",
            path + " needs " + (target.status == "paused" ? "Resume" : "Retry")
                + " in its chat before it can take another task.");
    // Stored before the mail goes out, so the new effort is in place when the task arrives.
    // Without a string value the agent keeps its present setting.
    if (const json* effort = find_field(args, "reasoning_effort"); effort && effort->is_string())
        TRY(update_chat(*ctx.hub, target.id, json { { "effort", *effort } }));
    // Asked before sending, so the reply tells which state the task met: queued behind a run under
    // way, or sent to an idle agent.
    const bool running = is_chat_running(*ctx.engine, target.id);
    TRY(engine::send_agent_mail(*ctx.hub, ctx.engine, team_root_of(ctx.chat), ctx.chat.id, agent_path_of(ctx.chat),
        target, engine::mail_type::kNewTask, *message, std::nullopt));
    return AgentToolReply { (running ? "Task queued for running " : "Task sent to ") + path + ".",
        target_details(target) };
}

Result<AgentToolReply> run_interrupt_agent(const ToolContext& ctx, const json& args)
{
    TRY_ASSIGN(Chat target, resolve_target(ctx, args));
    if (!target.parent_id)
        return fail("agent_root", "root is not a spawned agent");
    // Also keeps an agent from cutting off the very run that is carrying out this call.
    if (target.id == ctx.chat.id)
        return fail("agent_self",
            "an agent cannot interrupt itself; return your result and let the parent interrupt you if needed");
    // Taken before the interrupt, because previous_status must report what the agent was doing
    // until now.
    const std::string previous = agent_status_word(*ctx.engine, target);
    // Not running: nothing to stop, and the call still succeeds.
    (void)interrupt_chat_run(*ctx.engine, target.id, agent_path_of(ctx.chat));
    return AgentToolReply { dump_json(json { { "previous_status", previous } }), target_details(target) };
}

Result<AgentToolReply> run_list_agents(const ToolContext& ctx, const json& args)
{
    Hub& hub = *ctx.hub;
    // The whole team is listed even when a sub-agent asks, since the list starts from the root and
    // not from the caller.
    const std::string root_id = team_root_of(ctx.chat);
    TRY_ASSIGN(Chat root, get_chat(hub, root_id));
    const json* p = find_field(args, "path_prefix");
    // An absent or non-string prefix becomes empty text, which every path starts with, so nothing
    // is filtered out.
    const std::string prefix = p && p->is_string() ? p->get<std::string>() : std::string();
    json entries = json::array();
    auto add = [&](const Chat& chat, const std::string& path) {
        // A plain text match, not one by path parts: "/root/re" finds both "/root/review" and
        // "/root/research". The root is filtered too, so a prefix of "/root/" leaves it out.
        if (path.starts_with(prefix))
            entries.push_back(
                json { { "agent_name", path }, { "agent_status", agent_status_word(*ctx.engine, chat) } });
    };
    add(root, "/root");
    TRY_ASSIGN(std::vector<Chat> subs, list_sub_agents(hub, root_id));
    for (const Chat& sub : subs)
        add(sub, agent_path_of(sub));
    return AgentToolReply { dump_json(json { { "agents", std::move(entries) } }), nullptr };
}

engine::ToolOwner agent_tool_owner()
{
    engine::ToolOwner owner;
    owner.name = "agents";
    owner.order = 10;
    owner.handles = [](std::string_view name) { return is_agent_tool(name); };
    owner.definitions = [](const ToolContext&) { return agent_tool_definitions(); };
    // The definitions do not depend on the context, so one constant key serves every chat. If they
    // ever vary by chat, this key has to vary with them.
    owner.definitions_key = [](const ToolContext&) { return std::string("same"); };
    owner.instructions = [](const ToolContext& ctx, const std::vector<std::string>& offered) -> std::string {
        // The team text names every agent tool; it is only given when they are all offered. Asked
        // before every request: the names are compared, the definitions are not built.
        for (std::string_view name : agent_tool_names())
            if (std::find(offered.begin(), offered.end(), name) == offered.end())
                return {};
        return team_instructions(*ctx.hub, ctx.chat);
    };
    // input is taken by value so that it lives in the coroutine's own frame and still exists after
    // the co_await; a reference could dangle by then. The lambda captures nothing, so the
    // coroutine does not need the lambda object to outlive it either.
    owner.call = [](engine::ToolCallInput input) -> awaitable<engine::Outcome> {
        const ToolContext& ctx = input.context;
        // Waiting is the one tool that suspends here. The others run straight through and return
        // their result at once.
        if (input.name == "wait_agent") {
            auto waiting = run_wait_agent(ctx, std::move(input.arguments));
            auto waited = co_await std::move(waiting);
            if (!waited)
                co_return reply_outcome(fail(waited.error()));
            co_return engine::Outcome { std::move(waited->first), std::move(waited->second), false };
        }
        if (input.name == "spawn_agent")
            co_return reply_outcome(run_spawn_agent(ctx, input.arguments));
        if (input.name == "send_message")
            co_return reply_outcome(run_send_message(ctx, input.arguments));
        if (input.name == "followup_task")
            co_return reply_outcome(run_followup_task(ctx, input.arguments));
        if (input.name == "interrupt_agent")
            co_return reply_outcome(run_interrupt_agent(ctx, input.arguments));
        // Whatever name is left is treated as list_agents, so a new tool accepted by is_agent_tool
        // needs its own branch above this line.
        co_return reply_outcome(run_list_agents(ctx, input.arguments));
    };
    return owner;
}

} // namespace vindo::agents
