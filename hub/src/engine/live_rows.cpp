/*
 * Carries a chat's streamed model reply and tool output to event subscribers while they grow, and
 * keeps the reply's database row close behind. Each delta changes a StreamingReply in memory and
 * goes out as an event; about once a second the text not yet stored is cut into pieces for the
 * row. Marks in the state say how far storage has got, and a refused piece moves them back. Tool
 * output is gathered in a sink and published in batches. Nothing here locks either state, so calls
 * on one of them must not overlap.
 */
#include "engine/live_rows.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "engine/accounting.hpp"
#include "engine/chat_events.hpp"
#include "store/chat_status.hpp"
#include "store/chats.hpp"
#include "store/context.hpp"
#include "store/context_cache.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"

namespace vindo {

namespace {

// A null clock becomes the steady one, so the states built below can use their clock without a
// check.
std::shared_ptr<Clock> or_steady(std::shared_ptr<Clock> clock)
{
    return clock ? clock : steady_clock_source();
}

// Output is arbitrary bytes, and a flush may send a character cut short, so the text passes
// through lossy_utf8 before it becomes JSON.
void publish_tool_text(ToolOutputSink& sink, std::string text)
{
    publish_event(*sink.hub->bus, { sink.topic }, "tool.output",
        json { { "chatId", sink.chat_id }, { "seq", sink.seq }, { "text", lossy_utf8(text) } });
}

} // namespace

// The row `seq` must exist before the first save, which adds to it rather than creating it.
StreamingReply new_streaming_reply(
    const std::string& chat_id, std::int64_t seq, std::string model, std::shared_ptr<Clock> clock)
{
    StreamingReply state;
    state.chat_id = chat_id;
    state.seq = seq;
    state.topic = chat_topic(chat_id);
    state.model = std::move(model);
    state.clock = or_steady(std::move(clock));
    // Counted from the start of the stream, so the first save waits its interval instead of
    // storing the first few characters alone.
    state.last_save = state.clock->now();
    return state;
}

// Gives the chat as it stands after the change. When the update finds none, no event goes out and
// the result is empty.
std::optional<Chat> set_chat_status(Hub& hub, const std::string& chat_id, const std::string& status)
{
    auto chat = update_chat_status_read(hub, chat_id, status);
    if (!chat)
        return std::nullopt;
    publish_chat_updated(hub, *chat);
    return std::move(*chat);
}

// The whole reply as a row body, whatever has been stored of it so far. The model is passed in, so
// it may differ from the one in `state`.
json reply_row_body(const StreamingReply& state, const std::string& model)
{
    json calls = json::array();
    for (const auto& c : state.calls)
        calls.push_back(json { { "arguments", c.arguments.value }, { "id", c.id }, { "name", c.name } });
    return json { { "calls", std::move(calls) }, { "model", model }, { "reasoning", state.reasoning.value },
        { "text", state.text.value } };
}

// The same body as reply_row_body with the state's own model, written straight to text without
// building a JSON tree. The two must keep the same fields in the same order.
std::string reply_row_text(const StreamingReply& state)
{
    std::string out;
    // Room for the fixed parts: the outer keys, brackets and quotes take 48 bytes and those of a
    // call at most 35, so 64 and 48 cover them. Escapes in the texts can still make the string
    // grow.
    std::size_t size = 64 + state.model.size() + state.text.value.size() + state.reasoning.value.size();
    for (const auto& c : state.calls)
        size += 48 + c.arguments.value.size() + c.id.size() + c.name.size();
    out.reserve(size);
    JsonWriter writer(out);
    writer.raw("{\"calls\":[");
    for (std::size_t i = 0; i < state.calls.size(); ++i) {
        writer.raw(i ? ",{\"arguments\":" : "{\"arguments\":");
        write_json_string(out, state.calls[i].arguments);
        writer.raw(",\"id\":");
        writer.string(state.calls[i].id);
        writer.raw(",\"name\":");
        writer.string(state.calls[i].name);
        writer.raw("}");
    }
    writer.raw("],\"model\":");
    writer.string(state.model);
    writer.raw(",\"reasoning\":");
    write_json_string(out, state.reasoning);
    writer.raw(",\"text\":");
    write_json_string(out, state.text);
    writer.raw("}");
    return out;
}

namespace {

// What came since the row's last store, as a piece of it: the new part of each text, and the id
// and name of each call that came since, with at most kStoredPieceText of text.
std::string unstored_piece(StreamingReply& state)
{
    std::string piece = "{";
    std::size_t room = kStoredPieceText;
    bool first = true;
    std::string calls;
    for (std::size_t i = 0; i < state.calls.size(); ++i) {
        StreamingCall& call = state.calls[i];
        std::string entry = "\"" + std::to_string(i) + "\":{";
        // A call past the stored count is new to the row, so its id and name go along. For
        // example, with calls_stored 1 and two calls, entry "0" holds only further arguments and
        // entry "1" the whole opening.
        const bool opened = i >= state.calls_stored;
        if (opened) {
            JsonWriter writer(entry);
            writer.raw("\"id\":");
            writer.string(call.id);
            writer.raw(",\"name\":");
            writer.string(call.name);
        }
        // A call that opens has its arguments from the start, empty as they may be.
        const std::size_t took = write_unstored(entry, "arguments", call.arguments, !opened, room);
        room -= took;
        if (!took) {
            if (!opened)
                continue;
            entry += ",\"arguments\":\"\"";
        }
        calls += calls.empty() ? "" : ",";
        calls += entry;
        calls += '}';
    }
    // Every call has its entry by now, even when the room ran out, so only arguments can be left
    // over for later pieces.
    state.calls_stored = state.calls.size();
    if (!calls.empty()) {
        piece += "\"calls\":{" + calls + "}";
        first = false;
    }
    if (const std::size_t took = write_unstored(piece, "reasoning", state.reasoning, first, room)) {
        room -= took;
        first = false;
    }
    write_unstored(piece, "text", state.text, first, room);
    piece += '}';
    return piece;
}

// Looks at texts only: a call without arguments does not count, which holds because unstored_piece
// has just opened all of them.
bool anything_unstored(const StreamingReply& state)
{
    return unstored_size(state.text) || unstored_size(state.reasoning)
        || std::any_of(state.calls.begin(), state.calls.end(),
            [](const StreamingCall& c) { return unstored_size(c.arguments) > 0; });
}

} // namespace

void apply_reply_delta(Hub& hub, StreamingReply& state, const engine::ReplyDelta& delta)
{
    json payload { { "chatId", state.chat_id }, { "seq", state.seq } };
    const bool publish = std::visit(
        [&](const auto& d) -> bool {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, engine::TextDelta>) {
                append_text(state.text, d.piece);
                payload["text"] = d.piece;
            } else if constexpr (std::is_same_v<D, engine::ReasoningDelta>) {
                append_text(state.reasoning, d.piece);
                payload["reasoning"] = d.piece;
            } else if constexpr (std::is_same_v<D, engine::CallDelta>) {
                state.calls.push_back(StreamingCall { d.call_id, d.name, GrowingText {} });
                payload["call"] = json { { "id", d.call_id }, { "index", d.ordinal }, { "name", d.name } };
            } else if constexpr (std::is_same_v<D, engine::CallArgumentsDelta>) {
                // Arguments for a call that was never opened have no place in the state; they are
                // still published.
                if (d.ordinal < state.calls.size())
                    append_text(state.calls[d.ordinal].arguments, d.piece);
                payload["call"] = json { { "args", d.piece }, { "index", d.ordinal } };
            } else if constexpr (std::is_same_v<D, engine::RetryDelta>) {
                payload["retry"] = json { { "attempt", d.attempt }, { "reason", d.reason }, { "wait", d.wait_ms } };
            } else {
                // Usage is kept for the caller alone: no event goes out and no save becomes due.
                state.usage = d.usage;
                return false;
            }
            return true;
        },
        delta);
    if (!publish)
        return;
    publish_event(*hub.bus, { state.topic }, "row.delta", std::move(payload));
    state.unsaved = true;
}

