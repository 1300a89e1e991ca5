// The compaction exchange and its triggers: the running row, the summary request over the
// provider exchange, the checks on the answer, the stored checkpoint, and the notices of the
// manual, threshold and overflow paths.

#include <algorithm>

#include "engine/accounting.hpp"
#include "engine/chat_events.hpp"
#include "engine/compaction.hpp"
#include "engine/live_rows.hpp"
#include "engine/meter.hpp"
#include "store/hub.hpp"

namespace vindo::engine {

namespace {

// Callers compare the code "stopped" to tell a stop from a failure, and pass it on instead of
// writing a notice.
ApiError stopped_error()
{
    return { "stopped", "Stopped" };
}

// Prices what the exchange used and adds it to the chat; the summary is paid for even when it
// is then refused.
Result<json> charge(const CompactionContext& ctx, const json* usage, const std::optional<std::string>& error_code)
{
    auto cost = price_reply(ctx.connection.options, ctx.request.model, usage, error_code);
    // With no price to be had, nothing is recorded for the chat and the checkpoint carries the
    // spend of an empty ReplyCost.
    if (!cost)
        return spend_json(ReplyCost {});
    TRY(record_reply_spend(*ctx.hub, ctx.chat.id, *cost));
    return spend_json(*cost);
}

// Runs one exchange and, if the answer holds up, completes the running row. It does not clean up
// after itself: on any error the row is still "running", and compact_chat removes it.
awaitable<Result<void>> request_summary(const CompactionContext& ctx, const std::vector<Row>& rows,
    const ContextBudget& budget, const CompactionSplit& split, const std::string& reason, std::int64_t tokens_before,
    const Row& compaction_row)
{
    json body = build_summary_request(ctx.request, rows, ctx.chat.id, split, budget, tokens_before);
    // A stop that came before the request went out ends here, with nothing sent and nothing to
    // charge.
    if (ctx.stop && ctx.stop->is_stopped())
        co_return fail(stopped_error());
    // Deltas are not shown; only the last usage figure matters, to price a reply cut short.
    auto last_usage = std::make_shared<json>();
    // The sink holds its own share of last_usage, so the figure stays valid wherever the sink is
    // kept. Each usage delta overwrites the one before.
    DeltaSink sink = [last_usage](ReplyDelta delta) {
        if (auto* usage = std::get_if<UsageDelta>(&delta))
            *last_usage = usage->usage;
    };
    // The exchange is always given a signal; when the context has none, a fresh one stands in.
    auto stop = ctx.stop ? ctx.stop : new_stop_signal();
    auto reply = co_await stream_provider_reply(ctx.client, ctx.request, std::move(body), stop, sink, ctx.timing);
    if (!reply) {
        ApiError error = reply.error();
        // A failed or stopped exchange may still have used tokens, so it is charged from the last
        // usage seen, or with null if none arrived. Should recording the spend fail, that error is
        // returned instead of the exchange's own.
        CO_TRY(charge(ctx, last_usage->is_object() ? last_usage.get() : nullptr, error.code));
        // Renamed so that the overflow of the summary request is not taken for that of the turn's
        // own request.
        if (error.code == "context_overflow")
            co_return fail("compaction_too_large",
                "The earlier messages are too long to condense in one request on this model; a model with a larger "
                "context window can condense them.");
        co_return fail(std::move(error));
    }
    // Charging comes before the answer is checked; the other way round, a refused summary would
    // return early and never be counted.
    CO_TRY_ASSIGN(json spend, charge(ctx, reply->usage.is_object() ? &reply->usage : nullptr, std::nullopt));
    CO_TRY_ASSIGN(std::string summary, compaction_outcome_error(*reply));

    const bool keep_from = split.kind == CompactionSplit::Kind::KeepFrom;
    std::int64_t kept = 0;
    std::int64_t kept_tokens = 0;
    if (keep_from) {
        for (const auto& row : rows) {
            // The same test as `keep` in describe_compaction_boundary. The two must change
            // together, or the counts stored here would disagree with what the model was told
            // stays.
            if (row.chat_id == ctx.chat.id && row.kind != "compaction" && row.seq >= split.keep_from) {
                ++kept;
                kept_tokens += estimate_row_tokens(row);
            }
        }
    }
    // Estimates the context after the checkpoint: the summary at four UTF-16 units a token,
    // rounded up with 120 units added, plus the request's fixed part and the kept rows. A summary
    // of 4000 units counts as 4123 / 4 = 1030.
    std::int64_t tokens_after = (utf16_units(summary) + 120 + 3) / 4 + estimate_fixed_tokens(ctx.request) + kept_tokens;
    // An automatic compaction must also get under the threshold, or the next check could start
    // another at once. With 100000 before, a threshold of 90000 and 95000 after, "threshold" is
    // refused while "manual" passes.
    if (tokens_after >= tokens_before || (reason == "threshold" && tokens_after > budget.threshold))
        co_return fail("compaction_no_progress",
            "The summary freed too little room (about " + std::to_string(tokens_before) + " tokens before, "
                + std::to_string(tokens_after) + " after), so the earlier messages were kept as they were.");

    // When no rows are kept, keepFrom is the compaction row's own seq, so no earlier row falls
    // within the kept part.
    json checkpoint
        = { { "summary", std::move(summary) }, { "keepFrom", keep_from ? split.keep_from : compaction_row.seq },
              { "reason", reason }, { "kept", kept }, { "tokensBefore", tokens_before },
              { "tokensAfter", tokens_after }, { "model", ctx.request.model }, { "spend", std::move(spend) } };
    // The last step, and the only one that makes the checkpoint count: the row becomes "done" and
    // its body, until now just the reason, is replaced as a whole.
    CO_TRY_ASSIGN(Row done, update_row(*ctx.hub->db, ctx.chat.id, compaction_row.seq, "done", checkpoint));
    publish_row_event(*ctx.hub, "row.updated", done);
    co_return Result<void> {};
}

// A notice that cannot be written is a storage failure like any other: it ends the turn.
Result<void> add_notice(Hub& hub, const std::string& chat_id, json body)
{
    TRY(append_notice(hub, chat_id, body));
    return {};
}

} // namespace

void publish_row_removed(Hub& hub, const std::string& chat_id, std::int64_t seq)
{
    publish_event(*hub.bus, { chat_topic(chat_id) }, "row.removed", json { { "chatId", chat_id }, { "seq", seq } });
}

// Arguments are taken by value because the coroutine suspends during the exchange and may outlive
// the caller's objects.
awaitable<Result<void>> compact_chat(CompactionContext ctx, std::vector<Row> rows, ContextBudget budget,
    CompactionSplit split, std::string reason, std::int64_t tokens_before)
{
    Hub& hub = *ctx.hub;
    // If the row cannot be added, this returns before the status has changed, so there is nothing
    // to undo.
    CO_TRY_ASSIGN(Row row, append_row(*hub.db, ctx.chat.id, "compaction", "running", json { { "reason", reason } }));
    publish_row_event(hub, "row.added", row);
    set_chat_status(hub, ctx.chat.id, "compacting");
    Result<void> result = co_await request_summary(ctx, rows, budget, split, reason, tokens_before, row);
    // Covers a stop as well as a failure. The result of the delete is ignored so that the caller
    // gets the original error, and the removal is published either way.
    if (!result) {
        (void)delete_row(*hub.db, ctx.chat.id, row.seq);
        publish_row_removed(hub, ctx.chat.id, row.seq);
    }
    set_chat_status(hub, ctx.chat.id, "running");
    co_return result;
}

awaitable<Result<void>> run_manual_compaction(CompactionContext ctx, std::vector<Row> rows)
{
    ContextBudget budget = context_budget(ctx.connection, ctx.request);
    std::int64_t tokens_before = estimate_context_tokens(rows, ctx.request).first;
    CompactionSplit split
        = split_for_compaction(rows, ctx.chat.id, request_estimates(ctx.request), budget, budget.retained, false);
    if (split.none()) {
        CO_TRY(add_notice(*ctx.hub, ctx.chat.id, { { "level", "info" }, { "text", kNothingToCondense } }));
        co_return Result<void> {};
    }
    // ctx is moved into compact_chat below, so what the notice needs is copied out first.
    auto hub = ctx.hub;
    std::string chat_id = ctx.chat.id;
    auto done = co_await compact_chat(std::move(ctx), std::move(rows), budget, split, "manual", tokens_before);
    if (!done) {
        // A stop gets no notice. Other failures are told to the user and then count as handled, so
        // the run itself does not fail.
        if (done.error().code == "stopped")
            co_return fail(done.error());
        CO_TRY(add_notice(*hub, chat_id, { { "level", "info" }, { "text", compaction_failed_text(done.error()) } }));
    }
    co_return Result<void> {};
}

namespace {

struct ThresholdPlan {
    ContextBudget budget;
    std::int64_t estimate = 0;
    CompactionSplit split;
};

// Decides whether to condense and with what figures, or gives nothing. The tests run in order and
// the split is worked out last, once the others have passed.
std::optional<ThresholdPlan> threshold_plan(const Connection& connection, const ProviderRequest& request,
    const std::string& chat_id, const std::vector<Row>& rows, bool automatic_failed, EstimatePrefix* prefix = nullptr,
    std::size_t stable = 0)
{
    if (automatic_failed)
        return std::nullopt;
    ThresholdPlan plan;
    plan.budget = context_budget(connection, request);
    plan.estimate = prefix ? estimate_context_tokens(rows, request, *prefix, stable).first
                           : estimate_context_tokens(rows, request).first;
    // An estimate equal to the threshold does not trigger: at a threshold of 90000, condensing
    // starts from 90001.
    if (plan.budget.threshold >= plan.estimate)
        return std::nullopt;
    // The provider already saw this much after the last checkpoint: condensing again would not
    // help the estimate it is judged by.
    if (reported_input_tokens(rows, chat_id, plan.budget.threshold))
        return std::nullopt;
    plan.split
        = split_for_compaction(rows, chat_id, request_estimates(request), plan.budget, plan.budget.retained, false);
    if (plan.split.none())
        return std::nullopt;
    return plan;
}

} // namespace

// Goes through the same plan as run_threshold_compaction, so both apply the same rules; only the
// way of estimating differs when a prefix is given.
bool threshold_compaction_due(const Connection& connection, const ProviderRequest& request, const std::string& chat_id,
    const std::vector<Row>& rows, bool automatic_failed, EstimatePrefix* prefix, std::size_t stable)
{
    return threshold_plan(connection, request, chat_id, rows, automatic_failed, prefix, stable).has_value();
}

awaitable<Result<bool>> run_threshold_compaction(
    CompactionContext ctx, std::shared_ptr<const std::vector<Row>> shared_rows, bool* automatic_failed)
{
    // Shared with the turn: read only, copied only when a summary is asked for.
    const std::vector<Row>& rows = *shared_rows;
    // The flag pointer may be null, which reads as no earlier failure.
    auto plan = threshold_plan(ctx.connection, ctx.request, ctx.chat.id, rows, automatic_failed && *automatic_failed);
    if (!plan)
        co_return false;
    // These names refer into `plan`, which lives in the coroutine's frame and so outlasts the wait
    // below.
    const auto& [budget, estimate, split] = *plan;
    auto hub = ctx.hub;
    std::string chat_id = ctx.chat.id;
    auto done = co_await compact_chat(std::move(ctx), rows, budget, split, "threshold", estimate);
    if (done)
        co_return true;
    if (done.error().code == "stopped")
        co_return fail(done.error());
    // Once set, threshold_plan gives nothing when passed this flag, so a failed attempt is not
    // repeated before each later request.
    if (automatic_failed)
        *automatic_failed = true;
    CO_TRY(add_notice(*hub, chat_id,
        { { "level", "warning" }, { "code", done.error().code }, { "text", compaction_failed_text(done.error()) } }));
    co_return false;
}

awaitable<Result<void>> run_overflow_compaction(CompactionContext ctx, std::vector<Row> rows, ApiError overflow)
{
    ContextBudget budget = context_budget(ctx.connection, ctx.request);
    std::int64_t sum = 0;
    for (const auto& row : rows)
        sum += estimate_row_tokens(row);
    // Takes the larger of the context estimate and the plain sum over all rows, since the provider
    // has just shown the context to be too long and a low figure would mislead the progress check.
    std::int64_t tokens_before
        = std::max(estimate_context_tokens(rows, ctx.request).first, sum + estimate_fixed_tokens(ctx.request));
    // Keeps at most half of what the rows hold: with a sum of 40000 and a usual retained size of
    // 30000, the target is 20000.
    CompactionSplit split = split_for_compaction(
        rows, ctx.chat.id, request_estimates(ctx.request), budget, std::min(sum / 2, budget.retained), true);
    // Nothing can be condensed, so the turn fails with the provider's own refusal.
    if (split.none())
        co_return fail(std::move(overflow));
    co_return co_await compact_chat(std::move(ctx), std::move(rows), budget, split, "overflow", tokens_before);
}

} // namespace vindo::engine
