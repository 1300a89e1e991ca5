#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/checkpointer.hpp"
#include "store/count_of.hpp"
#include "store/db.hpp"
#include "store/kill_appends.hpp"
#include "store/long_reads.hpp"
#include "store/rows.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using vindo::test::count_of;
using vindo::test::TempHome;

namespace {

std::shared_ptr<Db> open_in(const TempHome& home)
{
    auto db = open_database((home / "hub.db").string());
    EXPECT_TRUE(db) << db.error().message;
    return *db;
}

// Holds reader connections on other threads until released.
struct Holder {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int held = 0;
    std::vector<std::thread> threads;
    std::vector<DbConn*> conns;

    // With `long_read`, through with_long_reader.
    void hold(Db& db, bool long_read = false)
    {
        threads.emplace_back([this, &db, long_read] {
            auto held_here = [&](DbConn& c) -> Result<int> {
                std::unique_lock lock(m);
                conns.push_back(&c);
                ++held;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
                return 1;
            };
            auto r = long_read ? with_long_reader(db, held_here) : with_reader(db, held_here);
            EXPECT_TRUE(r);
        });
    }
    void wait_held(int n)
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held >= n; });
    }
    ~Holder()
    {
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        for (auto& t : threads)
            t.join();
    }
};

bool wait_for_queued(Db& db, std::size_t n)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queued_writes(db) < n) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

// A cached statement goes back to its text's place when it dies and is handed out again; a second
// one of the same text, taken while the first is out, works on its own and is dropped when the
// place is already filled again.
TEST(Db, CachedStatementsAreReusedAndNestedOnesStandAlone)
{
    TempHome home;
    auto db = open_in(home);
    auto r = with_writer(*db, [](DbConn& c) -> Result<void> {
        const std::string sql = "SELECT ?1 + 1";
        sqlite3_stmt* kept = nullptr;
        {
            TRY_ASSIGN(Statement outer, c.cached(sql));
            TRY_ASSIGN(Statement inner, c.cached(std::string_view(sql)));
            EXPECT_NE(inner.raw(), outer.raw());
            kept = inner.raw();
            inner.bind(1, 41);
            outer.bind(1, 1);
            TRY(inner.step_row());
            TRY(outer.step_row());
            EXPECT_EQ(inner.int64(0), 42);
            EXPECT_EQ(outer.int64(0), 2);
        } // inner goes back first; outer, finding the place taken, is finalized
        TRY_ASSIGN(Statement again, c.cached(sql));
        EXPECT_EQ(again.raw(), kept);
        // Bindings were cleared when it went back.
        TRY(again.step_row());
        EXPECT_TRUE(again.is_null(0));
        Statement moved = std::move(again);
        TRY_ASSIGN(Statement next, c.cached(sql));
        EXPECT_NE(next.raw(), moved.raw()) << "the moved statement is still out";
        return {};
    });
    ASSERT_TRUE(r) << r.error().message;
}

// A long text bound for the full-text index is read by its tokenizer as C text: bound with its
// length alone, SQLite copied it whole to add the terminator, one more copy of a long reply's
// text while it was indexed. A text holding a NUL keeps its whole length all the same.
TEST(Db, TextBoundTerminatedIsReadInPlace)
{
    auto conn = DbConn::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn) << conn.error().message;
    // in_place(x): 1 when reading x as C text gives the very bytes that were bound.
    auto in_place = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
        const auto* bound = static_cast<const std::string*>(sqlite3_user_data(ctx));
        sqlite3_result_int(ctx, reinterpret_cast<const char*>(sqlite3_value_text(argv[0])) == bound->data());
    };
    const std::string text(3u << 20, 'a');
    ASSERT_EQ(sqlite3_create_function((*conn)->raw(), "in_place", 1, SQLITE_UTF8, const_cast<std::string*>(&text),
                  in_place, nullptr, nullptr),
        SQLITE_OK);
    auto read = [&](bool terminated) {
        auto stmt = (*conn)->prepare("SELECT in_place(?1), length(CAST(?1 AS BLOB))");
        EXPECT_TRUE(stmt);
        if (terminated)
            stmt->bind_unowned_terminated(1, text);
        else
            stmt->bind_unowned(1, text);
        EXPECT_TRUE(*stmt->step());
        return std::make_pair(stmt->int64(0), stmt->int64(1));
    };
    EXPECT_EQ(read(true), std::make_pair(std::int64_t { 1 }, static_cast<std::int64_t>(text.size())));
    // What the plain binding does: the reader gets a copy.
    EXPECT_EQ(read(false).first, 0);

    const std::string with_nul = std::string("before") + '\0' + "after";
    auto stmt = (*conn)->prepare("SELECT length(CAST(?1 AS BLOB)), ?1");
    ASSERT_TRUE(stmt);
    stmt->bind_unowned_terminated(1, with_nul);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->int64(0), static_cast<std::int64_t>(with_nul.size()));
    EXPECT_EQ(stmt->text(1), with_nul);
}