void publish_reply_delta(Hub& hub, StreamingReply& state, const engine::ReplyDelta& delta)
{
    apply_reply_delta(hub, state, delta);
    save_reply_when_due(hub, state);
}

// When the caller should try a save again if no further delta arrives; empty when nothing waits.
// Without such a wake-up, the end of a burst would stay unstored until the next delta.
std::optional<SteadyTime> next_reply_save(const StreamingReply& state)
{
    if (!state.unsaved)
        return std::nullopt;
    // What the last piece had no room for is due now.
    if (state.more_due)
        return state.last_save;
    return state.last_save + std::chrono::milliseconds(1001);
}

std::optional<ReplySave> take_due_reply_save(StreamingReply& state)
{
    const SteadyTime now = state.clock->now();
    if (!state.unsaved || (!state.more_due && !streaming_save_due(state.last_save, now)))
        return std::nullopt;
    // Later pieces of one burst leave the time alone, so the interval runs from the burst's first
    // piece.
    if (!state.more_due)
        state.last_save = now;
    ReplySave save;
    // The marks are copied before unstored_piece moves them on, since refused_reply_save needs the
    // old ones.
    save.text = state.text.stored;
    save.reasoning = state.reasoning.stored;
    save.calls = state.calls_stored;
    save.arguments.reserve(state.calls.size());
    for (const auto& call : state.calls)
        save.arguments.push_back(call.arguments.stored);
    save.piece = unstored_piece(state);
    // A long burst goes out a piece at a time, one after the other, rather than as one piece of
    // its size (held whole, and copied whole by the storage).
    state.more_due = anything_unstored(state);
    state.unsaved = state.more_due;
    return save;
}

