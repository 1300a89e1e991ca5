#pragma once
// Conversation context assembly: a chat's context rows turned into the input items of a
// Responses request. Pure: reads no files, writes nothing, publishes nothing.
//
// Every function call the model is shown is answered exactly once: by its tool row when that
// row comes before the next user, mail, assistant or compaction row, otherwise by the
// interrupted-call output. Call ids occur at most once, and outputs without a visible call are
// dropped, so the history stays well-formed for the provider whatever the rows hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/rows.hpp"
#include "util/json.hpp"

namespace vindo::engine {

inline constexpr std::string_view kInterruptedOutput
    = "The tool call was interrupted before it finished; its effect is unknown.";

// The items one visible row produced: [start, end) indexes into the item list.
struct InputRange {
    std::int64_t seq = 0;
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const InputRange&) const = default;
};

struct ContextInput {
    std::vector<json> items; // without the leading instructions item
    std::vector<InputRange> ranges; // one per row not hidden by "replay": false, in row order
};

// Never fails; no rows give two empty lists.
ContextInput rows_to_input(const std::vector<Row>& rows);

// Answers every pending call id with the interrupted output, in order, and empties the list.
void interrupted_call_output(std::vector<json>& items, std::vector<std::string>& pending);

// {"role": "user", "content": [{"type": "input_text", "text": text}]}
json user_text_item(std::string_view text);

// The user message that stands for a compaction row's summary.
std::string compaction_summary_message(std::string_view summary);

// Whether a row is hidden from every model (its body has "replay" exactly false).
bool is_hidden_row(const Row& row);

} // namespace vindo::engine
