// hub.db under a failing disk: writes and syncs refused with a full disk or an I/O error, another
// program writing between the hub's commits, and the process ending at any write or sync. Driven
// through the store's own open path and write queue; the database must stay whole and keep every
// commit a caller was told of.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/checkpointer.hpp"
#include "store/db.hpp"
#include "store/fault_vfs.hpp"
#include "store/rows.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

using namespace vindo;
using vindo::test::FaultPlan;
using vindo::test::FileOp;
using vindo::test::TempHome;
using vindo::test::watch_files;

namespace {

constexpr int kBlobs = 60;

// Ends the watch whatever the test's outcome.
struct Watching {
    ~Watching() { watch_files({}); }
};

// A connection of its own to the database at `path` (as another program has), through the
// system's file layer below the fault layer: what it reads is what the files hold.
struct Other {
    explicit Other(const std::filesystem::path& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
        sqlite3_busy_timeout(db, 10000);
    }
    ~Other() { sqlite3_close_v2(db); }
    Other(const Other&) = delete;
    Other& operator=(const Other&) = delete;

    // The first column of the first row, as text ("" and a failure noted when the query fails).
    std::string one(const std::string& sql)
    {
        sqlite3_stmt* st = nullptr;
        std::string out;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            if (auto* text = sqlite3_column_text(st, 0))
                out = reinterpret_cast<const char*>(text);
        } else if (rc != SQLITE_DONE) {
            failure = sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
        return out;
    }
    std::set<std::int64_t> seqs()
    {
        std::set<std::int64_t> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT seq FROM rows WHERE chat_id='c'", -1, &st, nullptr) != SQLITE_OK) {
            failure = sqlite3_errmsg(db);
            return out;
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            out.insert(sqlite3_column_int64(st, 0));
        if (rc != SQLITE_DONE)
            failure = sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return out;
    }

    sqlite3* db = nullptr;
    std::string failure;
};

// A database with a chat "c" and kBlobs rows of 3,000 bytes, its writer's page cache small enough
// that a write to every blob goes into the log before its commit.
std::shared_ptr<Db> open_small_cache(const TempHome& home)
{
    auto db = open_database((home / "hub.db").string());
    EXPECT_TRUE(db) << db.error().message;
    if (!db)
        return nullptr;
    auto made = with_writer(**db, [](DbConn& c) {
        return c.exec("PRAGMA cache_size=10;"
                      "INSERT INTO chats(id, created_at, updated_at, activity_at) VALUES ('c', 0, 0, 0);"
                      "CREATE TABLE blobs(id INTEGER PRIMARY KEY, n INTEGER, data BLOB);"
                      "CREATE TABLE others(id INTEGER PRIMARY KEY, n INTEGER);"
                      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 60) "
                      "INSERT INTO blobs(n, data) SELECT 0, randomblob(3000) FROM k;");
    });
    EXPECT_TRUE(made) << made.error().message;
    return *db;
}

// Every blob rewritten in one transaction, marked `n`: more pages than the writer's cache holds.
Result<void> rewrite_blobs(Db& db, int n)
{
    return with_transaction(db, [n](DbConn& c) -> Result<void> {
        TRY_ASSIGN(Statement st, c.cached("UPDATE blobs SET n=?1, data=randomblob(3000)"));
        st.bind(1, n);
        return st.run();
    });
}

Result<Row> append(Db& db, const std::string& text)
{
    return append_row(db, "c", "user", "done", json { { "text", text } });
}

void wait_until_queued(Db& db, std::size_t n)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queued_writes(db) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queued_writes(db), n);
}

struct BatchResult {
    std::optional<Result<Row>> before;
    std::optional<Result<void>> blobs;
    std::optional<Result<Row>> after;
};

// A small append, the rewrite of every blob and another small append, queued behind the held
// writer in this order and so committed by the queue as one batch.
BatchResult queued_batch(Db& db, int n)
{
    BatchResult out;
    std::vector<std::thread> threads;
    {
        auto held = lease_writer(db);
        EXPECT_TRUE(held);
        threads.emplace_back([&] { out.before = append(db, "before " + std::to_string(n)); });
        wait_until_queued(db, 1);
        threads.emplace_back([&] { out.blobs = rewrite_blobs(db, n); });
        wait_until_queued(db, 2);
        threads.emplace_back([&] { out.after = append(db, "after " + std::to_string(n)); });
        wait_until_queued(db, 3);
    }
    for (auto& t : threads)
        t.join();
    return out;
}

struct FaultCase {
    const char* name;
    int fail_with;
    std::uint64_t count; // writes refused from the first on
};

class FailedLogWrite : public ::testing::TestWithParam<FaultCase> { };

