#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "store/count_of.hpp"
#include "store/db.hpp"
#include "store/kill_appends.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "store/text_indexer.hpp"
#include "support/temp_home.hpp"
#include "support/test_hub.hpp"
#include "util/json.hpp"

using namespace vindo;
using vindo::test::count_of;
using vindo::test::TempHome;
using vindo::test::TestHub;

namespace {

std::size_t hits_in(Db& db, const std::string& chat, const std::string& text)
{
    auto hits = search_chat_rows(db, chat, text, 2000);
    EXPECT_TRUE(hits) << hits.error().message;
    return hits ? hits->size() : 0;
}

// The full-text index agrees with row_texts entry for entry.
void expect_index_matches_texts(Db& db)
{
    auto checked = with_writer(db,
        [](DbConn& conn) { return conn.exec("INSERT INTO rows_fts(rows_fts, rank) VALUES ('integrity-check', 1)"); });
    EXPECT_TRUE(checked) << checked.error().message;
}

} // namespace

// A commit leaves only a marker; a search finds the row by its text without indexing it, so it
// never waits for the writer.
TEST(TextIndexer, ARowNotYetIndexedIsFoundBySearch)
{
    TestHub t;
    auto chat = t.make_chat();
    auto other = t.make_chat();
    auto seq = t.add_row(chat, "user", { { "text", "platypus sighting" } });
    t.add_row(other, "user", { { "text", "platypus elsewhere" } });
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 2);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts"), 0);

    auto hits = search_chat_rows(t.db(), chat, "platyp", 10);
    ASSERT_TRUE(hits) << hits.error().message;
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].seq, seq);
    EXPECT_EQ((*hits)[0].snippet, "\x01platypus\x02 sighting");
    auto all = search_rows(t.db(), "platypus", 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 2);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts"), 0);
}

// Rows changed or removed before and after their indexing end with the text they hold last.
TEST(TextIndexer, EditsAndRemovalsLeaveTheIndexRight)
{
    TestHub t;
    auto chat = t.make_chat();
    Db& db = t.db();
    auto edited_pending = t.add_row(chat, "user", { { "text", "alpha" } });
    ASSERT_TRUE(update_row(db, chat, edited_pending, "done", { { "text", "beta" } }));
    auto removed_pending = t.add_row(chat, "assistant", { { "text", "delta" } });
    ASSERT_TRUE(delete_row(db, chat, removed_pending));
    auto removed_indexed = t.add_row(chat, "assistant", { { "text", "gamma" } });
    auto edited_indexed = t.add_row(chat, "tool", { { "output", "epsilon" } });
    auto blanked_indexed = t.add_row(chat, "notice", { { "text", "eta" } });
    auto streaming = t.add_row(chat, "assistant", { { "text", "theta" } }, "streaming");
    ASSERT_TRUE(index_pending_texts(db));
    EXPECT_EQ(hits_in(db, chat, "gamma"), 1u);
    ASSERT_TRUE(delete_row(db, chat, removed_indexed));
    ASSERT_TRUE(update_row(db, chat, edited_indexed, "done", { { "output", "zeta" } }));
    ASSERT_TRUE(update_row(db, chat, blanked_indexed, "done", { { "text", " " } }));
    ASSERT_TRUE(update_row(db, chat, streaming, "streaming", { { "text", "theta iota" } }));

    struct Case {
        const char* word;
        std::size_t hits;
    } cases[] = { { "alpha", 0 }, { "beta", 1 }, { "delta", 0 }, { "gamma", 0 }, { "epsilon", 0 }, { "zeta", 1 },
        { "eta", 0 }, { "theta", 0 } };
    for (const auto& c : cases)
        EXPECT_EQ(hits_in(db, chat, c.word), c.hits) << c.word;
    ASSERT_TRUE(update_row(db, chat, streaming, "done", { { "text", "theta iota" } }));
    EXPECT_EQ(hits_in(db, chat, "iota"), 1u);
    // The searches matched the changes beside the index; indexing them gives the same.
    ASSERT_TRUE(index_pending_texts(db));
    for (const auto& c : cases)
        EXPECT_EQ(hits_in(db, chat, c.word), std::string(c.word) == "theta" ? 1u : c.hits) << c.word;
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM row_texts"), 3);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM row_texts_pending"), 0);
    expect_index_matches_texts(db);
}

