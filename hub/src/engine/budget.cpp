/*
 * Works out how many tokens a chat may use before it is condensed, and where its rows are cut when
 * it is. context_budget picks window and reserve from request, catalog and connection options, and
 * budget_for_window derives the limits. split_for_compaction weighs the rows with the estimates it
 * is given and returns a cut, a full replacement or nothing. No state is kept between calls.
 */
#include "engine/budget.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "engine/catalog.hpp"
#include "engine/meter.hpp"
#include "store/context.hpp"

namespace vindo::engine {

namespace {

constexpr std::int64_t kMinWindow = 1000;
constexpr std::int64_t kHeadroom = 16384;
constexpr std::int64_t kMaxRetained = 20000;
constexpr std::int64_t kDefaultReserve = 16384;

bool is_boundary(const Row& row, std::string_view chat_id)
{
    return row.chat_id == chat_id && (row.kind == "user" || row.kind == "assistant" || row.kind == "mail");
}

} // namespace

// For a window of 128000 and a reserve of 16384 the threshold is 111616, retained 20000 and the
// reserve 16384. Small windows shrink by shares instead: 8000 gives 4000, 2000 and 2000.
ContextBudget budget_for_window(std::int64_t window, std::int64_t reserve_start)
{
    ContextBudget b;
    b.window = window;
    b.threshold = window - std::min<std::int64_t>(window / 2, kHeadroom);
    b.retained = std::min<std::int64_t>(b.threshold / 2, kMaxRetained);
    b.reserve = std::min({ reserve_start, window / 4, kDefaultReserve });
    return b;
}

ContextBudget context_budget(const Connection& connection, const ProviderRequest& request)
{
    auto model = catalog_model_for(connection.id, connection.options, request.model);
    std::int64_t window = kDefaultContextWindow;
    // A window in the catalog entry settles the matter: below 1000 it yields the default, and the
    // connection's option is not consulted.
    if (model && model->context_window) {
        window = *model->context_window >= kMinWindow ? *model->context_window : kDefaultContextWindow;
    } else if (connection.options.is_object()) {
        auto it = connection.options.find("contextWindow");
        if (it != connection.options.end()) {
            auto value = json_int64(*it);
            if (value && *value >= kMinWindow)
                window = *value;
        }
    }
    std::int64_t reserve = kDefaultReserve;
    if (request.max_output_tokens) {
        // Clamped before the cast, so a huge unsigned value can't turn negative.
        reserve = static_cast<std::int64_t>(std::min<std::uint64_t>(
            *request.max_output_tokens, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    } else if (model && model->max_output_tokens) {
        reserve = *model->max_output_tokens;
    }
    return budget_for_window(window, reserve);
}

SplitEstimates request_estimates(const ProviderRequest& request)
{
    return { [](const Row& row) { return estimate_row_tokens(row); }, estimate_fixed_tokens(request) };
}

CompactionSplit split_for_compaction(const std::vector<Row>& rows, std::string_view chat_id,
    const SplitEstimates& estimates, const ContextBudget& budget, std::int64_t retained, bool forced)
{
    const std::size_t n = rows.size();
    if (n == 0)
        return {};

    // The chat's own previous checkpoint comes first in the context read; among the rows it is
    // placed where its seq puts it, so it can be replaced together with what precedes it.
    std::vector<const Row*> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = &rows[i];
    const Row& first = rows.front();
    if (first.kind == "compaction" && first.chat_id == chat_id) {
        bool later_boundary = std::any_of(
            rows.begin(), rows.end(), [&](const Row& r) { return is_boundary(r, chat_id) && r.seq > first.seq; });
        // With no boundary row after the checkpoint there is nothing new to cut before.
        if (!later_boundary)
            return {};
        std::stable_sort(order.begin(), order.end(), [](const Row* a, const Row* b) { return a->seq < b->seq; });
    }

    std::vector<std::int64_t> est(n);
    for (std::size_t i = 0; i < n; ++i)
        est[i] = estimates.row ? std::max<std::int64_t>(0, estimates.row(*order[i])) : 0;
    // The previous summary is replaced, so it never counts in a tail that stays.
    std::vector<std::int64_t> tail(n + 1, 0);
    // tail[i] is the cost of keeping rows i to the end; tail[n] is 0.
    for (std::size_t i = n; i-- > 0;)
        tail[i] = tail[i + 1] + (order[i]->kind == "compaction" ? 0 : est[i]);

    auto next_boundary = [&](std::size_t from) {
        while (from < n && !is_boundary(*order[from], chat_id))
            ++from;
        return from;
    };

    // Walks from the newest row until `retained` is reached. With estimates 400, 300, 200, 100 and
    // 250 to retain, the sum is 100, then 300 at the third row, and the cut is the next boundary
    // from there.
    std::size_t b = 0;
    std::int64_t running = 0;
    for (std::size_t i = n; i-- > 0;) {
        running += est[i];
        if (est[i] >= 1 && running >= retained) {
            b = next_boundary(i);
            break;
        }
    }

    const std::int64_t fixed = estimates.fixed;
    bool found = false;
    while (b < n) {
        // After a refusal the threshold has proved no guide, so the tail must fit `retained`
        // alone.
        bool fits = forced ? tail[b] <= retained : fixed + budget.reserve + tail[b] <= budget.threshold;
        if (fits) {
            found = true;
            break;
        }
        b = next_boundary(b + 1);
    }
    // Instructions, tools and reserve already exceed the threshold, so no summary of rows could
    // make the request fit.
    if (!found && !forced && fixed + budget.reserve > budget.threshold)
        return {};
    if (b == 0)
        return {};
    // Replacing only an old summary and notices would gain nothing.
    bool worth = std::any_of(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(b),
        [](const Row* r) { return r->kind != "compaction" && r->kind != "notice"; });
    if (!worth)
        return {};
    if (found)
        return { CompactionSplit::Kind::KeepFrom, order[b]->seq };
    return { CompactionSplit::Kind::ReplaceAll, 0 };
}

} // namespace vindo::engine
