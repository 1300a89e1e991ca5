#pragma once
// The context budget of a chat's model and the split of its context rows for a compaction. Plain
// computations on token estimates; nothing here talks to the provider.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/request.hpp"
#include "store/connections.hpp"
#include "store/rows.hpp"

namespace vindo::engine {

struct ContextBudget {
    std::int64_t window = 0; // the model's context window
    std::int64_t threshold = 0; // above this estimate a turn condenses first
    std::int64_t retained = 0; // tokens of recent rows a compaction keeps verbatim
    std::int64_t reserve = 0; // tokens held back for the answer

    bool operator==(const ContextBudget&) const = default;
};

inline constexpr std::int64_t kDefaultContextWindow = 128000;

struct CompactionSplit {
    enum class Kind { None, ReplaceAll, KeepFrom };
    Kind kind = Kind::None;
    std::int64_t keep_from = 0; // the first kept seq, for KeepFrom

    bool none() const { return kind == Kind::None; }
    bool operator==(const CompactionSplit&) const = default;
};

// Never fails: a missing catalog entry or malformed option falls back to the defaults.
ContextBudget context_budget(const Connection& connection, const ProviderRequest& request);
// The same from the pieces, for callers that already looked the model up.
ContextBudget budget_for_window(std::int64_t window, std::int64_t reserve_start);

// Token estimates the split needs; the turn engine's meter supplies them.
struct SplitEstimates {
    std::function<std::int64_t(const Row&)> row; // one row's estimate, 0 for rows no model sees
    std::int64_t fixed = 0; // the request's instructions and tool definitions
};

// Which leading rows a summary replaces. `rows` are the context rows as read for the turn; a
// cut is only ever made directly before a user, assistant or mail row of `chat_id` itself, so
// a reply never loses its tool rows and rows seeded from another chat are never a cut point.
// `forced`: the provider already refused the request as too long.
CompactionSplit split_for_compaction(const std::vector<Row>& rows, std::string_view chat_id,
    const SplitEstimates& estimates, const ContextBudget& budget, std::int64_t retained, bool forced);

// The turn engine's estimates for this request.
SplitEstimates request_estimates(const ProviderRequest& request);

} // namespace vindo::engine
