// A prompt's finish committed in a batch that a disk failure undoes: the writer runs it again with
// the batch, and what it leaves is stored once, its usage counted once.
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acp/rows.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/fault_vfs.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::acp;
using vindo::test::FaultPlan;

namespace {

struct WatchingFiles {
    ~WatchingFiles() { vindo::test::watch_files({}); }
};

void wait_until_writes_queued(Db& db, std::size_t n)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queued_writes(db) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queued_writes(db), n);
}

TEST(AcpFinishBatch, AFinishRunAgainAfterTheDiskUndidItsBatchIsStoredOnce)
{
    vindo::test::install_fault_vfs();
    vindo::test::TestHub th;
    WatchingFiles watching;
    const std::string chat = th.make_chat();
    // Blobs that a rewrite takes past the writer's page cache, into the log before its commit; the
    // finish's few pages stay in the cache.
    ASSERT_TRUE(with_writer(th.db(), [](DbConn& c) {
        return c.exec("PRAGMA cache_size=100; CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB);"
                      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 60) "
                      "INSERT INTO blobs(data) SELECT randomblob(30000) FROM k;");
    }));
    AcpRowWriter w = acp_row_writer(th.shared(), chat, make_secret_list({}));
    ASSERT_TRUE(apply_acp_update(w,
        json { { "sessionUpdate", "agent_message_chunk" },
            { "content", { { "type", "text" }, { "text", "The answer." } } } }));
    const json answer { { "stopReason", "end_turn" }, { "_meta", { { "usage", { { "inputTokens", 7 } } } } } };

    // The finish, then a write that spills, queued behind the held writer: one batch, whose first
    // write into the log fails once, as a failing disk refuses it.
    std::optional<Result<void>> finished;
    std::optional<Result<void>> rewritten;
    std::vector<std::thread> threads;
    {
        auto held = lease_writer(th.db());
        ASSERT_TRUE(held);
        threads.emplace_back([&] { finished = finish_acp_turn(w, answer, { 1 }); });
        wait_until_writes_queued(th.db(), 1);
        threads.emplace_back([&] {
            rewritten = with_transaction(
                th.db(), [](DbConn& c) { return c.exec("UPDATE blobs SET data=randomblob(30000)"); });
        });
        wait_until_writes_queued(th.db(), 2);
        FaultPlan failing;
        failing.log_writes_only = true;
        failing.fail_at = 1;
        failing.fail_with = SQLITE_IOERR_WRITE;
        vindo::test::watch_files(th.home().path(), failing);
    }
    for (auto& t : threads)
        t.join();
    vindo::test::watch_files({});
    ASSERT_TRUE(rewritten && finished);
    EXPECT_FALSE(*rewritten) << "the disk failure did not reach the batch";
    ASSERT_TRUE(*finished) << finished->error().message;

    const Row row = *get_row(th.db(), chat, w.open_row->seq);
    EXPECT_EQ(row.status, "done");
    EXPECT_EQ(row.body["text"], "The answer.");
    EXPECT_EQ(row.body["usage"]["input"], 7);
    auto stored = get_chat(th.hub(), chat);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->usage["requests"], 1) << stored->usage.dump();
    EXPECT_EQ(stored->usage["input"], 7) << stored->usage.dump();
}

} // namespace
