#pragma once
// The database handle of hub.db: one writer connection and four read-only readers, each behind
// its own lock, a thin RAII layer over SQLite (connections, statements, per-connection caches
// of prepared statements, transactions) and the conversion of database failures into ApiError.
//
// sqlite3.h stays out of this header; only db.cpp and schema.cpp see it.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vindo {

// ("internal", "Storage failed: <cause>").
ApiError storage_error(std::string_view cause);
// ("not_found", "Not found"): a query that had to return a row found none.
ApiError no_row_error();
// ("internal", "Storage lock poisoned").
ApiError poisoned_error();

class DbConn;

// One prepared statement. A statement taken from a connection's cache goes back to its place in
// the cache (reset, bindings cleared) when this object dies; others are finalized.
class Statement {
public:
    Statement() = default;
    // `home` is the cache's place for this statement's text (null for a statement of its own).
    Statement(sqlite3_stmt* stmt, sqlite3_stmt** home);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, like ?1, ?2 in the SQL text.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    // Binds the text without a copy, for a long value: it must outlive this Statement (its
    // bindings are cleared when it is given back).
    Statement& bind_unowned(int index, std::string_view text);
    // The same for a text that a reader inside the statement takes as C text (the full-text index
    // tokenises what it is given that way): bound as ending at its terminator where it holds no
    // NUL, so that SQLite does not copy it whole to add one.
    Statement& bind_unowned_terminated(int index, const std::string& text);

    // true: a result row is ready; false: the statement is done. A failing bind made earlier
    // is reported here.
    Result<bool> step();
    // Runs to completion, ignoring result rows.
    Result<void> run();
    // Steps once and fails with no_row_error() when no row came back.
    Result<void> step_row();