// A batch that ends inside a chat's rows clears the markers it indexed and no others, in the hub
// and in one chat, with a removed row's marker among them.
// A backlog too large to match beside the index (an import not yet indexed) is indexed first;
// a small one is left to the indexer.
TEST(TextIndexer, ASearchIndexesOnlyALargeBacklogFirst)
{
    TestHub t;
    auto chat = t.make_chat();
    auto small = t.make_chat();
    ASSERT_TRUE(with_transaction(t.db(), [&](DbConn& tx) -> Result<void> {
        for (int i = 0; i < 1200; ++i)
            TRY(insert_row(
                tx, chat, "user", "done", { { "text", i == 1100 ? "a wombat" : "row " + std::to_string(i) } }));
        return {};
    }));
    t.add_row(small, "user", { { "text", "a wombat too" } });
    EXPECT_EQ(hits_in(t.db(), small, "wombat"), 1u);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 1201);
    EXPECT_EQ(hits_in(t.db(), chat, "wombat"), 1u);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 1);
    auto all = search_rows(t.db(), "wombat", 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
}

TEST(TextIndexer, ABatchCutShortLeavesTheRestMarked)
{
    TestHub t;
    auto a = t.make_chat();
    auto b = t.make_chat();
    std::vector<std::int64_t> seqs;
    for (int i = 0; i < 4; ++i) {
        seqs.push_back(t.add_row(a, "user", { { "text", "apple " + std::to_string(i) } }));
        t.add_row(b, "user", { { "text", "berry " + std::to_string(i) } });
    }
    ASSERT_EQ(seqs.front(), 1);
    ASSERT_TRUE(delete_row(t.db(), a, seqs[1]));
    const std::string first = std::min(a, b), second = std::max(a, b);
    auto index = [&](const std::string* chat, std::size_t max) {
        auto n = with_transaction(t.db(), [&](DbConn& tx) { return index_pending_texts_in(tx, chat, max); });
        EXPECT_TRUE(n) << n.error().message;
        return n ? *n : 0;
    };
    EXPECT_EQ(index(nullptr, 6), 6u);
    // The first chat whole, the second up to its seq 2.
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending WHERE chat_id='" + first + "'"), 0);
    EXPECT_EQ(count_of(t.db(), "SELECT min(seq) FROM row_texts_pending WHERE chat_id='" + second + "'"), 3);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 2);

    EXPECT_EQ(index(&second, 1), 1u);
    EXPECT_EQ(count_of(t.db(), "SELECT group_concat(seq) FROM row_texts_pending"), 4);
    EXPECT_EQ(index(&second, 10), 1u);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 0);
    EXPECT_EQ(hits_in(t.db(), a, "apple"), 3u);
    EXPECT_EQ(hits_in(t.db(), b, "berry"), 4u);
    expect_index_matches_texts(t.db());
}

// A batch ends before the body that would take the bytes it reads past its bound, so a long row
// is a batch of its own; rows at, just under and just over the bound, and a long reply whose body
// is mostly its calls, are indexed with the text of their parsed bodies.
TEST(TextIndexer, ABatchIsBoundedByTheBytesOfItsBodies)
{
    TestHub t;
    auto chat = t.make_chat();
    auto user = [&](std::size_t size, const std::string& word) {
        json body = { { "text", word + " " } };
        const std::size_t bare = dump_json(body).size();
        body["text"] = word + " " + std::string(size - bare, 'z');
        return t.add_row(chat, "user", body);
    };
    constexpr std::size_t kBound = 4000;
    std::string calls;
    while (calls.size() < 300000)
        calls += "send_message {\"target\":\"helper\"} ";
    std::vector<std::int64_t> seqs = {
        user(1000, "first"),
        user(kBound - 1000, "second"), // exactly the bound together
        user(kBound + 1, "over"), // just over the bound: alone
        user(kBound - 19, "under"),
        user(20, "x"), // with the one before, one byte over the bound: the next batch
        user(30, "removed"),
        t.add_row(chat, "assistant",
            { { "text", "the reply" }, { "calls", json::array({ { { "arguments", calls } } }) },
                { "items", json::array({ { { "arguments", calls } } }) } }),
        user(30, "last"),
    };
    ASSERT_TRUE(delete_row(t.db(), chat, seqs[5]));
    auto index = [&] {
        auto n = with_transaction(t.db(), [&](DbConn& tx) { return index_pending_texts_in(tx, nullptr, 100, kBound); });
        EXPECT_TRUE(n) << n.error().message;
        return n ? *n : 0;
    };
    EXPECT_EQ(index(), 2u);
    EXPECT_EQ(index(), 1u);
    EXPECT_EQ(index(), 1u);
    // The removed row reads no body; the long reply stops the batch after it.
    EXPECT_EQ(index(), 2u);
    EXPECT_EQ(index(), 1u);
    EXPECT_EQ(index(), 1u);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 0);
    auto texts = with_reader(t.db(), [&](DbConn& conn) -> Result<std::size_t> {
        TRY_ASSIGN(Statement stmt,
            conn.prepare("SELECT r.kind, r.body, t.text FROM rows r LEFT JOIN row_texts t "
                         "ON t.chat_id = r.chat_id AND t.seq = r.seq WHERE r.chat_id=?1 ORDER BY r.seq"));
        stmt.bind(1, chat);
        std::size_t rows = 0;
        for (;; ++rows) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return rows;
            auto body = parse_json(stmt.text(1));
            EXPECT_TRUE(body);
            EXPECT_EQ(stmt.is_null(2) ? std::string() : stmt.text(2), row_search_text(stmt.text(0), *body)) << rows;
        }
    });
    ASSERT_TRUE(texts) << texts.error().message;
    EXPECT_EQ(*texts, seqs.size() - 1);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts"), 7);
    EXPECT_EQ(hits_in(t.db(), chat, "reply"), 1u);
    EXPECT_EQ(hits_in(t.db(), chat, "send_message"), 0u);
    expect_index_matches_texts(t.db());
}