TEST(Db, BusyReaderIsSkippedForAFreeOne)
{
    TempHome home;
    auto db = open_in(home);
    Holder holder;
    holder.hold(*db);
    holder.wait_held(1);
    for (int i = 0; i < 8; ++i) {
        auto r = with_reader(*db, [&](DbConn& c) -> Result<bool> { return &c != holder.conns[0]; });
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
    }
}

TEST(Db, PoisonedReaderIsSkippedAndFallingBackOntoItFails)
{
    TempHome home;
    auto db = open_in(home);
    // Reader 2 ends abnormally while held (the two before it busy, so the read lands there).
    {
        Holder two;
        two.hold(*db);
        two.hold(*db);
        two.wait_held(2);
        EXPECT_THROW((void)with_reader(*db, [](DbConn&) -> Result<int> { throw std::runtime_error("task died"); }),
            std::runtime_error);
    }
    EXPECT_TRUE(db->readers[2].poisoned.load());
    for (int i = 0; i < 8; ++i) {
        auto r = with_reader(*db, [&](DbConn& c) -> Result<bool> { return &c == db->readers[2].conn.get(); });
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    // With the other three busy, the blocking fallback of a read whose first choice is reader 2
    // lands on the poisoned one.
    Holder holder;
    for (int i = 0; i < 3; ++i)
        holder.hold(*db);
    holder.wait_held(3);
    db->next_reader = 2;
    auto r = with_reader(*db, [](DbConn&) -> Result<int> { return 1; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError { "internal", "Storage lock poisoned" }));
}

TEST(Db, FifthReadWaitsForItsFirstChoice)
{
    TempHome home;
    auto db = open_in(home);
    Holder holder;
    for (int i = 0; i < 4; ++i)
        holder.hold(*db);
    holder.wait_held(4);
    db->next_reader = 1;
    auto fifth = std::async(std::launch::async,
        [&] { return with_reader(*db, [&](DbConn& c) -> Result<bool> { return &c == db->readers[1].conn.get(); }); });
    EXPECT_EQ(fifth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    {
        std::lock_guard lock(holder.m);
        holder.release = true;
    }
    holder.cv.notify_all();
    auto r = fifth.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

TEST(Db, LongReadsLeaveAReaderToOtherReads)
{
    TempHome home;
    auto db = open_in(home);
    Holder holder;
    for (int i = 0; i < 3; ++i)
        holder.hold(*db, true);
    holder.wait_held(3);
    auto fourth = std::async(
        std::launch::async, [&] { return with_long_reader(*db, [](DbConn&) -> Result<int> { return 4; }); });
    EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    {
        // A read that may not wait finds the reader the long ones left; a long one is refused.
        NoReaderWait no_wait;
        auto short_read = with_reader(*db, [](DbConn&) -> Result<int> { return 1; });
        EXPECT_TRUE(short_read);
        EXPECT_FALSE(no_wait.refused());
        auto long_read = with_long_reader(*db, [](DbConn&) -> Result<int> { return 1; });
        ASSERT_FALSE(long_read);
        EXPECT_EQ(long_read.error().code, "busy");
        EXPECT_TRUE(no_wait.refused());
    }
    {
        std::lock_guard lock(holder.m);
        holder.release = true;
    }
    holder.cv.notify_all();
    auto r = fourth.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 4);
}

TEST(Db, FailedTransactionLeavesNoTraceAndPoisonedWriterRefuses)
{
    TempHome home;
    auto db = open_in(home);
    auto r = with_transaction(*db, [](DbConn& c) -> Result<void> {
        TRY(c.exec("INSERT INTO settings(key, value) VALUES ('a', '1')"));
        return c.exec("INSERT INTO settings(key, value) VALUES ('a', '2')");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "internal");
    EXPECT_EQ(r.error().message.rfind("Storage failed: UNIQUE constraint failed", 0), 0u);
    auto count = with_reader(*db, [](DbConn& c) -> Result<std::int64_t> {
        TRY_ASSIGN(Statement s, c.prepare("SELECT count(*) FROM settings"));
        TRY(s.step_row());
        return s.int64(0);
    });
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
    auto missing = with_reader(*db, [](DbConn& c) -> Result<std::string> {
        TRY_ASSIGN(Statement s, c.cached("SELECT value FROM settings WHERE key=?1"));
        s.bind(1, "nope");
        TRY(s.step_row());
        return s.text(0);
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (ApiError { "not_found", "Not found" }));

    EXPECT_THROW((void)with_transaction(*db,
                     [](DbConn& c) -> Result<int> {
                         (void)c.exec("INSERT INTO settings(key, value) VALUES ('b', '1')");
                         throw std::runtime_error("died");
                     }),
        std::runtime_error);
    auto w = with_writer(*db, [](DbConn&) -> Result<int> { return 1; });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), (ApiError { "internal", "Storage lock poisoned" }));
    // The half-done change was rolled back.
    auto c2 = with_reader(*db, [](DbConn& c) -> Result<std::int64_t> {
        TRY_ASSIGN(Statement s, c.prepare("SELECT count(*) FROM settings"));
        TRY(s.step_row());
        return s.int64(0);
    });
    EXPECT_EQ(*c2, 0);
}

TEST(Db, AgentPolicySlotIsWriteOnce)
{
    TempHome home;
    auto db = open_in(home);
    EXPECT_FALSE(db->agent_policy());
    EXPECT_TRUE(db->set_agent_policy("(version 1)"));
    EXPECT_FALSE(db->set_agent_policy("other"));
    EXPECT_EQ(db->agent_policy(), "(version 1)");
}

// Writes queued behind a busy writer are committed in one transaction; each failure, whatever its
// kind, undoes only its own write and reaches only its own caller.
TEST(Db, QueuedWritesCommitTogetherAndFailAlone)
{
    TempHome home;
    auto db = open_in(home);
    using Change = std::function<Result<std::int64_t>(DbConn&)>;
    auto insert = [](const std::string& key) {
        return [key](DbConn& c) -> Result<std::int64_t> {
            TRY_ASSIGN(Statement s, c.cached("INSERT INTO settings(key, value) VALUES (?1, 'v')"));
            s.bind(1, key);
            TRY(s.run());
            return c.last_insert_rowid();
        };
    };
    struct Case {
        Change change;
        std::string error; // empty: succeeds
    } cases[] = {
        { insert("a"), "" },
        { [&](DbConn& c) -> Result<std::int64_t> {
             TRY(insert("dup")(c));
             return insert("dup")(c);
         },
            "Storage failed: UNIQUE constraint failed: settings.key" },
        { insert("b"), "" },
        { [&](DbConn& c) -> Result<std::int64_t> {
             TRY(insert("refused")(c));
             return fail("invalid", "refused by the change");
         },
            "refused by the change" },
        // Ending the whole transaction takes the earlier writes' work with it: they run again.
        { [&](DbConn& c) -> Result<std::int64_t> {
             TRY(insert("ended")(c));
             TRY(c.exec("ROLLBACK"));
             return 1;
         },
            "Storage failed: the transaction ended inside a write" },
        { insert("c"), "" },
    };
    std::vector<std::thread> threads;
    std::vector<Result<std::int64_t>> results(std::size(cases), Result<std::int64_t>(0));
    {
        auto held = lease_writer(*db);
        ASSERT_TRUE(held);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            threads.emplace_back([&, i] { results[i] = with_transaction(*db, cases[i].change); });
            // One at a time, so the queue holds them in this order.
            ASSERT_TRUE(wait_for_queued(*db, i + 1));
        }
    }
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].error.empty())
            EXPECT_TRUE(results[i]) << i << ": " << results[i].error().message;
        else
            EXPECT_EQ(results[i] ? "ok" : results[i].error().message, cases[i].error) << i;
    }
    EXPECT_EQ(count_of(*db, "SELECT count(*) FROM settings WHERE key IN ('a','b','c')"), 3);
    EXPECT_EQ(count_of(*db, "SELECT count(*) FROM settings"), 3);
    // The writer is healthy afterwards, and a lone write still runs on its own.
    EXPECT_TRUE(with_transaction(*db, insert("d")));
}

