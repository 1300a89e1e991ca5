#pragma once
// Compaction: the older part of a chat condensed into a checkpoint summary that the chat's own
// model writes. The result is one done row of kind "compaction" from which the context read
// starts; the replaced rows stay in the chat for the user and for search. Every failure leaves
// the history exactly as it was.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/budget.hpp"
#include "engine/context.hpp"
#include "engine/meter.hpp"
#include "engine/provider.hpp"
#include "engine/reply.hpp"
#include "engine/request.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/rows.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::engine {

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

// What a compaction works with: the turn's hub, provider client, chat, connection and the step's
// request (its headers included), and the run's stop signal.
struct CompactionContext {
    std::shared_ptr<Hub> hub;
    std::shared_ptr<ProviderClient> client;
    Chat chat;
    Connection connection;
    ProviderRequest request;
    StopSignalPtr stop;
    ExchangeTiming timing; // shortened by tests
};

// Adds a running compaction row, sets the chat "compacting", asks the model for the summary and
// completes the row; on failure the row is deleted ("row.removed"). The chat is "running"
// afterwards whatever the outcome. A stop fails with "stopped".
awaitable<Result<void>> compact_chat(CompactionContext ctx, std::vector<Row> rows, ContextBudget budget,
    CompactionSplit split, std::string reason, std::int64_t tokens_before);

// The manual compaction of a run started to condense the chat: a notice when there is nothing to
// condense or the compaction failed. Only "stopped" comes back as an error.
awaitable<Result<void>> run_manual_compaction(CompactionContext ctx, std::vector<Row> rows);

// The check before every provider request of an ordinary turn. True when the chat was compacted
// (the caller reloads the chat, checks the cost limit and reads the context again). A failure
// other than "stopped" sets `automatic_failed`, adds a warning notice and reads as false.
awaitable<Result<bool>> run_threshold_compaction(
    CompactionContext ctx, std::shared_ptr<const std::vector<Row>> rows, bool* automatic_failed);
// Whether run_threshold_compaction would condense these rows now: a turn builds the compaction's
// context (copies of the chat, connection and request) only then.
// With `prefix`, the estimate moves it on to the first `stable` rows (see estimate_context_tokens).
bool threshold_compaction_due(const Connection& connection, const ProviderRequest& request, const std::string& chat_id,
    const std::vector<Row>& rows, bool automatic_failed, EstimatePrefix* prefix = nullptr, std::size_t stable = 0);

// After the provider refused a request as too long: condenses harder. Ok when the chat was
// compacted; otherwise the error the turn fails with (`overflow` itself when there is nothing to
// condense).
awaitable<Result<void>> run_overflow_compaction(CompactionContext ctx, std::vector<Row> rows, ApiError overflow);

// "row.removed" {"chatId", "seq"} on the chat's topic.
void publish_row_removed(Hub& hub, const std::string& chat_id, std::int64_t seq);

// "Could not condense earlier messages: <message> The chat goes on with them in full."
std::string compaction_failed_text(const ApiError& error);
inline constexpr std::string_view kNothingToCondense = "Nothing to condense yet: the recent messages stay as they are.";

} // namespace vindo::engine
