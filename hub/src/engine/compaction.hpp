#pragma once
// Compaction: the older part of a chat condensed into a checkpoint summary that the chat's own
// model writes. The result is one done row of kind "compaction" from which the context read
// starts; the replaced rows stay in the chat for the user and for search. Every failure leaves
// the history exactly as it was.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async.hpp"
#include "engine/budget.hpp"
#include "engine/context.hpp"
#include "engine/reply.hpp"
#include "engine/request.hpp"
#include "error.hpp"
#include "json.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/rows.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::engine {

class ProviderClient;
struct ExchangeTiming;

// ---- The summary request ---------------------------------------------------------------------

// Which input positions (the instructions item is position 0) the checkpoint replaces and which
// stay verbatim after it, as {"firstRetainedItem"?, "indexing", "replacedRanges", "retainedRanges"}.
json describe_compaction_boundary(const std::vector<json>& items, const std::vector<InputRange>& ranges,
    const std::vector<Row>& rows, std::string_view chat_id, const CompactionSplit& split);

// The turn's own request over the whole context, followed by the checkpoint instruction.
json build_summary_request(const ProviderRequest& request, const std::vector<Row>& rows, std::string_view chat_id,
    const CompactionSplit& split, const ContextBudget& budget, std::int64_t tokens_before);

// ---- Compaction --------------------------------------------------------------------------------

// The summary text of a finished reply, or why it is refused.
Result<std::string> compaction_outcome_error(const FinishedReply& reply);

// "Could not condense earlier messages: <message> The chat goes on with them in full."
std::string compaction_failed_text(const ApiError& error);
inline constexpr std::string_view kNothingToCondense = "Nothing to condense yet: the recent messages stay as they are.";

} // namespace vindo::engine