// A write acknowledged by with_transaction is in the file even when the process is killed at
// once: a child appends rows from several threads and reports each seq after append_row returned.
TEST(Db, AcknowledgedAppendsSurviveKill)
{
    TempHome home;
    const std::string path = (home / "hub.db").string();
    {
        auto db = open_in(home);
        ASSERT_TRUE(with_writer(*db, [](DbConn& c) {
            return c.exec("INSERT INTO chats(id, created_at, updated_at, activity_at) VALUES ('c', 0, 0, 0)");
        }));
    }
    // Enough rows that the log has been copied into the file several times before the kill.
    const std::set<std::int64_t> acknowledged = vindo::test::append_until_killed(path, 8, "kept", 2000);
    auto db = open_in(home);
    std::size_t missing = 0;
    for (auto seq : acknowledged)
        missing
            += count_of(*db, "SELECT count(*) FROM rows WHERE chat_id='c' AND seq=" + std::to_string(seq)) == 1 ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged rows";
    EXPECT_GE(
        count_of(*db, "SELECT count(*) FROM rows WHERE chat_id='c'"), static_cast<std::int64_t>(acknowledged.size()));
}

// The log is copied into the file beside the writer. Under a stream of commits that never
// pauses, a copy that cannot catch up is finished once with the writer held, so the log starts
// again from its beginning instead of growing with every row written.
TEST(Db, LogStaysBoundedUnderSteadyCommits)
{
    TempHome home;
    auto db = open_in(home);
    ASSERT_TRUE(with_writer(*db, [](DbConn& c) {
        return c.exec("INSERT INTO chats(id, created_at, updated_at, activity_at) VALUES ('c', 0, 0, 0)");
    }));
    set_checkpoint_frames(*db, 16);
    const std::string text(1500, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 400; ++i)
                ASSERT_TRUE(append_row(*db, "c", "user", "done", json { { "text", text } }));
        });
    for (auto& t : threads)
        t.join();
    // 3,200 rows of 1.5 KB wrote some 20 MB of pages into the log.
    const auto wal = std::filesystem::file_size((home / "hub.db-wal").string());
    EXPECT_LT(wal, 8u << 20) << "the log grew to " << wal << " bytes";
    EXPECT_EQ(count_of(*db, "SELECT count(*) FROM rows WHERE chat_id='c'"), 3200);
}