// Puts the marks back so that the next piece covers the same text again. `save` must be the latest
// one taken: an older one would send text twice that a later piece has stored.
void refused_reply_save(StreamingReply& state, const ReplySave& save)
{
    state.text.stored = save.text;
    state.reasoning.stored = save.reasoning;
    state.calls_stored = save.calls;
    // Calls that arrived after the save was taken have no mark in it and start from 0.
    for (std::size_t i = 0; i < state.calls.size(); ++i)
        state.calls[i].arguments.stored = i < save.arguments.size() ? save.arguments[i] : 0;
    state.unsaved = true;
    // Tried again a second from now rather than at once: the storage that refused it (a writer
    // held elsewhere, a full disk) is given time to pass.
    state.more_due = false;
    state.last_save = state.clock->now();
}

// Stores pieces until none is due, so a long burst is written out within one call. A refusal ends
// the loop, with the text kept in memory for the next try.
void save_reply_when_due(Hub& hub, StreamingReply& state)
{
    while (auto save = take_due_reply_save(state)) {
        if (!store_streaming_piece(*hub.db, state.chat_id, state.seq, save->piece)) {
            refused_reply_save(state, *save);
            return;
        }
    }
}

// Ends a reply that did not complete. The code "stopped" gives the row that status and no error
// field; any other code is written into the body and returned as a failed turn. The event follows
// the update, so subscribers hear only of what was stored.
Result<TurnOutcome> close_reply_row(Hub& hub, const StreamingReply& state, json body, const ApiError& error)
{
    const bool stopped = error.code == "stopped";
    if (!stopped)
        body["error"] = json { { "code", error.code }, { "message", error.message } };
    TRY_ASSIGN(Row row, update_row(*hub.db, state.chat_id, state.seq, stopped ? "stopped" : "error", body));
    publish_row_event(hub, "row.updated", row);
    if (stopped)
        return TurnOutcome { TurnOutcome::Kind::Stopped, {} };
    return TurnOutcome { TurnOutcome::Kind::Failed, error.message };
}

// A tool that failed still gives a row, with status "error"; an error result here means the row
// itself could not be appended.
Result<Row> add_tool_row(Hub& hub, const std::string& chat_id, const engine::ToolCall& call, const json& arguments,
    const engine::Outcome& outcome)
{
    json body { { "args", arguments }, { "callId", call.call_id }, { "details", outcome.details },
        { "isError", outcome.is_error }, { "name", call.name }, { "output", outcome.output } };
    TRY_ASSIGN(Row row, append_row(*hub.db, chat_id, "tool", outcome.is_error ? "error" : "done", body));
    publish_row_event(hub, "row.added", row);
    return row;
}