    int column_count() const;
    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    // The column's text without a copy; valid until the next step, reset or column read.
    std::string_view text_view(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_int64(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    void release();

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3_stmt** home_ = nullptr;
    std::string bind_error_;
};

// One SQLite connection. Not thread-safe: the Db's locks decide who uses it.
class DbConn {
public:
    // `flags` are SQLite open flags (the writer uses 0x8046, readers 0x8001).
    static Result<std::unique_ptr<DbConn>> open(const std::string& path, int flags);
    ~DbConn();
    DbConn(const DbConn&) = delete;
    DbConn& operator=(const DbConn&) = delete;

    // Runs a batch of statements separated by semicolons.
    Result<void> exec(std::string_view sql);
    // A fresh statement, finalized after use.
    Result<Statement> prepare(std::string_view sql);
    // A statement from this connection's cache (prepared on first use). Re-entrant use of the
    // same text while one is checked out gets a separate statement.
    Result<Statement> cached(std::string_view sql);

    // The tokens a full-text tokenizer (by name, with its arguments, e.g. "unicode61" with
    // "remove_diacritics", "2") makes of `text`, in order: the words as an index built with that
    // tokenizer holds them, without writing anything.
    Result<std::vector<std::string>> fts5_tokens(
        std::string_view tokenizer, const std::vector<std::string>& args, std::string_view text);

    // Waits up to `timeout_ms` for a lock another connection holds (0: fails at once), each
    // sleep marked as a BlockingWait.
    void wait_when_busy(int timeout_ms);
    int busy_timeout() const { return busy_timeout_; }

    bool in_transaction() const;
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    std::string last_error() const;
    sqlite3* raw() const { return db_; }

private:
    explicit DbConn(sqlite3* db)
        : db_(db)
    {
    }

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
    };

    sqlite3* db_ = nullptr;
    int busy_timeout_ = 0;
    // Each text's idle statement (null while it is checked out). The writer takes several of
    // these per row: looked up by the text as given and handed back to the same place, so neither
    // costs an allocation.
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// A connection behind its own mutex, with the mark set when a holder ended abnormally (an
// exception escaped while it held the connection). A poisoned connection is never used again.
struct DbSlot {
    std::mutex mutex;
    std::unique_ptr<DbConn> conn;
    std::atomic<bool> poisoned { false };
};

// Holds one slot's lock; marks the slot poisoned when destroyed during stack unwinding.
class SlotLease {
public:
    SlotLease(DbSlot& slot, std::unique_lock<std::mutex> lock)
        : slot_(&slot)
        , lock_(std::move(lock))
        , exceptions_(std::uncaught_exceptions())
    {
    }
    ~SlotLease()
    {
        if (slot_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
            slot_->poisoned.store(true);
    }
    SlotLease(SlotLease&& o) noexcept
        : slot_(std::exchange(o.slot_, nullptr))
        , lock_(std::move(o.lock_))
        , exceptions_(o.exceptions_)
    {
    }
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    SlotLease& operator=(SlotLease&&) = delete;

    DbConn& conn() const { return *slot_->conn; }

private:
    DbSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

constexpr std::size_t kReaderCount = 4;

// The queue of writes waiting for the writer (defined in db.cpp).
struct WriteQueue;

struct Db {
    Db();
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    DbSlot writer;
    std::array<DbSlot, kReaderCount> readers;
    // Which reader a read waits for when all are busy, in turn; only grows (and wraps).
    std::atomic<unsigned> next_reader { 0 };
    // The file path the database was opened with (empty for a handle built by hand).
    std::string path;

    // Write-once slot for the agent sandbox profile text. Returns false when already filled.
    bool set_agent_policy(std::string profile);
    std::optional<std::string> agent_policy() const;

    // Writes that arrived while the writer was busy, committed together by one committer thread.
    std::unique_ptr<WriteQueue> write_queue;
    // Writes a person waits on right now (UrgentWrite): long background batches make way for them.
    std::atomic<int> urgent_writes { 0 };

private:
    mutable std::mutex policy_mutex_;
    std::optional<std::string> agent_policy_;
};

// Opens (creating when needed) and migrates the database at `path`: the writer with its
// settings, then the four readers.
Result<std::shared_ptr<Db>> open_database(const std::string& path);

// The current schema version.
constexpr int kSchemaVersion = 16;
// The SQL of migration step 1..kSchemaVersion (what brings a file from version n-1 to n).
std::string_view schema_step_sql(int step);

// Takes a free healthy reader (round-robin try-lock; falls back to waiting on the first choice).
Result<SlotLease> lease_reader(Db& db);

// While one lives on a thread, a read there that finds every reader busy fails at once with
// ("busy", "Every reader is busy") instead of waiting, and `refused` tells so whatever the read's
// caller made of the failure: for work on a thread that serves many clients, which then runs it
// again where a wait holds up nobody else.
class NoReaderWait {
public:
    NoReaderWait();
    ~NoReaderWait();
    NoReaderWait(const NoReaderWait&) = delete;
    NoReaderWait& operator=(const NoReaderWait&) = delete;

    // Whether a read on this thread was refused since the outermost one began.
    bool refused() const;

    static bool active();
    static void note_refused();
};
// Marks, while it lives, a write that a person waits on (a sign-in): the search index's batches,
// which may hold the writer for seconds, end at their next row and let it go first.
class UrgentWrite {
public:
    explicit UrgentWrite(Db& db)
        : db_(db)
    {
        db_.urgent_writes.fetch_add(1);
    }
    ~UrgentWrite() { db_.urgent_writes.fetch_sub(1); }
    UrgentWrite(const UrgentWrite&) = delete;
    UrgentWrite& operator=(const UrgentWrite&) = delete;

private:
    Db& db_;
};

// Takes the writer, waiting as long as needed; fails when it is poisoned.
Result<SlotLease> lease_writer(Db& db);
// Takes the writer only when nobody in this process holds it: ("busy", "The writer is busy") at
// once otherwise.
Result<SlotLease> try_lease_writer(Db& db);

template <class T> struct IsResult : std::false_type {
};
template <class T> struct IsResult<Result<T>> : std::true_type {
};

// Runs `query(DbConn&) -> Result<T>` on one reader.
template <class F> auto with_reader(Db& db, F&& query) -> decltype(query(std::declval<DbConn&>()))
{
    auto lease = lease_reader(db);
    if (!lease)
        return fail(std::move(lease).error());
    return query(lease->conn());
}

// Runs `change(DbConn&) -> Result<T>` on the writer, in autocommit mode.
template <class F> auto with_writer(Db& db, F&& change) -> decltype(change(std::declval<DbConn&>()))
{
    auto lease = lease_writer(db);
    if (!lease)
        return fail(std::move(lease).error());
    return change(lease->conn());
}

// Runs `change(DbConn&) -> Result<T>` on the writer only if it can start at once: when this
// process or another one holds the write lock it fails with ("busy", ...) instead of waiting. For
// best-effort writes on a thread that serves many clients, whose callers try again later.
template <class F> auto try_with_writer(Db& db, F&& change) -> decltype(change(std::declval<DbConn&>()))
{
    auto lease = try_lease_writer(db);
    if (!lease)
        return fail(std::move(lease).error());
    DbConn& conn = lease->conn();
    struct WaitRestored {
        DbConn& conn;
        int timeout;
        ~WaitRestored() { conn.wait_when_busy(timeout); }
    } restored { conn, conn.busy_timeout() };
    conn.wait_when_busy(0);
    return change(conn);
}

// A transaction on a connection: BEGIN at construction; rolls back when destroyed without a
// successful commit (and while the connection is still inside a transaction).
class Transaction {
public:
    static Result<Transaction> begin(DbConn& conn, std::string_view how = "BEGIN DEFERRED");
    // A transaction on the writer: it takes the database's write lock as it begins. One begun
    // deferred reads first and asks for the lock only at its first change; if another process
    // holds the lock then, SQLite fails that change at once ("database is locked") rather than wait
    // for it, as a transaction holding a read snapshot cannot wait for a writer.
    static Result<Transaction> write(DbConn& conn) { return begin(conn, "BEGIN IMMEDIATE"); }
    ~Transaction();
    Transaction(Transaction&& o) noexcept
        : conn_(std::exchange(o.conn_, nullptr))
    {
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    Result<void> commit();
    DbConn& conn() const { return *conn_; }

private:
    explicit Transaction(DbConn* c)
        : conn_(c)
    {
    }
    DbConn* conn_;
};

// One change of with_transaction with its type erased: runs it on the writer inside an open
// transaction and tells whether it succeeded (the caller keeps its result).
struct WriteRef {
    void* self;
    bool (*run)(void* self, DbConn& conn);
};

// Commits one change on the writer and returns only once the commit that holds it is done (or
// failed), so whatever a caller acknowledges after it survives the process being killed.
// - The writer idle and nobody queued: the change runs here, between BEGIN IMMEDIATE and COMMIT.
// - The writer busy: the change waits in the queue; the committer thread then runs every change
//   queued meanwhile in one transaction, each inside its own savepoint, and commits them once. A
//   change that fails is rolled back to its savepoint and fails only its own caller.
// A change may run more than once. When a later change of its batch meets a failure of the disk
// (full, an I/O error), the whole transaction is rolled back and the changes before it run again in
// a new one. So every change must be safe to run again: it reads what it needs inside the
// transaction, builds its result afresh on each run (resetting what it sets outside itself), never
// moves from what it captured, and leaves what happens outside the database (events, counters) to
// its caller once the commit is done; state kept beside the database (a mirror of a stored value)
// is set afresh on each run and dropped by the caller when the change fails in the end.
// Fails without running the change when the writer is poisoned; a failed COMMIT fails every
// change of that transaction (none of them was stored). An exception thrown by the change reaches
// its own caller and poisons the writer, as it does for any holder of the writer.
Result<void> commit_write(Db& db, WriteRef write);

// g++ 12 at -O3, inlining a change into the code below, takes the vectors of the change's own
// temporary results for stack objects and warns that they are freed (free-nonheap-object).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

// The type-erased call of a with_transaction change.
template <class Run> bool run_queued_write(void* self, DbConn& conn)
{
    return (*static_cast<Run*>(self))(conn);
}

// How many writes wait in the queue for the committer.
std::size_t queued_writes(Db& db);

// Runs `change(DbConn&) -> Result<T>` on the writer inside one transaction (see commit_write):
// ROLLBACK of its own work on any failure. `change` may be run again after a failed batch (see
// commit_write): it must be safe to run again.
template <class F> auto with_transaction(Db& db, F&& change) -> decltype(change(std::declval<DbConn&>()))
{
    using R = decltype(change(std::declval<DbConn&>()));
    // The result is built in place (no temporary to move from and destroy).
    struct Held {
        R value;
        Held(F& f, DbConn& conn)
            : value(f(conn))
        {
        }
    };
    std::optional<Held> result;
    auto run = [&](DbConn& conn) {
        result.reset();
        result.emplace(change, conn);
        return static_cast<bool>(result->value);
    };
    auto committed = commit_write(db, WriteRef { &run, &run_queued_write<decltype(run)> });
    if (!committed)
        return fail(std::move(committed).error());
    return std::move(result->value);
}

#pragma GCC diagnostic pop

} // namespace vindo
