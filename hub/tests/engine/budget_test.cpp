/*
 * Checks how a context budget is derived from the window and the requested output, and how that
 * budget decides which rows of a chat are condensed. Rows carry their own token count and the
 * estimator reads it back, so each split can be worked out by hand. The outcome is nothing to do,
 * keeping the rows from a given seq on, or replacing all. In budgets written out as four numbers,
 * the last two are the retained tokens and the reserve.
 */
#include <gtest/gtest.h>

#include "engine/budget.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

Row row(std::int64_t seq, std::string kind, std::int64_t tokens, std::string chat = "c")
{
    return Row { std::move(chat), seq, std::move(kind), "done", 0, 0, { { "tokens", tokens } } };
}

SplitEstimates estimates(std::int64_t fixed = 0)
{
    // A row without a token count weighs 0. The fixed part stands for tokens outside the rows and
    // counts against the limit together with the reserve.
    return { [](const Row& r) { return r.body.value("tokens", std::int64_t { 0 }); }, fixed };
}

Connection connection(json options = json::object())
{
    Connection c;
    // An id outside the catalogs leaves only the contextWindow option or the default to supply the
    // window.
    c.id = "conn-not-in-any-catalog";
    c.options = std::move(options);
    return c;
}

ProviderRequest request(std::string model, std::optional<std::uint64_t> max_out = std::nullopt)
{
    ProviderRequest r;
    r.model = std::move(model);
    r.max_output_tokens = max_out;
    return r;
}

const CompactionSplit kNone {};
CompactionSplit keep(std::int64_t s)
{
    return { CompactionSplit::Kind::KeepFrom, s };
}
const CompactionSplit kAll { CompactionSplit::Kind::ReplaceAll, 0 };

} // namespace

TEST(ContextBudget, WorkedValues)
{
    // The 100000 requested tokens are held to 16384 or to a quarter of the window, whichever is
    // less: 128000 - 16384 = 111616. For 20000 the quarter is 5000, and the second value is half
    // the window, 10000.
    EXPECT_EQ(budget_for_window(128000, 100000), (ContextBudget { 128000, 111616, 20000, 16384 }));
    EXPECT_EQ(budget_for_window(20000, 100000), (ContextBudget { 20000, 10000, 5000, 5000 }));
    EXPECT_EQ(budget_for_window(1000, 100000), (ContextBudget { 1000, 500, 250, 250 }));
    EXPECT_EQ(budget_for_window(8192, 4096).reserve, 2048);
}

TEST(ContextBudget, WindowFromTheConnectionOption)
{
    EXPECT_EQ(context_budget(connection({ { "contextWindow", 200000 } }), request("unknown-model")).window, 200000);
    // Neither a fraction nor a value as low as 999 is taken as a window, so the default of 128000
    // applies.
    EXPECT_EQ(context_budget(connection({ { "contextWindow", 200000.5 } }), request("unknown-model")).window, 128000);
    EXPECT_EQ(context_budget(connection({ { "contextWindow", 999 } }), request("unknown-model")).window, 128000);
    EXPECT_EQ(context_budget(connection(), request("unknown-model")).window, 128000);
    EXPECT_EQ(context_budget(connection(), request("unknown-model", 4096)).reserve, 4096);
    // The largest unsigned value must be capped like any other; read as a signed number it would
    // be -1.
    EXPECT_EQ(context_budget(connection(), request("unknown-model", UINT64_MAX)).reserve, 16384);
    EXPECT_EQ(context_budget(connection({ { "contextWindow", 8192 } }), request("m", 4096)).reserve, 2048);
}

