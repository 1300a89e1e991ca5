// One tool call of a reply: refused after a stop, otherwise recorded as a running row, handed to
// its owner, and finished with the owner's answer and its duration.

#include <algorithm>
#include <chrono>

#include "engine/chat_events.hpp"
#include "engine/tools/file_tool_async.hpp"
#include "engine/live_rows.hpp"
#include "engine/registry.hpp"
#include "engine/run_mail.hpp"
#include "engine/tools/shell_tools.hpp"
#include "engine/turn_step.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"

namespace vindo {

namespace {

using engine::Outcome;

bool is_workspace_tool(const std::string& name)
{
    static const char* const kNames[] = { "read", "ls", "find", "grep", "write", "edit", "bash" };
    return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
}

// Tools of owners that are not part of the hub yet: the rest of the agent team, the task board,
// the shared memory and MCP.
bool is_unbuilt_hub_tool(const std::string& name)
{
    static const char* const kNames[] = { "spawn_agent", "send_message", "followup_task", "interrupt_agent",
        "list_agents", "update_task", "list_tasks", "memory_search", "memory_save", "memory_confirm", "memory_comment",
        "memory_forget", "mcp" };
    return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
}

Outcome error_outcome(std::string message, json details = nullptr)
{
    return Outcome { std::move(message), std::move(details), true };
}

awaitable<Outcome> workspace_outcome(std::shared_ptr<TurnStep> step, engine::ToolCall call, json args, std::int64_t seq)
{
    if (!step->workspace)
        co_return error_outcome("This chat has no project folder, so it has no file or shell tools.");
    auto sink = std::make_shared<ToolOutputSink>(
        new_tool_output_sink(step->tools.hub, step->tools.chat.id, seq, step->tools.engine->clock));
    engine::ToolOutputSink pieces = [sink](std::string_view piece) { push_tool_output(*sink, piece); };
    auto running = engine::run_workspace_tool(*step->workspace, call.name, std::move(args), pieces, step->tools.stop);
    Result<Outcome> answer = co_await std::move(running);
    flush_tool_output(*sink);
    if (!answer)
        co_return error_outcome(answer.error().message);
    co_return std::move(*answer);
}

awaitable<Outcome> choose_outcome(std::shared_ptr<TurnStep> step, engine::ToolCall call, json args, std::int64_t seq)
{
    if (!args.is_object())
        co_return error_outcome("The tool arguments were not valid JSON");
    if (is_workspace_tool(call.name))
        co_return co_await workspace_outcome(step, call, std::move(args), seq);
    if (call.name == "wait_agent") {
        auto waited = co_await run_wait_agent(step->tools, std::move(args));
        if (!waited)
            co_return error_outcome(waited.error().message, json { { "code", waited.error().code } });
        co_return Outcome { std::move(waited->first), std::move(waited->second), false };
    }
    if (is_unbuilt_hub_tool(call.name))
        co_return error_outcome("Tool " + call.name + " is not available yet");
    co_return error_outcome("Tool " + call.name + " not found");
}

} // namespace

awaitable<Result<void>> run_tool_call(std::shared_ptr<TurnStep> step, engine::ToolCall call)
{
    Hub& hub = *step->tools.hub;
    const std::string& chat_id = step->tools.chat.id;
    json args = nullptr;
    if (auto parsed = parse_json(call.arguments))
        args = std::move(*parsed);

    if (step->tools.stop->is_stopped()) {
        CO_TRY(add_tool_row(hub, chat_id, call, args,
            Outcome { "Not run: the owner stopped the turn.", json { { "skipped", true } }, true }));
        co_return Result<void> {};
    }

    json running { { "args", args }, { "callId", call.call_id }, { "name", call.name }, { "output", "" } };
    CO_TRY_ASSIGN(Row row, append_row(*hub.db, chat_id, "tool", "running", running));
    publish_row_event(hub, "row.added", row);
    const auto started = std::chrono::steady_clock::now();

    Outcome out = co_await choose_outcome(step, call, args, row.seq);

    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::int64_t ms
        = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    json finished { { "args", args }, { "callId", call.call_id }, { "details", out.details }, { "durationMs", ms },
        { "isError", out.is_error }, { "name", call.name }, { "output", out.output } };
    CO_TRY_ASSIGN(Row updated, update_row(*hub.db, chat_id, row.seq, out.is_error ? "error" : "done", finished));
    publish_row_event(hub, "row.updated", updated);
    co_return Result<void> {};
}

awaitable<Result<std::pair<std::string, json>>> run_wait_agent(ToolContext context, json arguments)
{
    std::int64_t timeout = 30000;
    if (const json* t = find_field(arguments, "timeout_ms"); t && t->is_number_integer()) {
        if (t->is_number_unsigned())
            timeout
                = t->get<std::uint64_t>() > 3'600'001u ? 3'600'001 : static_cast<std::int64_t>(t->get<std::uint64_t>());
        else if (t->get<std::int64_t>() >= 0)
            timeout = t->get<std::int64_t>();
    }
    if (timeout > 3'600'000)
        co_return fail("subagent_arguments", "timeout_ms must be at most 3600000");
    std::string note;
    if (timeout < 10'000) {
        timeout = 10'000;
        note = " (The wait was raised to the 10 s minimum.)";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    auto waiter = chat_waiter(*context.engine, context.chat.id);
    for (;;) {
        CO_TRY_ASSIGN(auto senders, run_mail::list_agent_updates(*context.hub, context.chat.id));
        if (!senders.empty()) {
            const bool owner = std::find(senders.begin(), senders.end(), "owner") != senders.end();
            std::string text;
            if (owner) {
                text = "Wait interrupted by new input.";
            } else {
                text = "Wait completed: updates from ";
                for (std::size_t i = 0; i < senders.size(); ++i)
                    text += (i ? ", " : "") + senders[i];
                text += ".";
            }
            co_return std::pair<std::string, json> { text + note, json { { "senders", senders } } };
        }
        auto woke = co_await race(waiter->wait(), sleep_until(deadline), wait_for_stop(context.stop));
        if (context.stop->is_stopped())
            co_return fail("stopped", "Wait interrupted by Stop.");
        if (woke.index() == 1)
            co_return std::pair<std::string, json> { "Wait timed out." + note, json { { "timedOut", true } } };
    }
}

} // namespace vindo
