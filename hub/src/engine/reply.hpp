#pragma once
// Assembly of one streamed Responses reply: the state kept while events arrive, the pieces the
// interface sees at once, and the finished reply with its text, reasoning, tool calls and the
// output items kept for replaying the reply in later requests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::engine {

// One call requested by the model; arguments are the JSON text the model produced.
struct ToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;

    bool operator==(const ToolCall&) const = default;
};

struct TextDelta {
    std::string piece;
};
struct ReasoningDelta {
    std::string piece;
};
struct CallDelta {
    std::string call_id;
    std::string name;
    std::size_t ordinal = 0;
};
struct CallArgumentsDelta {
    std::size_t ordinal = 0;
    std::string piece;
};
struct UsageDelta {
    json usage;
};
// The exchange waits before another attempt.
struct RetryDelta {
    std::string reason;
    std::uint64_t wait_ms = 0;
    std::uint32_t attempt = 0;
};

using ReplyDelta = std::variant<TextDelta, ReasoningDelta, CallDelta, CallArgumentsDelta, UsageDelta, RetryDelta>;

// One output item being streamed.
struct ReplyEntry {
    std::string type;
    std::string text;
    std::string refusal; // the model's reason for declining, streamed apart from its text
    std::string reasoning;
    std::string call_id;
    std::string name;
    std::string arguments;
    std::optional<json> item; // the finished item as the provider sent it
    // The streamed text was let go of once the finished item came with the same text: the item
    // gives it back where it is still needed.
    bool text_in_item = false;
};

struct ReplyAssembler {
    std::string status; // "completed" or "incomplete" once the response ended
    std::optional<std::vector<json>> final_output;
    std::optional<std::string> incomplete_reason;
    std::string response_id;
    json usage; // null until known
    std::map<std::uint64_t, std::size_t> calls; // output index -> call ordinal
    std::map<std::uint64_t, ReplyEntry> entries; // by output index, ascending
    std::optional<std::uint64_t> last_text_index; // the entry whose text streamed last
    bool done = false;
};

struct FinishedReply {
    std::string text; // the messages' texts, a blank line between two messages
    bool refused = false; // the text holds the model's refusal
    std::string reasoning;
    std::vector<ToolCall> calls;
    std::vector<json> output_items;
    std::string status;
    std::optional<std::string> incomplete_reason;
    std::string response_id;
    json usage;
};

// Applies one decoded event. Fails only for the provider's "error" and "response.failed"
// events, with the error that the exchange reports as it is.
Result<std::vector<ReplyDelta>> apply_response_event(ReplyAssembler& assembler, const json& event);
// The same for an event the caller is done with: the finished items are moved out of it rather
// than copied (a long reply's item holds its whole text).
Result<std::vector<ReplyDelta>> apply_response_event(ReplyAssembler& assembler, json&& event);

// The long text the assembler holds that a reply's last events repeat whole, or null: the text that
// streamed last, or that text inside the finished item that took it over. Such an event is read
// with parse_json_repeating, so that the text is not held twice while it is applied.
const std::string* held_reply_text(const ReplyAssembler& assembler);
// apply_response_event for an event read so: `repeat` is its string value that repeated
// held_reply_text, left empty by the reader. It is filled here, taken from the assembler where
// the assembler lets go of its own copy anyway, and left empty in events the assembler does not
// read.
Result<std::vector<ReplyDelta>> apply_response_event(ReplyAssembler& assembler, json&& event, std::string* repeat);

// The replay form of one entry, when it has one.
std::optional<json> replay_item(const ReplyEntry& entry);

// The finished reply. A reply whose stream never reached "response.completed" or
// "response.incomplete" is not finished: that is an error of the exchange, never a reply.
Result<FinishedReply> finish_reply(const ReplyAssembler& assembler);
// The same, taking the assembler's finished items rather than copying them.
Result<FinishedReply> finish_reply(ReplyAssembler&& assembler);

// The deepest output item a reply may keep, and the deepest arguments a call's tool row may hold:
// the reply's items lie two levels down in its stored body and in the next request, the arguments
// one level down in the tool row, and all must read back.
inline constexpr std::size_t kKeptItemDepth = kJsonMaxDepth - 2;
inline constexpr std::size_t kArgumentsDepth = kJsonMaxDepth - 1;

// A call's arguments text as the value its tool gets and its tool row keeps; refused when it is not
// JSON or nests deeper than kArgumentsDepth (the message says which, for the model to see).
Result<json> parse_call_arguments(std::string_view text);

// The "arguments" of each of "calls" in a stored reply body's text, in order; the rest of the body
// is passed over. A long reply's calls are let go of while its body is stored and taken back from
// the stored text: held besides, they were one more copy of every call beside the body's two.
Result<std::vector<std::string>> stored_call_arguments(std::string_view body_text);

} // namespace vindo::engine
