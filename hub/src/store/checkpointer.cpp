#include "store/checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "util/log.hpp"

namespace vindo {

namespace {

struct Checkpointer {
    Db* db = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    bool due = false;
    bool stopping = false;
    std::atomic<int> frames { 1000 };
    // The log's length at which the next copy is due: `frames` pages past what the last copy
    // reached (or past the log's start, once the log started again). `seen` is the log's length
    // at the last commit, used by the writer only.
    std::atomic<int> due_at { 1000 };
    int seen = 0;
    std::unique_ptr<DbConn> conn;
    std::thread thread;
};

std::mutex checkpointers_mutex;

std::map<const Db*, std::unique_ptr<Checkpointer>>& checkpointers()
{
    static std::map<const Db*, std::unique_ptr<Checkpointer>> all;
    return all;
}

// Called on the writer after each commit with the pages the log now holds.
int on_wal_commit(void* arg, sqlite3*, const char*, int frames)
{
    auto* c = static_cast<Checkpointer*>(arg);
    // Every copy syncs the log and the file, and pages copied once need no second copy: the next
    // copy is due once `frames` pages wait that the last one left, not at every commit past the
    // mark (under a stream of commits that was a copy, and two syncs, every few commits).
    if (frames < c->seen)
        c->due_at.store(c->frames.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->seen = frames;
    if (frames >= c->due_at.load(std::memory_order_relaxed)) {
        {
            std::lock_guard lock(c->mutex);
            c->due = true;
        }
        c->wake.notify_one();
    }
    return SQLITE_OK;
}

void run_checkpointer(Checkpointer& c)
{
    for (;;) {
        {
            std::unique_lock lock(c.mutex);
            c.wake.wait(lock, [&] { return c.due || c.stopping; });
            if (c.stopping)
                return;
            c.due = false;
        }
        // A passive checkpoint copies what is committed while writers go on appending; it never
        // takes the write lock.
        int log = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(c.conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        // The log starts again from its beginning only at a write that begins while all of it is
        // copied. Under a steady stream of commits that moment may never come (each copy ends
        // behind the commits made meanwhile) and the log would grow without end; once it holds
        // eight times the copying point, one copy runs while the writer is held. That copy
        // stalls every write for its syncs, so it stays rare (a log of about 32 MB at most).
        if (rc == SQLITE_OK && log >= 8 * c.frames.load(std::memory_order_relaxed)) {
            std::lock_guard writer(c.db->writer.mutex);
            rc = sqlite3_wal_checkpoint_v2(c.conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        }
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            log_line("checkpoint", sqlite3_errmsg(c.conn->raw()));
        // A log copied whole starts again at the next write.
        const int reached = rc == SQLITE_OK && copied < log ? std::max(copied, 0) : 0;
        c.due_at.store(reached + c.frames.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

} // namespace

Result<void> start_checkpointer(Db& db, int frames)
{
    if (!db.writer.conn || db.path.empty() || db.path == ":memory:")
        return {};
    {
        // Copying needs the log's shared-memory index, which only a log in WAL mode has.
        TRY_ASSIGN(Statement mode, db.writer.conn->prepare("PRAGMA journal_mode"));
        TRY(mode.step_row());
        if (mode.text(0) != "wal")
            return {};
    }
    auto c = std::make_unique<Checkpointer>();
    c->db = &db;
    c->frames = std::max(frames, 1);
    c->due_at = c->frames.load();
    TRY_ASSIGN(c->conn, DbConn::open(db.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    // A connection finds the log only once it has read the database.
    TRY(c->conn->exec("PRAGMA busy_timeout=10000; SELECT count(*) FROM sqlite_master;"));
    Checkpointer* raw = c.get();
    {
        std::lock_guard lock(checkpointers_mutex);
        auto [it, added] = checkpointers().try_emplace(&db, std::move(c));
        if (!added)
            return {};
    }
    raw->thread = std::thread([raw] { run_checkpointer(*raw); });
    // Replaces SQLite's own checkpointing on the writer.
    std::lock_guard writer(db.writer.mutex);
    sqlite3_wal_hook(db.writer.conn->raw(), on_wal_commit, raw);
    return {};
}

void stop_checkpointer(const Db* db)
{
    std::unique_ptr<Checkpointer> c;
    {
        std::lock_guard lock(checkpointers_mutex);
        auto it = checkpointers().find(db);
        if (it == checkpointers().end())
            return;
        c = std::move(it->second);
        checkpointers().erase(it);
    }
    {
        std::lock_guard writer(c->db->writer.mutex);
        // The writer checkpoints itself again, at SQLite's default point.
        if (c->db->writer.conn)
            sqlite3_wal_autocheckpoint(c->db->writer.conn->raw(), 1000);
    }
    {
        std::lock_guard lock(c->mutex);
        c->stopping = true;
    }
    c->wake.notify_all();
    if (c->thread.joinable())
        c->thread.join();
}

void set_checkpoint_frames(Db& db, int frames)
{
    {
        std::lock_guard lock(checkpointers_mutex);
        auto it = checkpointers().find(&db);
        if (it != checkpointers().end()) {
            it->second->frames = std::max(frames, 1);
            it->second->due_at = std::max(frames, 1);
            return;
        }
    }
    // Without the thread the writer checkpoints itself, at this point.
    if (auto lease = lease_writer(db))
        (void)lease->conn().exec("PRAGMA wal_autocheckpoint=" + std::to_string(frames));
}

int checkpoint_frames(Db& db)
{
    {
        std::lock_guard lock(checkpointers_mutex);
        auto it = checkpointers().find(&db);
        if (it != checkpointers().end())
            return it->second->frames.load();
    }
    auto frames = with_writer(db, [](DbConn& conn) -> Result<int> {
        TRY_ASSIGN(Statement stmt, conn.prepare("PRAGMA wal_autocheckpoint"));
        TRY(stmt.step_row());
        return static_cast<int>(stmt.int64(0));
    });
    return frames ? *frames : 0;
}

} // namespace vindo