// A batch whose texts are too long to write in one statement is written in parts: every row of
// it, on either side of a part's end, is found once, and the index agrees with the texts.
TEST(TextIndexer, ALongBatchIsWrittenInParts)
{
    TestHub t;
    auto chat = t.make_chat();
    constexpr int kRows = 80; // 80 outputs of 64 KiB: more than one part
    for (int i = 0; i < kRows; ++i) {
        std::string output = "mark" + std::to_string(i) + "x ";
        while (output.size() < 65536)
            output += "filler ";
        t.add_row(chat, "tool", { { "output", output } });
    }
    auto removed = t.add_row(chat, "user", { { "text", "gone" } });
    ASSERT_TRUE(delete_row(t.db(), chat, removed));
    auto n = index_pending_texts(t.db());
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, static_cast<std::size_t>(kRows + 1));
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts"), kRows);
    for (int i : { 0, 1, kRows / 2, kRows - 1 })
        EXPECT_EQ(hits_in(t.db(), chat, "mark" + std::to_string(i) + "x"), 1u) << i;
    EXPECT_EQ(hits_in(t.db(), chat, "gone"), 0u);
    expect_index_matches_texts(t.db());
}

// A stop inside a batch ends it at the next row: rows whose texts are only staged keep their
// markers (nothing is half indexed), a row already written loses its marker, and a later batch
// indexes the rest.
TEST(TextIndexer, AStopInsideABatchKeepsTheMarkersOfWhatItDidNotWrite)
{
    struct Case {
        const char* name;
        std::size_t first_bytes; // of the first row's text
        std::size_t cleared;
    };
    // Short rows are staged together and written at the batch's end; a first row past the staged
    // chunk (4 MiB) is written before the next row is looked at.
    const Case cases[] = { { "staged rows", 0, 0 }, { "a row already written", 4u << 20, 1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub t;
        auto chat = t.make_chat();
        std::string first = "opening";
        first.reserve(c.first_bytes + 8);
        while (first.size() < c.first_bytes)
            first += " ab";
        t.add_row(chat, "user", { { "text", first } });
        for (int i = 0; i < 4; ++i)
            t.add_row(chat, "assistant", { { "text", "mark" + std::to_string(i) + "x" } });
        int asked = 0;
        auto n = with_transaction(t.db(), [&](DbConn& tx) {
            return index_pending_texts_in(tx, nullptr, 100, kIndexBatchBytes, nullptr, [&] { return ++asked > 0; });
        });
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(*n, c.cleared);
        EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 5 - static_cast<int>(c.cleared));
        EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts"), static_cast<int>(c.cleared));
        expect_index_matches_texts(t.db());

        ASSERT_TRUE(index_pending_texts(t.db()));
        EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 0);
        EXPECT_EQ(hits_in(t.db(), chat, "opening"), 1u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(hits_in(t.db(), chat, "mark" + std::to_string(i) + "x"), 1u) << i;
        expect_index_matches_texts(t.db());
    }
}

// The background indexer catches up without any search, and a stop that asks for it indexes the
// last rows.
TEST(TextIndexer, BackgroundIndexerIndexesSoonAndOnAStopThatAsks)
{
    TestHub t;
    auto chat = t.make_chat();
    TextIndexer indexer;
    start_text_indexer(t.hub().db, indexer);
    t.add_row(chat, "user", { { "text", "soon indexed" } });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count_of(t.db(), "SELECT count(*) FROM row_texts") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM rows_fts WHERE rows_fts MATCH 'soon'"), 1);

    for (int i = 0; i < 50; ++i)
        t.add_row(chat, "assistant", { { "text", "last words" } });
    stop_text_indexer(indexer, true);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 0);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM rows_fts WHERE rows_fts MATCH 'last'"), 50);
}

