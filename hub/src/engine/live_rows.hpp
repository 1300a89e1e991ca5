#pragma once
// The rows a turn writes and the live events that show its work: the streaming assistant row with
// its "row.delta" pieces and its throttled save, the tool rows, the cost limit notice, the chat
// status change, and the throttled "tool.output" of a running shell command.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/registry.hpp"
#include "engine/reply.hpp"
#include "engine/tools/tools.hpp"
#include "store/chats.hpp"
#include "store/rows.hpp"
#include "store/streaming_row.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;
struct Chat;

struct StreamingCall {
    std::string id;
    std::string name;
    GrowingText arguments;
};

// The live state of one step's assistant row. Owned by the turn's task; never shared.
struct StreamingReply {
    std::string chat_id;
    std::int64_t seq = 0;
    std::string topic;
    GrowingText text;
    GrowingText reasoning;
    std::vector<StreamingCall> calls;
    std::size_t calls_stored = 0; // the calls whose id and name the row holds
    json usage; // the last Usage delta's object; null when none came
    std::string model;
    bool unsaved = false; // pieces came since the row was last stored
    bool more_due = false; // the last save had no room for all that was due
    SteadyTime last_save {};
    std::shared_ptr<Clock> clock; // the real monotonic clock unless a test injects one
};

StreamingReply new_streaming_reply(
    const std::string& chat_id, std::int64_t seq, std::string model, std::shared_ptr<Clock> clock = nullptr);

// Stores the status and publishes "chat.updated" with the chat as stored; failures are ignored
// (nullopt).
std::optional<Chat> set_chat_status(Hub& hub, const std::string& chat_id, const std::string& status);

// {"calls", "model", "reasoning", "text"} of what streamed so far.
json reply_row_body(const StreamingReply& state, const std::string& model);
// The same body as JSON text, made from the texts' kept JSON forms.
std::string reply_row_text(const StreamingReply& state);

// Applies the delta, publishes "row.delta" (not for Usage) and saves the row when more than one
// second passed since the last save.
void publish_reply_delta(Hub& hub, StreamingReply& state, const engine::ReplyDelta& delta);
// The same without the save: for a caller that stores the row elsewhere (take_due_reply_save), off
// the thread and the lock the deltas arrive under.
void apply_reply_delta(Hub& hub, StreamingReply& state, const engine::ReplyDelta& delta);
// When the pieces that came since the row's last save are due to be stored, if any came: the turn
// stores them then (save_reply_when_due) even when the provider sends nothing more for a while.
std::optional<SteadyTime> next_reply_save(const StreamingReply& state);
void save_reply_when_due(Hub& hub, StreamingReply& state);
// A save taken from a reply: its piece, and where each part of the reply was stored up to before
// it, to be given back when the storage refuses the piece.
struct ReplySave {
    std::string piece;
    std::size_t text = 0;
    std::size_t reasoning = 0;
    std::size_t calls = 0;
    std::vector<std::size_t> arguments;
};
// What came since the row's last save, as a piece of it, when a save is due, counted as saved from
// now; nothing otherwise. The caller stores it with store_streaming_piece, one save at a time, and
// hands it back with refused_reply_save when the storage refuses it. A piece carries at most
// kStoredPieceText of text: what it had no room for is due at once, as the next piece.
std::optional<ReplySave> take_due_reply_save(StreamingReply& state);
// A save the storage refused: what it took counts as unstored again, so that the next save, due a
// second from now, carries it with everything that came since. A later piece never goes in before
// it, so the row never shows text after a gap.
void refused_reply_save(StreamingReply& state, const ReplySave& save);

// Ends a reply that did not finish: "stopped" keeps the body; any other code adds "error".
Result<TurnOutcome> close_reply_row(Hub& hub, const StreamingReply& state, json body, const ApiError& error);

// Appends a finished tool row and publishes "row.added".
Result<Row> add_tool_row(Hub& hub, const std::string& chat_id, const engine::ToolCall& call, const json& arguments,
    const engine::Outcome& outcome);

// Appends the cost limit notice when the chat family reached its limit; true when it did.
Result<bool> add_cost_limit_notice(Hub& hub, const Chat& chat);

// Appends a notice row (kind "notice", status "done") and publishes "row.added".
Result<Row> append_notice(Hub& hub, const std::string& chat_id, const json& body);

// The live output channel of one running tool row.
struct ToolOutputSink {
    std::shared_ptr<Hub> hub;
    std::string chat_id;
    std::string topic;
    std::int64_t seq = 0;
    std::string buffer;
    SteadyTime last_publish {};
    std::shared_ptr<Clock> clock;
};

ToolOutputSink new_tool_output_sink(
    std::shared_ptr<Hub> hub, const std::string& chat_id, std::int64_t seq, std::shared_ptr<Clock> clock = nullptr);
// Buffers the piece and publishes "tool.output" when 80 ms passed or more than 32 KiB wait. A
// UTF-8 sequence cut at the end of the buffer is held back for the next publish.
void push_tool_output(ToolOutputSink& sink, std::string_view piece);
// Publishes whatever is left (invalid bytes replaced), as the tool's last output.
void flush_tool_output(ToolOutputSink& sink);

// Whether the chat's conversation is unfinished.
Result<bool> needs_continuation(Hub& hub, const std::string& chat_id);

} // namespace vindo
