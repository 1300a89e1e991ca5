#include "store/db.hpp"
#include "store/long_reads.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "util/async.hpp"

namespace vindo {

ApiError storage_error(std::string_view cause)
{
    return ApiError { "internal", "Storage failed: " + std::string(cause) };
}

ApiError no_row_error()
{
    return ApiError { "not_found", "Not found" };
}

ApiError poisoned_error()
{
    return ApiError { "internal", "Storage lock poisoned" };
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, sqlite3_stmt** home)
    : stmt_(stmt)
    , home_(home)
{
}

Statement::~Statement()
{
    release();
}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr))
    , home_(std::exchange(o.home_, nullptr))
    , bind_error_(std::move(o.bind_error_))
{
}

Statement& Statement::operator=(Statement&& o) noexcept
{
    if (this != &o) {
        release();
        stmt_ = std::exchange(o.stmt_, nullptr);
        home_ = std::exchange(o.home_, nullptr);
        bind_error_ = std::move(o.bind_error_);
    }
    return *this;
}

void Statement::release()
{
    if (!stmt_)
        return;
    if (home_ && !*home_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *home_ = stmt_;
    } else {
        // Not cached, or a second statement of a text whose place is taken again.
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    home_ = nullptr;
}

namespace {

void note_bind(int rc, sqlite3_stmt* stmt, std::string& error)
{
    if (rc != SQLITE_OK && error.empty())
        error = sqlite3_errmsg(sqlite3_db_handle(stmt));
}

} // namespace

Statement& Statement::bind(int index, std::int64_t value)
{
    note_bind(sqlite3_bind_int64(stmt_, index, value), stmt_, bind_error_);
    return *this;
}

Statement& Statement::bind(int index, double value)
{
    note_bind(sqlite3_bind_double(stmt_, index, value), stmt_, bind_error_);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text)
{
    note_bind(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), stmt_, bind_error_);
    return *this;
}

Statement& Statement::bind_unowned(int index, std::string_view text)
{
    note_bind(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8), stmt_, bind_error_);
    return *this;
}

Statement& Statement::bind_unowned_terminated(int index, const std::string& text)
{
    // SQLite marks a text as terminated only when it measured the length itself.
    if (text.size() < INT_MAX && !std::memchr(text.data(), 0, text.size())) {
        note_bind(sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_STATIC), stmt_, bind_error_);
        return *this;
    }
    return bind_unowned(index, text);
}

Statement& Statement::bind(int index, std::nullptr_t)
{
    note_bind(sqlite3_bind_null(stmt_, index), stmt_, bind_error_);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text)
{
    return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value)
{
    return value ? bind(index, *value) : bind(index, nullptr);
}

