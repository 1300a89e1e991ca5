/*
 * Checks the rows of a chat: how they are numbered, updated, written as JSON, paged and appended
 * from several threads. Most tests fill a chat of a fresh TestHub and compare the row numbers of
 * the pages they get back. Pages are limited both by a count and by a budget of body characters,
 * and can be read as rows or directly as text; the later tests hold the two forms against each
 * other byte for byte. Where a body must be broken or unusual, SQL writes it past the store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "store/rows.hpp"
#include "store/search.hpp"
#include "store/streaming_row.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::TestHub;

namespace {

// Keeps the page's own order, so comparing the result checks the order of the rows as well as
// their choice.
std::vector<std::int64_t> seqs(const RowPage& page)
{
    std::vector<std::int64_t> out;
    for (auto& r : page.rows)
        out.push_back(r.seq);
    return out;
}

// Fills a chat with n rows quickly, in one transaction.
void fill(TestHub& t, const std::string& chat, int n, const std::string& text = "x")
{
    auto r = with_transaction(t.db(), [&](DbConn& tx) -> Result<void> {
        for (int i = 0; i < n; ++i)
            TRY(insert_row(tx, chat, "user", "done", json { { "text", text } }));
        return {};
    });
    ASSERT_TRUE(r) << r.error().message;
}

} // namespace

TEST(Rows, NumbersNeverReused)
{
    TestHub t;
    auto chat = t.make_chat();
    EXPECT_EQ(t.add_row(chat, "user", { { "text", "a" } }), 1);
    EXPECT_EQ(t.add_row(chat, "user", { { "text", "b" } }), 2);
    EXPECT_EQ(t.add_row(chat, "assistant", { { "text", "c" } }, "streaming"), 3);
    // Row 3 is the highest at this point. The next append still gets 4, so a number is not derived
    // from the rows that are left.
    ASSERT_TRUE(delete_row(t.db(), chat, 3));
    EXPECT_EQ(t.add_row(chat, "user", { { "text", "d" } }), 4);
    auto missing = get_row(t.db(), chat, 3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (ApiError { "not_found", "Not found" }));
    // Appending does not create a missing chat.
    auto none = append_row(t.db(), "no-such-chat", "user", "done", json::object());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (ApiError { "not_found", "Not found" }));
    auto upd = update_row(t.db(), chat, 99, "done", json::object());
    ASSERT_FALSE(upd);
    EXPECT_EQ(upd.error().code, "not_found");
}

TEST(Rows, WireFormKeepsFieldOrderAndRoundTrips)
{
    Row row { "c1", 7, "user", "done", 10, 11, json { { "text", "hi" }, { "a", 1 } } };
    // The outer fields keep the order they are written in, while the keys inside the body are
    // sorted: "a" comes before "text" though it was given second.
    EXPECT_EQ(dump_json(serialize_row(row)),
        R"({"chatId":"c1","seq":7,"kind":"user","status":"done","createdAt":10,"updatedAt":11,"body":{"a":1,"text":"hi"}})");
    // Converting to plain json gives up the field order, so this also shows that reading goes by
    // name.
    auto back = deserialize_row(json(serialize_row(row)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, 7);
    EXPECT_EQ(back->body, row.body);
    auto bad = deserialize_row(json { { "chatId", "c" } });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid");
}

TEST(Rows, UpdateKeepsKindAndSeqAndIndexesFinishedText)
{
    TestHub t;
    auto chat = t.make_chat();
    // Starts as an empty streaming row, so the word searched for below can only have come from the
    // update.
    auto seq = t.add_row(chat, "assistant", { { "text", "" } }, "streaming");
    auto before = get_row(t.db(), chat, seq);
    auto row = update_row(t.db(), chat, seq, "done", { { "text", "zebra crossing" } });
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->kind, "assistant");
    EXPECT_EQ(row->seq, seq);
    EXPECT_EQ(row->created_at, before->created_at);
    EXPECT_EQ(row->status, "done");
    auto hits = search_chat_rows(t.db(), chat, "zebra", 10);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 1u);
    // Stored body that is not JSON reads as null.
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& c) { return c.exec("UPDATE rows SET body='{oops' WHERE seq=1"); }));
    auto broken = get_row(t.db(), chat, 1);
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->body.is_null());
}

TEST(Rows, FirstRowOfKind)
{
    TestHub t;
    auto chat = t.make_chat();
    t.add_row(chat, "user", { { "text", "a" } });
    t.add_row(chat, "notice", { { "text", "n1" } });
    t.add_row(chat, "notice", { { "text", "n2" } });
    auto first = first_row_of_kind(t.db(), chat, "notice");
    ASSERT_TRUE(first);
    // Two layers: the outer one says whether the query worked, the inner one whether such a row
    // exists. A kind without rows is therefore no error.
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->seq, 2);
    auto none = first_row_of_kind(t.db(), chat, "seed");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(Rows, PagingDirectionsFlagsAndCounts)
{
    TestHub t;
    auto chat = t.make_chat();
    fill(t, chat, 10);
    auto newest = page_rows(t.db(), chat, std::nullopt, std::nullopt, 3, 1 << 22);
    ASSERT_TRUE(newest);
    // The newest three are chosen, yet the page lists them in ascending order.
    EXPECT_EQ(seqs(*newest), (std::vector<std::int64_t> { 8, 9, 10 }));
    EXPECT_TRUE(newest->has_older);
    EXPECT_FALSE(newest->has_newer);

    // The bound itself is left out: before 4 there are only three rows, fewer than the five asked
    // for.
    auto older = page_rows(t.db(), chat, 4, std::nullopt, 5, 1 << 22);
    EXPECT_EQ(seqs(*older), (std::vector<std::int64_t> { 1, 2, 3 }));
    EXPECT_FALSE(older->has_older);
    EXPECT_TRUE(older->has_newer);

    // `after` wins over `before`.
    auto both = page_rows(t.db(), chat, 3, 5, 2, 1 << 22);
    EXPECT_EQ(seqs(*both), (std::vector<std::int64_t> { 6, 7 }));
    EXPECT_TRUE(both->has_older);
    EXPECT_TRUE(both->has_newer);

    // A count of 0 is raised to 1.
    auto zero = page_rows(t.db(), chat, std::nullopt, std::nullopt, 0, 1 << 22);
    EXPECT_EQ(seqs(*zero), (std::vector<std::int64_t> { 10 }));

    // The count is split between the rows before the given one and those from it onward, with at
    // least one on either side. So 6 around row 5 gives 2 to 4 and 5 to 7, and 1 still gives both
    // 4 and 5.
    auto around = page_rows_around(t.db(), chat, 5, 1, 1 << 22);
    EXPECT_EQ(seqs(*around), (std::vector<std::int64_t> { 4, 5 }));
    EXPECT_TRUE(around->has_older);
    EXPECT_TRUE(around->has_newer);
    auto around6 = page_rows_around(t.db(), chat, 5, 6, 1 << 22);
    EXPECT_EQ(seqs(*around6), (std::vector<std::int64_t> { 2, 3, 4, 5, 6, 7 }));

    auto empty = page_rows(t.db(), chat, 1, std::nullopt, 5, 100);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rows.empty());
    // With no rows on the page both flags are false, even though rows 1 to 10 lie beyond the
    // bound.
    EXPECT_FALSE(empty->has_older);
    EXPECT_FALSE(empty->has_newer);
}

TEST(Rows, PageBudgetAndCountCap)
{
    TestHub t;
    auto chat = t.make_chat();
    fill(t, chat, 2100);
    // The budget of 2 to the power of 40 is far out of reach, so only the cap of 2000 rows can cut
    // this page.
    auto capped = page_rows(t.db(), chat, std::nullopt, std::nullopt, 5000, 1LL << 40);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->rows.size(), 2000u);
    EXPECT_TRUE(capped->has_older);

    auto big = t.add_row(chat, "user", { { "text", std::string(5000, 'y') } });
    // The newest row alone is far over the budget of 100 and is returned all the same; otherwise a
    // client could never page past a large row. Nothing is added after it.
    auto page = page_rows(t.db(), chat, std::nullopt, std::nullopt, 10, 100);
    ASSERT_TRUE(page);
    EXPECT_EQ(seqs(*page), (std::vector<std::int64_t> { big }));
    EXPECT_TRUE(page->has_older);
    // Each small body is {"text":"x"}, 12 characters: two fit in 30, the third overflows.
    auto small = page_rows(t.db(), chat, 100, std::nullopt, 10, 30);
    EXPECT_EQ(seqs(*small), (std::vector<std::int64_t> { 98, 99 }));
    EXPECT_TRUE(small->has_older);
}

TEST(Rows, SeedRowsReachClientsWithoutTheirRows)
{
    TestHub t;
    auto chat = t.make_chat();
    json body = { { "chatId", "src" }, { "upTo", 3 }, { "fork", true }, { "fromTitle", "T" },
        { "rows", json::array({ json { { "big", std::string(1000, 'z') } } }) }, { "extra", 1 } };
    t.add_row(chat, "seed", body);
    // The stored body has more than 1000 characters against a budget of 50, but the first row of a
    // page comes regardless.
    auto page = page_rows(t.db(), chat, std::nullopt, std::nullopt, 10, 50);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows.size(), 1u);
    // Both "rows" and the unknown "extra" are gone: only these four fields are sent.
    EXPECT_EQ(
        page->rows[0].body, (json { { "chatId", "src" }, { "upTo", 3 }, { "fork", true }, { "fromTitle", "T" } }));
    // The cut is made for the page alone; reading the single row still gives the full body.
    auto stored = get_row(t.db(), chat, 1);
    EXPECT_TRUE(stored->body.contains("rows"));
}

// The page as text, with finished bodies sent as stored, is the page's wire form byte for byte:
// a seed cut for clients, a streaming row with its pieces, a body that is no JSON, unicode and
// escapes, each way of paging.
TEST(Rows, PageTextIsThePageWireForm)
{
    TestHub t;
    auto chat = t.make_chat();
    t.add_row(chat, "seed", { { "chatId", "src" }, { "upTo", 3 }, { "rows", json::array({ 1, 2 }) } });
    t.add_row(chat, "user", { { "text", "caf\u00e9 \"q\" \\ \n \u20ac" }, { "n", 1.5 } });
    // Added as a normal row first, then damaged by SQL, since the store's own functions take JSON
    // values.
    auto broken = t.add_row(chat, "assistant", { { "text", "to be broken" } });
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt, conn.prepare("UPDATE rows SET body='{not json' WHERE chat_id=?1 AND seq=?2"));
        stmt.bind(1, chat).bind(2, broken);
        return stmt.run();
    }));
    // A text the parser reads though it is not as we store it: a byte order mark in front.
    auto marked = t.add_row(chat, "assistant", { { "text", "to be marked" } });
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt,
            conn.prepare("UPDATE rows SET body=char(65279) || '{\"text\":\"bom\"}' WHERE chat_id=?1 AND seq=?2"));
        stmt.bind(1, chat).bind(2, marked);
        return stmt.run();
    }));
    fill(t, chat, 5);
    // Longer than a piece of a stored body's read, with characters of several bytes across the
    // pieces' edges.
    std::string long_text;
    // The repeated unit has 7 bytes, in characters of 1, 2, 3 and 1. As 65536 leaves 2 when
    // divided by 7, edges that far apart fall at different places in the unit.
    while (long_text.size() < 3 * 65536 + 17)
        long_text += "l\u00e9\u20ac ";
    t.add_row(chat, "assistant", { { "text", long_text } });
    fill(t, chat, 2);
    auto open = t.add_row(chat, "assistant", { { "reasoning", "" }, { "text", "Hel" } }, "streaming");
    // The piece is stored apart from the row's body and joined on reading: "Hel" and "lo" give the
    // "Hello" checked at the end.
    ASSERT_TRUE(store_streaming_piece(t.db(), chat, open, R"({"text":"lo"})"));
    // An unset field means no such bound; a set "around" selects page_rows_around instead of
    // page_rows.
    struct Way {
        std::optional<std::int64_t> before, after, around;
        std::int64_t count, budget;
    };
    // By number the rows are 1 the seed, 2 the escapes, 3 the broken one, 4 the marked one, 5 to 9
    // small, 10 the long one, 11 and 12 small, 13 streaming. Budgets of 2000 make a page stop at
    // row 10 from either side: after 5 it ends with 9, before 12 it holds only 11.
    for (const Way& way : { Way { {}, {}, {}, 50, 1 << 20 }, Way { 6, {}, {}, 3, 1 << 20 },
             Way { {}, 1, {}, 4, 1 << 20 }, Way { {}, {}, 4, 4, 1 << 20 }, Way { {}, {}, {}, 50, 40 },
             Way { {}, {}, {}, 50, 2000 }, Way { {}, 5, {}, 50, 2000 }, Way { 12, {}, {}, 50, 2000 },
             Way { {}, {}, 11, 50, 100 }, Way { {}, {}, 11, 50, 8000 }, Way { {}, {}, 12, 2, 1 } }) {
        auto rows = way.around ? page_rows_around(t.db(), chat, *way.around, way.count, way.budget)
                               : page_rows(t.db(), chat, way.before, way.after, way.count, way.budget);
        ASSERT_TRUE(rows);
        auto text = page_rows_text(t.db(), chat, way.before, way.after, way.around, way.count, way.budget);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, dump_json(row_page_to_json(*rows)));
    }
    // This page starts at row 1, so index 2 is the broken row 3 and index 3 the marked row 4.
    auto all = page_rows(t.db(), chat, std::nullopt, std::nullopt, 50, 1 << 20);
    EXPECT_TRUE(all->rows[2].body.is_null());
    EXPECT_EQ(all->rows[3].body["text"], "bom");
    EXPECT_EQ(all->rows.back().body["text"], "Hello");
}

// The budget counts a body's characters as SQLite's length() does, however the page is read: a
// page takes rows while their lengths add up to no more than the budget.
TEST(Rows, PageBudgetCountsCharactersAsLengthDoes)
{
    TestHub t;
    auto chat = t.make_chat();
    // Characters of two, three and four bytes in UTF-8, so a count of bytes would give other page
    // sizes than a count of characters.
    for (const char* text : { "caf\u00e9", "\u20ac\u20ac\u20ac plain", "\U0001F600 \u00e9t\u00e9", "ascii only here" })
        t.add_row(chat, "user", json::parse(std::string(R"({"text":")") + text + "\"}"));
    std::vector<std::int64_t> lengths;
    ASSERT_TRUE(with_reader(t.db(), [&](DbConn& conn) -> Result<void> {
        // Newest first, the order in which a page without bounds uses up its budget.
        TRY_ASSIGN(Statement stmt, conn.prepare("SELECT length(body) FROM rows WHERE chat_id=?1 ORDER BY seq DESC"));
        stmt.bind(1, chat);
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return {};
            lengths.push_back(stmt.int64(0));
        }
    }));
    ASSERT_EQ(lengths.size(), 4u);
    // The lengths are 26, 16, 20 and 15, so the budget runs from 26 to 63. One row is expected up
    // to 41, two from 42 to 61, and three from 62, which covers both sides of each step.
    for (std::int64_t budget = lengths[0]; budget <= lengths[0] + lengths[1] + lengths[2] + 1; ++budget) {
        // Starts at 1 because the newest row is taken whatever its length.
        std::size_t expected = 1;
        for (std::int64_t total = lengths[0]; expected < lengths.size() && total + lengths[expected] <= budget;)
            total += lengths[expected++];
        auto page = page_rows(t.db(), chat, std::nullopt, std::nullopt, 10, budget);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->rows.size(), expected) << budget;
        auto text = page_rows_text(t.db(), chat, std::nullopt, std::nullopt, std::nullopt, 10, budget);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, dump_json(row_page_to_json(*page))) << budget;
    }
}

TEST(Rows, ConcurrentAppendsGetUniqueIncreasingNumbers)
{
    TestHub t;
    auto chat = t.make_chat();
    std::vector<std::thread> threads;
    // Each thread appends only to its own list, so the lists need no lock; they are read after the
    // joins.
    std::vector<std::vector<std::int64_t>> got(6);
    for (int k = 0; k < 6; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 40; ++i) {
                auto row = append_row(t.db(), chat, "user", "done", { { "text", "w" } });
                ASSERT_TRUE(row) << row.error().message;
                got[k].push_back(row->seq);
                // Reading between the appends makes readers run alongside the other threads'
                // writers; neither may fail.
                auto page = page_rows(t.db(), chat, std::nullopt, std::nullopt, 5, 1 << 20);
                ASSERT_TRUE(page) << page.error().message;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::int64_t> all;
    for (auto& v : got) {
        // A single thread must see its own numbers rise; that none is given twice is shown by the
        // size of the set below.
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    // 6 threads with 40 rows each. 240 distinct numbers with 1 as the lowest and 240 as the
    // highest leave no gap.
    EXPECT_EQ(all.size(), 240u);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 240);
}