// A transaction that writes pages into the log before its end (its page cache full), changes some of them again, and is
// rolled back or committed leaves every other connection reading exactly what was committed, before and after the
// database is opened again.
TEST(Db, LogHoldsExactlyWhatWasCommittedThroughSpillsAndRollbacks)
{
    TempHome home;
    auto db = open_in(home);
    ASSERT_TRUE(with_writer(*db, [](DbConn& c) {
        return c.exec("PRAGMA cache_size=8; CREATE TABLE blobs(id INTEGER PRIMARY KEY, n INTEGER, data BLOB)");
    }));
    auto totals = [](DbConn& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
        TRY_ASSIGN(Statement s, c.prepare("SELECT count(*), coalesce(sum(n), 0) FROM blobs"));
        TRY(s.step_row());
        return std::pair { s.int64(0), s.int64(1) };
    };
    std::pair<std::int64_t, std::int64_t> committed { 0, 0 };
    for (int round = 0; round < 9; ++round) {
        const bool keep = round % 3 != 1;
        auto seen = with_writer(*db, [&](DbConn& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
            TRY_ASSIGN(Transaction tx, Transaction::begin(c));
            for (int i = 0; i < 200; ++i) {
                TRY_ASSIGN(Statement s, c.cached("INSERT INTO blobs(n, data) VALUES (?1, zeroblob(3000))"));
                s.bind(1, i);
                TRY(s.run());
            }
            TRY(c.exec("UPDATE blobs SET n = n + 1 WHERE id % 7 = 0"));
            TRY_ASSIGN(auto now, totals(c));
            if (keep)
                TRY(tx.commit());
            return now;
        });
        ASSERT_TRUE(seen) << seen.error().message;
        if (keep)
            committed = *seen;
        EXPECT_EQ(count_of(*db, "SELECT count(*) FROM blobs"), committed.first) << round;
        EXPECT_EQ(count_of(*db, "SELECT coalesce(sum(n), 0) FROM blobs"), committed.second) << round;
    }
    db.reset();
    db = open_in(home);
    EXPECT_EQ(count_of(*db, "SELECT count(*) FROM blobs"), committed.first);
    EXPECT_EQ(count_of(*db, "SELECT coalesce(sum(n), 0) FROM blobs"), committed.second);
    auto check = with_reader(*db, [](DbConn& c) -> Result<std::string> {
        TRY_ASSIGN(Statement s, c.prepare("PRAGMA integrity_check"));
        TRY(s.step_row());
        return s.text(0);
    });
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, "ok");
}