// A stop does not wait for a backlog of many batches: the batch under way ends it, the rest stays
// marked (and found by search), and the next start's indexer indexes it.
TEST(TextIndexer, AStopLeavesALongBacklogToTheNextStart)
{
    TestHub t;
    auto chat = t.make_chat();
    constexpr int kRows = 12000; // more than two batches
    auto added = with_transaction(t.db(), [&](DbConn& tx) -> Result<void> {
        for (int i = 0; i < kRows; ++i)
            TRY(insert_row(tx, chat, "user", "done", json { { "text", "backlog row" + std::to_string(i) } }));
        return {};
    });
    ASSERT_TRUE(added) << added.error().message;
    {
        TextIndexer indexer;
        start_text_indexer(t.hub().db, indexer);
        stop_text_indexer(indexer);
    }
    EXPECT_GT(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 0);
    EXPECT_EQ(hits_in(t.db(), chat, "backlog row11999"), 1u);

    TextIndexer next;
    start_text_indexer(t.hub().db, next);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (
        count_of(t.db(), "SELECT count(*) FROM row_texts_pending") > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_text_indexer(next);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts_pending"), 0);
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM row_texts"), kRows);
    expect_index_matches_texts(t.db());
}

// A database that refuses the indexer's writes (it is full) is tried again, and the failure
// logged, ever less often; once it takes writes again every marked row is indexed.
TEST(TextIndexer, WritesTheDatabaseRefusesAreTriedAgainLessAndLessOften)
{
    TestHub t;
    auto chat = t.make_chat();
    for (int i = 0; i < 20; ++i)
        t.add_row(chat, "user", { { "text", "full pages " + std::string(3000, 'w') + std::to_string(i) } });
    auto limit_pages = [&](std::int64_t pages) {
        auto set = with_writer(
            t.db(), [&](DbConn& conn) { return conn.exec("PRAGMA max_page_count=" + std::to_string(pages)); });
        ASSERT_TRUE(set) << set.error().message;
    };
    // The file may not grow: SQLite answers as it does on a full disk.
    limit_pages(count_of(t.db(), "PRAGMA page_count"));

    testing::internal::CaptureStderr();
    TextIndexer indexer;
    indexer.delay = std::chrono::milliseconds(20);
    indexer.longest_wait = std::chrono::milliseconds(320);
    start_text_indexer(t.hub().db, indexer);
    // At a steady 20 ms this window would see about 75 failures; doubling waits, about 8.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    limit_pages(1073741823);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (
        count_of(t.db(), "SELECT count(*) FROM row_texts_pending") > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_text_indexer(indexer);
    const std::string log = testing::internal::GetCapturedStderr();

    std::size_t failures = 0;
    for (auto at = log.find("database or disk is full"); at != std::string::npos;
         at = log.find("database or disk is full", at + 1))
        ++failures;
    EXPECT_GE(failures, 2u) << log;
    EXPECT_LE(failures, 10u) << log;
    EXPECT_NE(log.find("search index: indexing works again"), std::string::npos) << log;
    EXPECT_EQ(count_of(t.db(), "SELECT count(*) FROM rows_fts WHERE rows_fts MATCH 'full'"), 20);
}

// A process killed between its commits and their indexing loses no acknowledged row, and the
// indexer's first pass at the next start gives every one of them its text.
TEST(TextIndexer, RowsCommittedBeforeAKillAreIndexedAtTheNextStart)
{
    TempHome home;
    const std::string path = (home / "hub.db").string();
    {
        auto db = open_database(path);
        ASSERT_TRUE(db) << db.error().message;
        ASSERT_TRUE(with_writer(**db, [](DbConn& c) {
            return c.exec("INSERT INTO chats(id, created_at, updated_at, activity_at) VALUES ('c', 0, 0, 0)");
        }));
    }
    const std::set<std::int64_t> acknowledged = vindo::test::append_until_killed(path, 4, "survivor", 300);

    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    const std::int64_t rows = count_of(**db, "SELECT count(*) FROM rows WHERE chat_id='c'");
    EXPECT_GE(rows, static_cast<std::int64_t>(acknowledged.size()));
    EXPECT_EQ(count_of(**db, "SELECT count(*) FROM row_texts_pending"), rows);
    {
        TextIndexer indexer;
        start_text_indexer(*db, indexer);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (
            count_of(**db, "SELECT count(*) FROM row_texts_pending") > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(count_of(**db, "SELECT count(*) FROM row_texts_pending"), 0);
    EXPECT_EQ(count_of(**db, "SELECT count(*) FROM rows_fts WHERE rows_fts MATCH 'survivor'"), rows);
    std::size_t missing = 0;
    for (auto seq : acknowledged)
        missing
            += count_of(**db, "SELECT count(*) FROM row_texts WHERE chat_id='c' AND seq=" + std::to_string(seq)) == 1
            ? 0
            : 1;
    EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged rows";
}