Result<Row> append_notice(Hub& hub, const std::string& chat_id, const json& body)
{
    TRY_ASSIGN(Row row, append_row(*hub.db, chat_id, "notice", "done", body));
    publish_row_event(hub, "row.added", row);
    return row;
}

// True when a notice was added. A chat with a parent is checked even without a limit of its own,
// as the family's spend may still reach one.
Result<bool> add_cost_limit_notice(Hub& hub, const Chat& chat)
{
    // A root chat without a limit reaches none: its family's spend need not be added up.
    if (!chat.parent_id && !chat.limit_micros)
        return false;
    auto notice = engine::cost_limit_notice(engine::family_spend(hub, chat));
    if (!notice)
        return false;
    TRY(append_notice(hub, chat.id, *notice));
    return true;
}

ToolOutputSink new_tool_output_sink(
    std::shared_ptr<Hub> hub, const std::string& chat_id, std::int64_t seq, std::shared_ptr<Clock> clock)
{
    ToolOutputSink sink;
    sink.hub = std::move(hub);
    sink.chat_id = chat_id;
    sink.topic = chat_topic(chat_id);
    sink.seq = seq;
    sink.clock = or_steady(std::move(clock));
    sink.last_publish = sink.clock->now();
    return sink;
}

// Publishes when more than 80 ms have passed since the last publish or more than 32768 bytes wait.
// No timer runs here: what stays in the buffer waits for the next piece or for flush_tool_output,
// which must be called at the end.
void push_tool_output(ToolOutputSink& sink, std::string_view piece)
{
    sink.buffer.append(piece);
    const SteadyTime now = sink.clock->now();
    const bool time_due = now > sink.last_publish && now - sink.last_publish > std::chrono::milliseconds(80);
    if (!time_due && sink.buffer.size() <= 32768)
        return;
    // A character whose bytes straddle two pieces goes out whole with the next publish.
    const std::size_t hold = unfinished_character(sink.buffer);
    // Nothing but the start of one character: the publish time stays as it is, so the next piece
    // can complete and send it at once.
    if (hold == sink.buffer.size())
        return;
    std::string tail = sink.buffer.substr(sink.buffer.size() - hold);
    sink.buffer.resize(sink.buffer.size() - hold);
    publish_tool_text(sink, std::move(sink.buffer));
    // For "caf" and the first of the two bytes of "é", "caf" went out and that one byte stays to
    // lead the next piece.
    sink.buffer = std::move(tail);
    sink.last_publish = now;
}

// Sends everything left, including a character still unfinished, since no later piece will
// complete it.
void flush_tool_output(ToolOutputSink& sink)
{
    if (sink.buffer.empty())
        return;
    publish_tool_text(sink, std::move(sink.buffer));
    // A moved-from string has no promised content, so it is emptied before the sink is used again.
    sink.buffer.clear();
    sink.last_publish = sink.clock->now();
}

// Whether the chat's last meaningful row still waits for the model, judged from the newest row
// back. An empty context, or one of notices and checkpoints alone, waits for nothing.
Result<bool> needs_continuation(Hub& hub, const std::string& chat_id)
{
    TRY_ASSIGN(auto context, read_model_context_cached(*hub.db, chat_id));
    const std::vector<Row>& rows = *context;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        // The context leads with the latest checkpoint; like a notice, it asks for no reply.
        if (it->kind == "notice" || it->kind == "compaction")
            continue;
        // A finished reply with calls needs another request to follow them up; one without calls
        // ends the exchange.
        if (it->kind == "assistant" && it->status == "done") {
            const json* calls = find_field(it->body, "calls");
            return calls && calls->is_array() && !calls->empty();
        }
        // Any other row asks for a reply: a user message, a tool result, or an assistant row that
        // was stopped or failed.
        return true;
    }
    return false;
}

} // namespace vindo