Result<bool> Statement::step()
{
    if (!bind_error_.empty())
        return fail(storage_error(bind_error_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    std::string message = sqlite3_errmsg(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    return fail(storage_error(message));
}

Result<void> Statement::run()
{
    for (;;) {
        TRY_ASSIGN(bool more, step());
        if (!more)
            return {};
    }
}

Result<void> Statement::step_row()
{
    TRY_ASSIGN(bool row, step());
    if (!row)
        return fail(no_row_error());
    return {};
}

int Statement::column_count() const
{
    return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int col) const
{
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t Statement::int64(int col) const
{
    return sqlite3_column_int64(stmt_, col);
}

double Statement::real(int col) const
{
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) const
{
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string_view Statement::text_view(int col) const
{
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::string> Statement::opt_text(int col) const
{
    if (is_null(col))
        return std::nullopt;
    return text(col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const
{
    if (is_null(col))
        return std::nullopt;
    return int64(col);
}

// ---- DbConn ----

Result<std::unique_ptr<DbConn>> DbConn::open(const std::string& path, int flags)
{
    // Nothing reads SQLite's memory figures, and keeping them takes a process-wide lock at every
    // allocation of every connection. Only possible before SQLite's first use in the process.
    static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)configured;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(storage_error(message));
    }
    sqlite3_extended_result_codes(db, 0);
    return std::unique_ptr<DbConn>(new DbConn(db));
}

namespace {

// SQLite's own busy wait (the same steps, up to the connection's time-out), with each sleep marked
// as a wait: a thread of the blocking pool that waits for another process's lock is replaced
// meanwhile, instead of holding up the work of every other client.
int busy_wait(void* timeout, int count)
{
    static constexpr int kDelays[] = { 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100 };
    static constexpr int kTotals[] = { 0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228 };
    constexpr int kSteps = static_cast<int>(std::size(kDelays));
    const int limit = *static_cast<const int*>(timeout);
    int delay = 0;
    int prior = 0;
    if (count < kSteps) {
        delay = kDelays[count];
        prior = kTotals[count];
    } else {
        delay = kDelays[kSteps - 1];
        prior = kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
    }
    if (prior + delay > limit) {
        delay = limit - prior;
        if (delay <= 0)
            return 0;
    }
    BlockingWait waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return 1;
}

} // namespace

void DbConn::wait_when_busy(int timeout_ms)
{
    busy_timeout_ = timeout_ms;
    sqlite3_busy_handler(db_, timeout_ms > 0 ? busy_wait : nullptr, &busy_timeout_);
}

DbConn::~DbConn()
{
    for (auto& [sql, stmt] : cache_)
        sqlite3_finalize(stmt); // null for a statement still checked out
    cache_.clear();
    // Outstanding unfinished transactions are rolled back by SQLite on close.
    sqlite3_close_v2(db_);
}

Result<void> DbConn::exec(std::string_view sql)
{
    // The transaction statements run several times per write: prepared once per connection, not
    // parsed again each time.
    for (std::string_view control : { "BEGIN", "COMMIT", "ROLLBACK" })
        if (sql.starts_with(control) && sql.find(';') == std::string_view::npos) {
            TRY_ASSIGN(Statement stmt, cached(sql));
            return stmt.run();
        }
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return fail(storage_error(message));
    }
    return {};
}

Result<Statement> DbConn::prepare(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return fail(storage_error(rc == SQLITE_OK ? "empty statement" : sqlite3_errmsg(db_)));
    }
    return Statement(stmt, nullptr);
}

Result<Statement> DbConn::cached(std::string_view sql)
{
    auto it = cache_.find(sql);
    if (it == cache_.end())
        it = cache_.emplace(std::string(sql), nullptr).first;
    // Map nodes stay where they are, so the place outlives rehashing.
    sqlite3_stmt** home = &it->second;
    if (sqlite3_stmt* idle = std::exchange(*home, nullptr))
        return Statement(idle, home);
    sqlite3_stmt* stmt = nullptr;
    int rc
        = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return fail(storage_error(rc == SQLITE_OK ? "empty statement" : sqlite3_errmsg(db_)));
    }
    return Statement(stmt, home);
}

Result<std::vector<std::string>> DbConn::fts5_tokens(
    std::string_view tokenizer, const std::vector<std::string>& args, std::string_view text)
{
    fts5_api* api = nullptr;
    {
        TRY_ASSIGN(Statement st, cached("SELECT fts5(?1)"));
        sqlite3_bind_pointer(st.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        TRY(st.step());
    }
    if (!api)
        return fail(storage_error("full-text search is not available"));
    const std::string name(tokenizer);
    void* user_data = nullptr;
    fts5_tokenizer methods {};
    if (api->xFindTokenizer(api, name.c_str(), &user_data, &methods) != SQLITE_OK)
        return fail(storage_error("no tokenizer " + name));
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    Fts5Tokenizer* made = nullptr;
    if (methods.xCreate(user_data, argv.data(), static_cast<int>(argv.size()), &made) != SQLITE_OK || !made)
        return fail(storage_error("cannot start the tokenizer " + name));
    std::vector<std::string> tokens;
    auto collect = [](void* context, int flags, const char* token, int size, int, int) {
        // A colocated token is another form of the one before it, not a word of its own.
        if (!(flags & FTS5_TOKEN_COLOCATED))
            static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<std::size_t>(size));
        return SQLITE_OK;
    };
    int rc
        = methods.xTokenize(made, &tokens, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), collect);
    methods.xDelete(made);
    if (rc != SQLITE_OK)
        return fail(storage_error("the tokenizer " + name + " failed"));
    return tokens;
}

bool DbConn::in_transaction() const
{
    return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t DbConn::changes() const
{
    return sqlite3_changes64(db_);
}

std::int64_t DbConn::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(db_);
}

std::string DbConn::last_error() const
{
    return sqlite3_errmsg(db_);
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(DbConn& conn, std::string_view how)
{
    TRY(conn.exec(how));
    return Transaction(&conn);
}

Transaction::~Transaction()
{
    if (conn_ && conn_->in_transaction())
        (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit()
{
    auto r = conn_->exec("COMMIT");
    if (!r) {
        // A failed COMMIT may leave the transaction open; the destructor rolls it back.
        return r;
    }
    conn_ = nullptr;
    return {};
}

// ---- Db ----

struct QueuedWrite {
    explicit QueuedWrite(WriteRef w)
        : write(w)
    {
    }
    WriteRef write;
    // Set by the committer once the write's transaction has ended; only its own caller wakes,
    // without taking the queue's lock again. (A semaphore's wait spins and yields first, which
    // costs the committer its CPU when many callers wait.)
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::optional<ApiError> error;
    std::exception_ptr thrown;
    // The writes of the same batch this one's caller wakes once it is woken itself. The committer
    // wakes only the first of its batch: waking a thread costs the waker a system call and the
    // scheduler's work, which on the committer's thread would delay the next batch for every row.
    std::array<QueuedWrite*, 2> wakes { nullptr, nullptr };
};

namespace {

// Ends the wait of a write whose transaction has ended. Done under the write's own lock: its
// caller cannot return, and end the write's life, before the waker has let go of it.
void wake_write(QueuedWrite& w)
{
    std::lock_guard done(w.mutex);
    w.done = true;
    w.ended.notify_one();
}

} // namespace

struct WriteQueue {
    std::mutex mutex;
    std::condition_variable queued; // the committer waits here for writes
    std::vector<QueuedWrite*> pending;
    bool stopping = false;
    std::thread committer;
    // Writes came in together lately: the size of the last batch, and whether new writes join the
    // queue even when the writer is free (see run_committer).
    std::size_t last_batch = 0;
    bool gathering = false;
};

namespace {

// How long the committer waits for the writers of its last batch to come back with their next
// writes, and how long it stays in that mode without writes.
constexpr auto kGatherWindow = std::chrono::microseconds(2000);
constexpr auto kGatherStep = std::chrono::microseconds(250);

} // namespace

Db::Db()
    : write_queue(std::make_unique<WriteQueue>())
{
}

Db::~Db()
{
    {
        std::lock_guard lock(write_queue->mutex);
        write_queue->stopping = true;
    }
    write_queue->queued.notify_all();
    if (write_queue->committer.joinable()) {
        if (write_queue->committer.get_id() == std::this_thread::get_id())
            write_queue->committer.detach();
        else
            write_queue->committer.join();
    }
}

namespace {

Result<void> run_cached(DbConn& conn, std::string_view sql)
{
    TRY_ASSIGN(Statement stmt, conn.cached(sql));
    return stmt.run();
}

// The writer idle and nobody waiting: the change runs on its caller's thread, as one transaction.
Result<void> write_alone(Db& db, std::unique_lock<std::mutex> writer, WriteRef write)
{
    SlotLease lease(db.writer, std::move(writer));
    if (db.writer.poisoned.load())
        return fail(poisoned_error());
    TRY_ASSIGN(Transaction tx, Transaction::write(lease.conn()));
    if (!write.run(write.self, lease.conn()))
        return {}; // the caller reports the change's own failure; the transaction rolls back
    return tx.commit();
}

// Takes every queued write into `todo` (and `taken`). With `wait`, an empty queue is waited on
// for one gathering step (never past `until`). Returns whether any write came.
bool take_queued(WriteQueue& q, std::vector<QueuedWrite*>& taken, std::vector<QueuedWrite*>& todo, bool wait,
    std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock(q.mutex);
    if (wait && q.pending.empty() && !q.stopping) {
        const auto step = std::min(until, std::chrono::steady_clock::now() + kGatherStep);
        q.queued.wait_until(lock, step, [&] { return q.stopping || !q.pending.empty(); });
    }
    if (q.pending.empty())
        return false;
    taken.insert(taken.end(), q.pending.begin(), q.pending.end());
    todo.insert(todo.end(), q.pending.begin(), q.pending.end());
    q.pending.clear();
    return true;
}

// One round of the committer on the writer (held by the caller): runs the queued writes in one
// transaction, each in its own savepoint, and commits them together. Writes that arrive while the
// round runs join it, until `target` writes were taken (or the queue stays empty for a gathering
// step): concurrent writers come back at once with their next writes, and each one's work is done
// while the others are still on their way, instead of the writer idling until all have arrived.
// Sets each write's error or exception; returns every write taken, to be woken.
std::vector<QueuedWrite*> commit_round(Db& db, std::size_t target)
{
    WriteQueue& q = *db.write_queue;
    std::vector<QueuedWrite*> taken;
    std::vector<QueuedWrite*> todo; // taken and not run yet in the open transaction
    std::size_t next = 0;
    const auto until = std::chrono::steady_clock::now() + kGatherWindow;
    (void)take_queued(q, taken, todo, false, until);
    if (db.writer.poisoned.load()) {
        for (auto* w : taken)
            w->error = poisoned_error();
        return taken;
    }
    DbConn& conn = *db.writer.conn;
    std::vector<QueuedWrite*> kept; // writes whose work stands in the open transaction
    bool open = false;
    bool poison = false;
    for (;;) {
        if (next == todo.size()) {
            todo.clear();
            next = 0;
            // A round that has run what it came for ends: writes that arrive later wait for the
            // next one, so no caller's commit waits on a stream of others.
            if (open && (poison || taken.size() >= target || std::chrono::steady_clock::now() >= until))
                break;
            if (!take_queued(q, taken, todo, open, until))
                break;
        }
        if (!open) {
            // Taking the lock at once, for the same reason as a transaction of its own (see
            // Transaction::write).
            if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
                for (std::size_t i = next; i < todo.size(); ++i)
                    todo[i]->error = begun.error();
                break;
            }
            open = true;
        }
        QueuedWrite* w = todo[next++];
        if (poison) {
            w->error = poisoned_error();
            continue;
        }
        if (auto saved = run_cached(conn, "SAVEPOINT queued_write"); !saved) {
            w->error = saved.error();
            continue;
        }
        bool ok = false;
        try {
            ok = w->write.run(w->write.self, conn);
        } catch (...) {
            w->thrown = std::current_exception();
            poison = true;
        }
        // A failure of the disk (full, an I/O error, a damaged file) may leave the transaction
        // rolled back by SQLite, or open with its pages in doubt, whatever the savepoint says: the
        // whole transaction is given up and the writes before this one run again in a new one,
        // never committed beside it.
        const int code = ok ? SQLITE_OK : (sqlite3_errcode(conn.raw()) & 0xff);
        bool lost = !conn.in_transaction() || code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_CORRUPT
            || code == SQLITE_NOTADB || code == SQLITE_NOMEM;
        if (!lost && ok) {
            if (auto released = run_cached(conn, "RELEASE queued_write"); !released) {
                w->error = released.error();
                lost = !run_cached(conn, "ROLLBACK TO queued_write") || !run_cached(conn, "RELEASE queued_write");
            } else {
                kept.push_back(w);
            }
        } else if (!lost) {
            lost = !run_cached(conn, "ROLLBACK TO queued_write") || !run_cached(conn, "RELEASE queued_write");
        }
        if (lost) {
            if (conn.in_transaction())
                (void)conn.exec("ROLLBACK");
            if (ok && !w->error)
                w->error = storage_error("the transaction ended inside a write");
            if (poison) {
                for (auto* k : kept)
                    k->error = poisoned_error();
                kept.clear();
            }
            std::vector<QueuedWrite*> again = std::move(kept);
            kept.clear();
            again.insert(again.end(), todo.begin() + static_cast<std::ptrdiff_t>(next), todo.end());
            todo = std::move(again);
            next = 0;
            open = false;
        }
    }
    if (open) {
        if (auto committed = conn.exec("COMMIT"); !committed) {
            if (conn.in_transaction())
                (void)conn.exec("ROLLBACK");
            for (auto* w : kept)
                w->error = committed.error();
        }
    }
    if (poison)
        db.writer.poisoned.store(true);
    return taken;
}

void run_committer(Db& db)
{
    WriteQueue& q = *db.write_queue;
    for (;;) {
        std::size_t target = 0;
        {
            std::unique_lock lock(q.mutex);
            auto any = [&] { return q.stopping || !q.pending.empty(); };
            if (!q.queued.wait_for(lock, kGatherWindow, any)) {
                // The writes stopped coming together: a lone write runs on its caller's thread again.
                q.gathering = false;
                q.queued.wait(lock, any);
            }
            if (q.pending.empty())
                return;
            // Concurrent writers (streams of rows) each wait for their commit, then come back at
            // once with their next write. Committing whoever is queued at the first arrival would
            // split them into a commit of one or two and a commit of the rest (more so on a busy
            // machine, where the woken callers come back slowly); every commit writes its pages to
            // the log again, and the log's copying into the file (with its syncs) grows with it. So
            // the round goes on, briefly, until as many writes as the last round held have come.
            // A writer that does not come back (a write of its own kind, or a stream that ended)
            // ends it as soon as a step passes without a new write.
            if (q.gathering)
                target = q.last_batch;
        }
        // Everything queued while the writer was busy goes into this one transaction.
        std::unique_lock writer(db.writer.mutex);
        std::vector<QueuedWrite*> batch = commit_round(db, target);
        writer.unlock();
        {
            std::lock_guard lock(q.mutex);
            q.last_batch = batch.size();
            q.gathering = batch.size() > 1;
        }
        // The callers wake each other as a tree, each two more: a batch of n is awake after
        // log2(n) wake-ups in a row, and the committer pays for one.
        for (std::size_t i = 0; i < batch.size(); ++i)
            for (std::size_t k = 0; k < 2; ++k)
                batch[i]->wakes[k] = 2 * i + 1 + k < batch.size() ? batch[2 * i + 1 + k] : nullptr;
        if (!batch.empty())
            wake_write(*batch.front());
    }
}

} // namespace

std::size_t queued_writes(Db& db)
{
    std::lock_guard lock(db.write_queue->mutex);
    return db.write_queue->pending.size();
}

Result<void> commit_write(Db& db, WriteRef write)
{
    WriteQueue& q = *db.write_queue;
    std::unique_lock lock(q.mutex);
    if (q.pending.empty() && !q.gathering) {
        // Only tried, never waited for, while the queue is held: the committer takes the writer
        // first and the queue second.
        std::unique_lock writer(db.writer.mutex, std::try_to_lock);
        if (writer.owns_lock()) {
            lock.unlock();
            return write_alone(db, std::move(writer), write);
        }
    }
    // Started before the write is queued: a thread that cannot start leaves nothing behind.
    if (!q.committer.joinable())
        q.committer = std::thread([&db] { run_committer(db); });
    QueuedWrite queued { write };
    q.pending.push_back(&queued);
    // The committer waits only on an empty queue (for a first write, or for more of its round).
    const bool wake = q.pending.size() == 1;
    lock.unlock();
    if (wake)
        q.queued.notify_one();
    {
        std::unique_lock done(queued.mutex);
        if (!queued.done) {
            BlockingWait waiting;
            queued.ended.wait(done, [&] { return queued.done; });
        }
    }
    // The others are still waiting, so they are still alive.
    for (QueuedWrite* next : queued.wakes)
        if (next)
            wake_write(*next);
    if (queued.thrown)
        std::rethrow_exception(queued.thrown);
    if (queued.error)
        return fail(std::move(*queued.error));
    return {};
}

bool Db::set_agent_policy(std::string profile)
{
    std::lock_guard lock(policy_mutex_);
    if (agent_policy_)
        return false;
    agent_policy_ = std::move(profile);
    return true;
}

namespace {

struct NoReaderWaitState {
    unsigned depth = 0;
    bool refused = false;
};

NoReaderWaitState& no_reader_wait_state()
{
    thread_local NoReaderWaitState state;
    return state;
}

} // namespace

NoReaderWait::NoReaderWait()
{
    auto& state = no_reader_wait_state();
    if (state.depth++ == 0)
        state.refused = false;
}

NoReaderWait::~NoReaderWait()
{
    --no_reader_wait_state().depth;
}

bool NoReaderWait::refused() const
{
    return no_reader_wait_state().refused;
}

bool NoReaderWait::active()
{
    return no_reader_wait_state().depth > 0;
}

void NoReaderWait::note_refused()
{
    no_reader_wait_state().refused = true;
}

std::optional<std::string> Db::agent_policy() const
{
    std::lock_guard lock(policy_mutex_);
    return agent_policy_;
}

namespace {

// A reader among the first `count`: the lowest free healthy one, else a wait for one in turn.
Result<SlotLease> lease_among(Db& db, std::size_t count)
{
    // The lowest free reader, not the next in turn: a reader drops its cached pages at its first
    // read after any commit, so reads that keep to one reader pay that once per commit instead of
    // once per reader. Busy readers are skipped, so reads at the same time still spread.
    for (std::size_t i = 0; i < count; ++i) {
        DbSlot& slot = db.readers[i];
        std::unique_lock lock(slot.mutex, std::try_to_lock);
        if (lock.owns_lock() && !slot.poisoned.load())
            return SlotLease(slot, std::move(lock));
    }
    if (NoReaderWait::active()) {
        NoReaderWait::note_refused();
        return fail(ApiError { "busy", "Every reader is busy" });
    }
    // All busy: wait for one, in turn, so waiting reads spread over the readers. Long reads share
    // the turn with the others: it only spreads the waits.
    DbSlot& slot = db.readers[db.next_reader.fetch_add(1) % count];
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        BlockingWait waiting;
        lock.lock();
    }
    if (slot.poisoned.load())
        return fail(poisoned_error());
    return SlotLease(slot, std::move(lock));
}

} // namespace

Result<SlotLease> lease_reader(Db& db)
{
    return lease_among(db, kReaderCount);
}

Result<SlotLease> lease_long_reader(Db& db)
{
    return lease_among(db, kReaderCount - 1);
}

Result<SlotLease> lease_writer(Db& db)
{
    std::unique_lock lock(db.writer.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        BlockingWait waiting;
        lock.lock();
    }
    if (db.writer.poisoned.load())
        return fail(poisoned_error());
    return SlotLease(db.writer, std::move(lock));
}

Result<SlotLease> try_lease_writer(Db& db)
{
    std::unique_lock lock(db.writer.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return fail(ApiError { "busy", "The writer is busy" });
    if (db.writer.poisoned.load())
        return fail(poisoned_error());
    return SlotLease(db.writer, std::move(lock));
}

} // namespace vindo