// The process may end right after a commit returns (an orderly stop ends it without closing the
// database; a crash). A commit that changed pages it had already spilled into the log gives
// their frames new checksums after its last frame: those are in the file when the commit
// returns, so the log read back at the next open ends in that commit, and the pages already
// copied from it into the database agree with the log.
TEST(Db, ACommitThatChangedItsSpilledPagesIsWholeInTheFilesWhenItReturns)
{
    TempHome home;
    TempHome copy;
    auto db = open_in(home);
    ASSERT_TRUE(with_writer(*db, [](DbConn& c) {
        return c.exec("PRAGMA cache_size=8; CREATE TABLE blobs(id INTEGER PRIMARY KEY, n INTEGER, data BLOB)");
    }));
    auto committed = with_writer(*db, [&](DbConn& c) -> Result<std::int64_t> {
        TRY_ASSIGN(Transaction tx, Transaction::begin(c));
        for (int i = 0; i < 300; ++i) {
            TRY_ASSIGN(Statement s, c.cached("INSERT INTO blobs(n, data) VALUES (?1, randomblob(3000))"));
            s.bind(1, i);
            TRY(s.run());
        }
        TRY(c.exec("UPDATE blobs SET n = n + 1 WHERE id % 7 = 0"));
        std::int64_t sum = 0;
        {
            TRY_ASSIGN(Statement s, c.prepare("SELECT sum(n) FROM blobs"));
            TRY(s.step_row());
            sum = s.int64(0);
        }
        TRY(tx.commit());
        return sum;
    });
    ASSERT_TRUE(committed) << committed.error().message;
    // What the commit wrote, copied into the database as the checkpointer does after it.
    ASSERT_TRUE(with_reader(*db, [](DbConn& c) -> Result<void> {
        if (sqlite3_wal_checkpoint_v2(c.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK)
            return fail("internal", sqlite3_errmsg(c.raw()));
        return {};
    }));
    // The files as the process leaves them when it ends now.
    for (const char* name : { "hub.db", "hub.db-wal" })
        std::filesystem::copy_file(home / name, copy / name);
    auto reopened = open_in(copy);
    EXPECT_EQ(count_of(*reopened, "SELECT count(*) FROM blobs"), 300);
    EXPECT_EQ(count_of(*reopened, "SELECT coalesce(sum(n), 0) FROM blobs"), *committed);
    auto check = with_reader(*reopened, [](DbConn& c) -> Result<std::string> {
        TRY_ASSIGN(Statement s, c.prepare("PRAGMA integrity_check"));
        TRY(s.step_row());
        return s.text(0);
    });
    ASSERT_TRUE(check) << check.error().message;
    EXPECT_EQ(*check, "ok");
}
