/*
 * Checks how many tokens a chat's context is taken to hold, from a single row up to the meter
 * reading of a stored chat. Rows are built in memory for the estimate functions, which count text
 * where no usage was reported and otherwise start from the figure an assistant row carries. One
 * test grows a context row by row with a carried prefix and compares each result with a fresh
 * count. The last test applies the same rules through the engine fixture, where the chat's
 * connection also decides the window.
 */
#include <gtest/gtest.h>

#include "engine/meter.hpp"
#include "engine/registry.hpp"
#include "run_fixture.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/hub.hpp"

namespace vindo::test {
namespace {

using engine::estimate_context_tokens;
using engine::estimate_row_tokens;
using engine::row_usage_tokens;

// The defaults matter to the tests: status "done" lets a row's usage count, and chat "c" is the id
// that reported_input_tokens is later asked for. The tests vary seq where the order around a
// compaction decides the result.
Row row(const std::string& kind, json body, std::int64_t seq = 1, const std::string& status = "done",
    const std::string& chat = "c")
{
    return Row { chat, seq, kind, status, 0, 0, std::move(body) };
}

TEST(Meter, RowEstimatesCountUtf16UnitsByKind)
{
    // Four UTF-16 units make a token, rounded up, and each image adds 1200: "hello" has 5 units,
    // so 2, plus 2 * 1200 gives 2402.
    EXPECT_EQ(
        estimate_row_tokens(row("user", json { { "text", "hello" }, { "images", json::array({ 1, 2 }) } })), 2402);
    // The parts are summed before rounding: 4 + 2 + 4 for "read" + 2 for "{}" is 12 units, so 3
    // tokens. Rounding each part alone would give 4. The 7 among the calls is not an object and
    // adds nothing.
    EXPECT_EQ(estimate_row_tokens(row("assistant",
                  json { { "text", "abcd" }, { "reasoning", "ef" },
                      { "calls", json::array({ json { { "name", "read" }, { "arguments", "{}" } }, 7 }) } })),
        3);
    EXPECT_EQ(estimate_row_tokens(row("tool", json { { "output", "\xF0\x9F\x98\x80" } })), 1); // one astral: 2 units
    EXPECT_EQ(estimate_row_tokens(row("mail", json { { "envelope", std::string(9, 'x') } })), 3);
    // A member of the wrong type counts as empty, a notice counts nothing even with text, and a
    // body that is no object gives 0 instead of an exception.
    EXPECT_EQ(estimate_row_tokens(row("compaction", json { { "summary", 42 } })), 0);
    EXPECT_EQ(estimate_row_tokens(row("notice", json { { "text", "long text" } })), 0);
    EXPECT_EQ(estimate_row_tokens(row("user", json("not an object"))), 0);
    // One unit each for a, the two-byte and the three-byte character, two for the four-byte one,
    // and one for the stray byte 0xFF: 1 + 1 + 1 + 2 + 1 = 6.
    EXPECT_EQ(engine::utf16_units("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"), 6);
}

TEST(Meter, ReportedUsageAnchorsTheCount)
{
    // A total of 0 is not taken as the answer, so input and output are added: 1200 + 300 = 1500.
    json usage { { "total_tokens", 0 }, { "input_tokens", 1200 }, { "output_tokens", 300 } };
    EXPECT_EQ(row_usage_tokens(row("assistant", json { { "usage", usage } })), 1500);
    // The same usage gives nothing while the row is still streaming, and a negative count is no
    // usage at all.
    EXPECT_FALSE(row_usage_tokens(row("assistant", json { { "usage", usage } }, 1, "streaming")));
    EXPECT_FALSE(row_usage_tokens(row("assistant", json { { "usage", json { { "input_tokens", -5 } } } })));

    engine::ProviderRequest request;
    request.instructions = "12345678";
    std::vector<Row> rows { row("user", json { { "text", "hi" } }, 1),
        row("assistant", json { { "text", "x" }, { "usage", json { { "total_tokens", 900 } } } }, 2),
        row("user", json { { "text", "abcd" } }, 3) };
    // The reported 900 already covers the instructions and the rows up to the reply, so only the
    // later "abcd" is added: 900 + 1. The flag says that a reported figure was used.
    EXPECT_EQ(estimate_context_tokens(rows, request), (std::pair<std::int64_t, bool> { 901, true }));
    rows.erase(rows.begin() + 1);
    // Without the anchor everything is estimated: 8 units of instructions give 2, "hi" gives 1 and
    // "abcd" gives 1.
    EXPECT_EQ(estimate_context_tokens(rows, request), (std::pair<std::int64_t, bool> { 2 + 1 + 1, false }));
    EXPECT_EQ(estimate_context_tokens({}, request), (std::pair<std::int64_t, bool> { 2, false }));

    // After a compaction only the chat's later replies anchor.
    std::vector<Row> compacted { row("compaction", json { { "summary", "abcd" } }, 5),
        row("assistant", json { { "usage", json { { "total_tokens", 50 }, { "input_tokens", 40 } } } }, 4) };
    // The reply has seq 4 and the compaction seq 5, so its usage measured the context before it
    // was condensed. The seq decides here, not the place in the list, where the reply stands last.
    EXPECT_FALSE(estimate_context_tokens(compacted, request).second);
    compacted.push_back(
        row("assistant", json { { "usage", json { { "total_tokens", 70 }, { "input_tokens", 60 } } } }, 6));
    EXPECT_EQ(estimate_context_tokens(compacted, request), (std::pair<std::int64_t, bool> { 70, true }));
    // The limit has to be exceeded: 60 reported input tokens are above 59 but not above 60. The
    // rows of chat "c" say nothing about another chat.
    EXPECT_TRUE(engine::reported_input_tokens(compacted, "c", 59));
    EXPECT_FALSE(engine::reported_input_tokens(compacted, "c", 60));
    EXPECT_FALSE(engine::reported_input_tokens(compacted, "other", 0));
}

// An estimate moved on from what an earlier one kept of the leading rows equals a fresh estimate,
// whether the last anchor lies among the kept rows, after them or nowhere, and behind a checkpoint.
TEST(Meter, EstimateMovedOnFromKeptRowsEqualsAFreshOne)
{
    engine::ProviderRequest request;
    request.instructions = "12345678";
    auto usage = [](int total) { return json { { "total_tokens", total } }; };
    // The contexts differ in where the anchor lies. In the second the streaming row's 800 must
    // never anchor, so 500 stays the base to the end; in the third the 50 at seq 4 is older than
    // the checkpoint and only the 70 counts.
    const std::vector<std::pair<std::string, std::vector<Row>>> contexts {
        { "no usage anywhere",
            { row("user", json { { "text", "hello there" } }, 1), row("assistant", json { { "text", "abcdefgh" } }, 2),
                row("tool", json { { "output", std::string(40, 'o') } }, 3),
                row("user", json { { "text", "more" } }, 4), row("assistant", json { { "text", "x" } }, 5),
                row("notice", json { { "text", "n" } }, 6) } },
        { "anchors early and late",
            { row("user", json { { "text", "hello" } }, 1),
                row("assistant", json { { "text", "a" }, { "usage", usage(300) } }, 2),
                row("tool", json { { "output", std::string(12, 'o') } }, 3),
                row("assistant", json { { "text", "b" }, { "usage", usage(500) } }, 4),
                row("user", json { { "text", "again" } }, 5),
                row("assistant", json { { "text", "c" }, { "usage", usage(800) } }, 6, "streaming"),
                row("user", json { { "text", "last one" } }, 7) } },
        { "behind a checkpoint",
            { row("compaction", json { { "summary", "abcd" } }, 5),
                row("assistant", json { { "usage", usage(50) } }, 4), row("user", json { { "text", "next" } }, 6),
                row("assistant", json { { "text", "d" }, { "usage", usage(70) } }, 7),
                row("tool", json { { "output", "out" } }, 8), row("user", json { { "text", "then" } }, 9) } },
    };
    for (const auto& [name, rows] : contexts) {
        for (std::size_t step : { 1u, 2u, 3u }) {
            // One prefix lives through the whole inner loop, so each call builds on what the
            // previous one kept. That suits rows that only grow at the end and a stable count that
            // never shrinks. With step 3 and n = 5, the first 3 rows are kept and 2 are counted
            // anew.
            engine::EstimatePrefix prefix;
            for (std::size_t n = 0; n <= rows.size(); ++n) {
                const std::vector<Row> head(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
                // The kept rows trail the context as a turn's settled rows do.
                const std::size_t stable = n >= step ? n - step + 1 : 0;
                EXPECT_EQ(
                    estimate_context_tokens(head, request, prefix, stable), estimate_context_tokens(head, request))
                    << name << ", " << n << " rows, " << stable << " kept";
                // As step is at least 1, stable never exceeds n, so the prefix must have taken in
                // exactly the stable rows.
                EXPECT_EQ(prefix.rows, n == 0 ? 0 : std::min(stable, n));
            }
        }
    }
}

TEST(Meter, ChatContextReadsTheNextRequest)
{
    RunFixture f;
    const std::string id = f.make_connected_chat("t");
    auto fresh = engine::context_meter(f.engine(), id);
    ASSERT_TRUE(fresh) << fresh.error().message;
    // No reply has reported usage yet, so the figure can only be an estimate.
    EXPECT_EQ((*fresh)["method"], "estimate");
    EXPECT_GT((*fresh)["used"].get<std::int64_t>(), 0); // the instructions
    EXPECT_EQ((*fresh)["condensed"], false);
    EXPECT_EQ((*fresh)["windowKnown"], false);
    // For a model whose window is not known, 128000 is assumed, and the threshold lies 16384 below
    // it.
    EXPECT_EQ((*fresh)["window"], 128000);
    EXPECT_EQ((*fresh)["threshold"], 128000 - 16384);

    f.t.add_row(id, "assistant",
        json { { "text", "x" }, { "usage", json { { "total_tokens", 500 }, { "input_tokens", 450 } } } });
    f.t.add_row(id, "user", json { { "text", "abcd" }, { "images", json::array() } });
    auto anchored = engine::context_meter(f.engine(), id);
    ASSERT_TRUE(anchored);
    // 500 reported plus 1 for "abcd"; the empty image list adds nothing.
    EXPECT_EQ((*anchored)["used"], 501);
    EXPECT_EQ((*anchored)["method"], "reported");

    auto small = save_connection(f.hub(),
        json { { "name", "Small" }, { "model", "unknown-model" }, { "baseUrl", "http://127.0.0.1:9/v1" },
            { "options", json { { "contextWindow", 999 } } } });
    ASSERT_TRUE(small) << small.error().message;
    // A configured window of 999 is not accepted as known while 20000 is, so the chat moved to
    // this connection falls back to 128000.
    EXPECT_FALSE(engine::window_known(small->id, small->options, "unknown-model"));
    EXPECT_TRUE(engine::window_known(small->id, json { { "contextWindow", 20000 } }, "unknown-model"));
    ASSERT_TRUE(update_chat(f.hub(), id, json { { "connectionId", small->id } }));
    auto defaulted = engine::context_meter(f.engine(), id);
    ASSERT_TRUE(defaulted);
    EXPECT_EQ((*defaulted)["windowKnown"], false);
    EXPECT_EQ((*defaulted)["window"], 128000);

    // A chat that was given no connection has no request to measure and gets an error instead of a
    // reading.
    EXPECT_EQ(engine::context_meter(f.engine(), f.t.make_chat()).error().code, "no_connection");
}

} // namespace
} // namespace vindo::test
