// One tool call of a reply: refused after a stop, otherwise recorded as a running row, handed to
// its owner, and finished with the owner's answer and its duration.

#include <algorithm>
#include <chrono>

#include "engine/chat_events.hpp"
#include "engine/live_rows.hpp"
#include "engine/registry.hpp"
#include "engine/reply.hpp"
#include "engine/run_hooks.hpp"
#include "engine/run_mail.hpp"
#include "engine/turn_step.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"

namespace vindo {

namespace {

using engine::Outcome;

Outcome error_outcome(std::string message, json details = nullptr)
{
    return Outcome { std::move(message), std::move(details), true };
}

// `refusal`: why the arguments text gave no value, when it gave none.
awaitable<Outcome> choose_outcome(
    std::shared_ptr<TurnStep> step, engine::ToolCall call, json args, std::string refusal, std::int64_t seq)
{
    // A failed parse leaves `args` null, so the refusal has to be tested first. Otherwise the
    // parser's own message would be lost to the general one below.
    if (!refusal.empty())
        co_return error_outcome(std::move(refusal));
    // Owners rely on `ToolCallInput::arguments` being an object, so text that parsed to an array
    // or a number, such as `[1]`, stops here as well.
    if (!args.is_object())
        co_return error_outcome("The tool arguments were not valid JSON");
    // The lookup goes through the step's own owner list, not the Engine's table. The shared
    // pointer stays in this coroutine's frame, which keeps the owner and its `call` function alive
    // until the answer is in.
    auto owner = engine::owner_of(step->owners, call.name);
    if (!owner || !owner->call)
        co_return error_outcome("Tool " + call.name + " not found");
    // Built as a named value first: g++ 12 destroys a braced temporary argument of a coroutine twice.
    engine::ToolCallInput input { step->tools, call.name, std::move(args), seq };
    auto running = owner->call(std::move(input));
    co_return co_await std::move(running);
}

} // namespace

// Tool failures do not surface as an error of this coroutine: they become a row with `isError`
// set. The error result is left for failures of the store calls. One row carries the whole call,
// since the `seq` given to it as running is the one updated at the end.
awaitable<Result<void>> run_tool_call(std::shared_ptr<TurnStep> step, engine::ToolCall call)
{
    Hub& hub = *step->tools.hub;
    const std::string& chat_id = step->tools.chat.id;
    json args = nullptr;
    std::string refusal;
    if (auto parsed = engine::parse_call_arguments(call.arguments))
        args = std::move(*parsed);
    else
        refusal = std::move(parsed.error().message);

    // Checked before the hook and the running row, so a stopped turn starts nothing new. The call
    // is still recorded under its id, with `skipped` in its details.
    if (step->tools.stop->is_stopped()) {
        CO_TRY(add_tool_row(hub, chat_id, call, args,
            Outcome { "Not run: the owner stopped the turn.", json { { "skipped", true } }, true }));
        co_return Result<void> {};
    }

    // The hook hears of the call before its row exists, and gets null as `args` when the arguments
    // text did not parse.
    if (auto hooks = step->tools.engine ? engine::run_hooks(*step->tools.engine) : nullptr; hooks && hooks->tool_call)
        hooks->tool_call(hub, chat_id, call.name, args);
    json running { { "args", args }, { "callId", call.call_id }, { "name", call.name }, { "output", "" } };
    // The row must exist before the tool runs, because its `seq` travels with the call and ties
    // live output to it. If the append fails, the tool is not run at all.
    CO_TRY_ASSIGN(Row row, append_row(*hub.db, chat_id, "tool", "running", running));
    publish_row_event(hub, "row.added", row);
    const auto started = std::chrono::steady_clock::now();

    // `args` is passed as a copy because the finished row needs it again. `refusal` is not used
    // after this and can be moved.
    Outcome out = co_await choose_outcome(step, call, args, std::move(refusal), row.seq);

    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The cast drops fractions, so 1.9 ms is stored as 1.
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
        // Large unsigned values are cut to 3,600,001 before the signed conversion, as 2^63 and
        // above would turn negative and slip under the limit check. The cut value is still one too
        // many, so it is refused below. A negative number or a non-integer keeps the 30 s default.
        if (t->is_number_unsigned())
            timeout
                = t->get<std::uint64_t>() > 3'600'001u ? 3'600'001 : static_cast<std::int64_t>(t->get<std::uint64_t>());
        else if (t->get<std::int64_t>() >= 0)
            timeout = t->get<std::int64_t>();
    }
    if (timeout > 3'600'000)
        co_return fail("subagent_arguments", "timeout_ms must be at most 3600000");
    std::string note;
    // Short waits are raised instead of refused: 0 becomes 10,000, and the note tells the model so
    // in whichever answer ends the wait.
    if (timeout < 10'000) {
        timeout = 10'000;
        note = " (The wait was raised to the 10 s minimum.)";
    }
    // Fixed once, outside the loop, so that wakes without any update do not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // Created before the first listing. Created later, a wake that fell between the listing and
    // the wait would find no waiter.
    auto waiter = chat_waiter(*context.engine, context.chat.id);
    for (;;) {
        CO_TRY_ASSIGN(auto senders, run_mail::list_agent_updates(*context.hub, context.chat.id));
        if (!senders.empty()) {
            // New input from the owner decides the text even when agents have also sent updates;
            // `senders` in the details still names them all.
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
        // The stop flag is read directly, not taken from the race's index, so a stop wins even if
        // another branch finished first. Index 1 is the deadline. Any other wake loops back to
        // list the updates again, as a wake alone does not say who sent something.
        if (context.stop->is_stopped())
            co_return fail("stopped", "Wait interrupted by Stop.");
        if (woke.index() == 1)
            co_return std::pair<std::string, json> { "Wait timed out." + note, json { { "timedOut", true } } };
    }
}

// This owner only answers calls. It leaves `definitions` unset, so `offered_tools` skips it when
// building the list.
engine::ToolOwner agent_wait_owner()
{
    engine::ToolOwner owner;
    owner.name = "agents";
    owner.order = 10;
    // The roster and the other agent tools belong to the agent team; the wait is the engine's.
    owner.handles = [](std::string_view name) { return name == "wait_agent"; };
    owner.call = [](engine::ToolCallInput input) -> awaitable<Outcome> {
        auto waited = co_await run_wait_agent(input.context, std::move(input.arguments));
        if (!waited)
            co_return error_outcome(waited.error().message, json { { "code", waited.error().code } });
        co_return Outcome { std::move(waited->first), std::move(waited->second), false };
    };
    return owner;
}

} // namespace vindo