TEST(CompactionSplit, NothingToCondense)
{
    ContextBudget b = budget_for_window(128000, 16384);
    EXPECT_EQ(split_for_compaction({}, "c", estimates(), b, b.retained, false), kNone);
    // Everything fits the retained budget: the first cut is 0.
    EXPECT_EQ(
        split_for_compaction({ row(1, "user", 10), row(2, "assistant", 10) }, "c", estimates(), b, b.retained, false),
        kNone);
    // The previous checkpoint followed only by tool and notice rows.
    std::vector<Row> rows { row(5, "compaction", 50000), row(6, "tool", 50000), row(7, "notice", 0) };
    EXPECT_EQ(split_for_compaction(rows, "c", estimates(), b, 0, true), kNone);
    // Only notices before the cut.
    EXPECT_EQ(split_for_compaction({ row(1, "notice", 5), row(2, "user", 10) }, "c", estimates(),
                  ContextBudget { 1000, 500, 10, 0 }, 10, false),
        kNone);
}

TEST(CompactionSplit, CutsBeforeABoundaryThatFits)
{
    ContextBudget b { 1000, 500, 100, 50 };
    std::vector<Row> rows { row(1, "user", 200), row(2, "assistant", 200), row(3, "tool", 200), row(4, "user", 60),
        row(5, "assistant", 60) };
    // Walk back: 60, 120 >= 100 at row 4 -> boundary row 4; tail 120 + 50 fixed-free reserve fits.
    EXPECT_EQ(split_for_compaction(rows, "c", estimates(), b, b.retained, false), keep(4));
    // A large tool output at the end stays with the assistant row that made the call.
    ContextBudget tight { 1000, 400, 400, 50 };
    std::vector<Row> heavy { row(1, "user", 100), row(2, "assistant", 10), row(3, "tool", 300) };
    // Keeping all three rows needs 410 + 50 = 460, over the limit of 400. From row 2 on it is 310
    // + 50 = 360, which fits.
    EXPECT_EQ(split_for_compaction(heavy, "c", estimates(), tight, tight.retained, false), keep(2));
    // When even that tail does not fit: replace all; when fixed + reserve alone overflow: none.
    heavy[2].body["tokens"] = 900;
    EXPECT_EQ(split_for_compaction(heavy, "c", estimates(), tight, tight.retained, false), kAll);
    // Here 360 + 50 = 410 is over 400 before a single row is counted, so condensing could not
    // help.
    EXPECT_EQ(split_for_compaction(heavy, "c", estimates(360), tight, tight.retained, false), kNone);
}

TEST(CompactionSplit, PreviousCheckpointIsPlacedBySeqAndNeverKept)
{
    ContextBudget b { 100000, 50000, 100, 10 };
    std::vector<Row> rows { row(40, "compaction", 500), row(30, "user", 10), row(31, "assistant", 10),
        row(41, "user", 60), row(42, "assistant", 60) };
    // Rows 30 and 31 follow the checkpoint in the list but are older by seq. Walking back, 60 + 60
    // passes 100 at row 41.
    EXPECT_EQ(split_for_compaction(rows, "c", estimates(), b, b.retained, false), keep(41));
    // Without a later boundary row there is nothing to do.
    std::vector<Row> stale { row(40, "compaction", 500), row(30, "user", 10), row(31, "assistant", 10) };
    EXPECT_EQ(split_for_compaction(stale, "c", estimates(), b, 0, true), kNone);
}

TEST(CompactionSplit, ForcedAndSeededRows)
{
    ContextBudget b = budget_for_window(128000, 16384);
    std::vector<Row> rows { row(1, "user", 10), row(2, "assistant", 10), row(3, "user", 10) };
    // Unforced, these 30 tokens would simply fit the retained budget.
    EXPECT_EQ(split_for_compaction(rows, "c", estimates(), b, 0, true), kAll);
    // Rows from the parent chat count but are never a cut point.
    std::vector<Row> seeded { row(1, "user", 100, "parent"), row(2, "assistant", 100, "parent"), row(3, "notice", 0) };
    // The parent's 200 tokens exceed 150, and the chat's own notice is no cut point, so everything
    // is replaced. Row 4, added next, offers one.
    EXPECT_EQ(split_for_compaction(seeded, "c", estimates(), ContextBudget { 1000, 150, 50, 0 }, 50, false), kAll);
    seeded.push_back(row(4, "user", 10));
    EXPECT_EQ(split_for_compaction(seeded, "c", estimates(), ContextBudget { 1000, 150, 5, 0 }, 5, false), keep(4));
}
