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
#include <unordered_set>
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

// The items of a context's leading rows that no later row can change: those before its last
// visible assistant row (every reply before it is answered or interrupted by then), as dumped
// text. Kept between requests and moved on as rows are appended.
struct SettledInput {
    std::size_t rows = 0; // rows[0, rows) made `text`; rows[rows] is a visible assistant row
    std::string text; // the dumped items, separated by commas
    std::unordered_set<std::string> emitted; // the call ids those items sent
};

// The leading rows `settled` rests on besides the ones it was made of.
inline std::size_t settled_rests_on(const SettledInput& settled)
{
    return settled.rows == 0 ? 0 : settled.rows + 1;
}

// Moves `settled` on to the last visible assistant row of `rows`, which must begin with the rows
// it rests on, and returns the dumped items of the rows from there (separated by commas). The
// settled text followed by these is exactly the items rows_to_input gives. With `lead`, each item,
// the first too, comes after a comma, so the text follows others without being copied behind them.
// A long text is made with `room` to spare for what the caller appends.
std::string input_text_after_settled(
    const std::vector<Row>& rows, SettledInput& settled, bool lead = false, std::size_t room = 0);

// Answers every pending call id with the interrupted output, in order, and empties the list.
void interrupted_call_output(std::vector<json>& items, std::vector<std::string>& pending);

// {"role": "user", "content": [{"type": "input_text", "text": text}]}
json user_text_item(std::string_view text);

// The user message that stands for a compaction row's summary.
std::string compaction_summary_message(std::string_view summary);

// Whether a row is hidden from every model (its body has "replay" exactly false).
bool is_hidden_row(const Row& row);

} // namespace vindo::engine