// Each write into the log of a batch that spills is refused in turn (and, for a full disk, every
// write after it until room returns). Whatever failed, the database stays whole; a write reported
// stored is there and one reported failed is not; another program then writes between the hub's
// commits, and the hub's next writes succeed beside it.
TEST_P(FailedLogWrite, AtEveryWriteOfASpilledBatchTheDatabaseStaysWholeAndTruthful)
{
    TempHome home;
    Watching watching;
    watch_files(home.path());
    auto db = open_small_cache(home);
    ASSERT_TRUE(db);
    Other other(home / "hub.db");

    FaultPlan counting;
    counting.log_writes_only = true;
    watch_files(home.path(), counting);
    auto clean = queued_batch(*db, 1);
    const std::uint64_t writes = test::counted_file_ops();
    ASSERT_TRUE(clean.before && *clean.before && clean.blobs && *clean.blobs && clean.after && *clean.after);
    ASSERT_GT(writes, 60u) << "the batch did not spill";

    std::set<std::int64_t> stored { clean.before->value().seq, clean.after->value().seq };
    int blobs_stored = 1;
    int failed_rounds = 0;
    for (std::uint64_t k = 1; k <= writes; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
        const int n = static_cast<int>(k) + 1;
        FaultPlan failing;
        failing.log_writes_only = true;
        failing.fail_at = k;
        failing.fail_with = GetParam().fail_with;
        failing.fail_count = GetParam().count;
        watch_files(home.path(), failing);
        auto r = queued_batch(*db, n);
        watch_files(home.path());
        ASSERT_TRUE(r.before && r.blobs && r.after);
        failed_rounds += !*r.before || !*r.blobs || !*r.after;
        for (auto* appended : { &*r.before, &*r.after })
            if (*appended)
                stored.insert((*appended)->seq);
        if (*r.blobs)
            blobs_stored = n;

        ASSERT_EQ(other.one("PRAGMA integrity_check"), "ok") << other.failure;
        EXPECT_EQ(other.seqs(), stored) << other.failure;
        EXPECT_EQ(
            other.one("SELECT count(*) FROM blobs WHERE n=" + std::to_string(blobs_stored)), std::to_string(kBlobs))
            << other.failure;

        // Another program commits between the hub's writes, which go on beside it.
        ASSERT_EQ(sqlite3_exec(other.db, ("INSERT INTO others(n) VALUES (" + std::to_string(n) + ")").c_str(), nullptr,
                      nullptr, nullptr),
            SQLITE_OK)
            << sqlite3_errmsg(other.db);
        auto next = append(*db, "next " + std::to_string(n));
        ASSERT_TRUE(next) << next.error().message;
        stored.insert(next->seq);
        ASSERT_TRUE(rewrite_blobs(*db, n));
        blobs_stored = n;
        EXPECT_EQ(other.one("SELECT count(*) FROM others"), std::to_string(k));
    }
    EXPECT_GT(failed_rounds, static_cast<int>(writes / 2));

    db.reset();
    auto reopened = open_database((home / "hub.db").string());
    ASSERT_TRUE(reopened) << reopened.error().message;
    reopened->reset();
    Other last(home / "hub.db");
    EXPECT_EQ(last.one("PRAGMA integrity_check"), "ok") << last.failure;
    EXPECT_EQ(last.seqs(), stored) << last.failure;
    EXPECT_EQ(last.one("SELECT count(*) FROM others"), std::to_string(writes));
}

INSTANTIATE_TEST_SUITE_P(StorageFaults, FailedLogWrite,
    ::testing::Values(FaultCase { "full_disk", SQLITE_FULL, std::numeric_limits<std::uint64_t>::max() },
        FaultCase { "io_error", SQLITE_IOERR_WRITE, 1 }),
    [](const auto& info) { return std::string(info.param.name); });

// The process ends at any write or sync of hub.db or its log (a copy of the files as they stand
// then is what it leaves) while small appends and spilled rewrites go through the write queue and
// the checkpointer copies the log into the database. Every copy opens whole through the store's
// open path, with every append and rewrite acknowledged before that point.
TEST(StorageFaults, AnEndAtAnyWriteOrSyncKeepsEveryAcknowledgedCommit)
{
    TempHome home;
    TempHome left;
    Watching watching;
    watch_files(home.path());
    auto db = open_small_cache(home);
    ASSERT_TRUE(db);
    set_checkpoint_frames(*db, 40);

    std::mutex mutex;
    std::set<std::int64_t> acknowledged;
    int blobs_acknowledged = 0;
    std::atomic<int> ends { 0 };
    std::atomic<int> syncs { 0 };
    FaultPlan plan;
    plan.before = [&](std::uint64_t n, FileOp op) {
        // One end at a time: a copy is never made while another thread's copy is opened.
        static std::mutex one_at_a_time;
        std::lock_guard ending(one_at_a_time);
        std::set<std::int64_t> seqs;
        int blobs = 0;
        {
            std::lock_guard lock(mutex);
            seqs = acknowledged;
            blobs = blobs_acknowledged;
        }
        for (const char* name : { "hub.db", "hub.db-wal", "hub.db-shm" })
            std::filesystem::remove(left / name);
        for (const char* name : { "hub.db", "hub.db-wal" })
            if (std::filesystem::exists(home / name))
                std::filesystem::copy_file(home / name, left / name);
        ++ends;
        syncs += op == FileOp::Sync;
        SCOPED_TRACE("end at operation " + std::to_string(n));
        {
            auto opened = open_database((left / "hub.db").string());
            ASSERT_TRUE(opened) << opened.error().message;
        }
        Other copy(left / "hub.db");
        EXPECT_EQ(copy.one("PRAGMA integrity_check"), "ok") << copy.failure;
        auto found = copy.seqs();
        for (auto seq : seqs)
            EXPECT_TRUE(found.contains(seq)) << "acknowledged row " << seq << " is gone";
        EXPECT_EQ(copy.one("SELECT count(*) FROM blobs WHERE n>=" + std::to_string(blobs)), std::to_string(kBlobs));
    };
    watch_files(home.path(), plan);

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                auto row = append(*db, std::string(2000, static_cast<char>('a' + t)));
                ASSERT_TRUE(row) << row.error().message;
                std::lock_guard lock(mutex);
                acknowledged.insert(row->seq);
            }
        });
    threads.emplace_back([&] {
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(rewrite_blobs(*db, n));
            std::lock_guard lock(mutex);
            blobs_acknowledged = n;
        }
    });
    for (auto& t : threads)
        t.join();
    db.reset();
    watch_files({});
    EXPECT_GT(ends.load(), 100);
    EXPECT_GT(syncs.load(), 0);
}

} // namespace
