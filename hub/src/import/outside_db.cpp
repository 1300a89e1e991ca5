/*
 * Runs queries on an SQLite file opened read-only, within a deadline, a row limit and a cancel
 * flag. A successful open has to come before any query; each then steps a statement and hands its
 * rows to a callback, and require_table uses it to check the schema. Limits are tested between
 * rows, and also inside long steps by a progress handler, whose two flags let fault tell a stop
 * from an SQLite error. The row count carries over from one query to the next.
 */
#include "import/outside_db.hpp"

#include <sqlite3.h>

#include <cctype>
#include <utility>

namespace vindo::import {

namespace {

// How many SQLite virtual-machine steps run between two looks at the cancel flag and the clock.
constexpr int kProgressSteps = 10000;

// Ignores letter case, as SQLite does for column names, so "ID" matches "id". The casts matter
// because tolower does not accept negative char values.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

ApiError unreadable(std::string text)
{
    return api_error_owned("unreadable", std::move(text));
}

} // namespace

// The deadline is fixed here, so time spent before the first query counts too. The steady clock
// keeps changes to the system time from moving it.
ReadBounds bounds_from_now(CancelFlag cancel, std::chrono::milliseconds time, std::uint64_t max_rows)
{
    return ReadBounds { std::move(cancel), std::chrono::steady_clock::now() + time, max_rows };
}

// A null cancel flag means the work cannot be cancelled. Cancellation is tested first and wins
// when the deadline has passed as well.
Result<void> check_bounds(const ReadBounds& bounds)
{
    if (bounds.cancel && bounds.cancel->load())
        return fail("cancelled", "The import was cancelled");
    if (std::chrono::steady_clock::now() > bounds.deadline)
        return fail(unreadable("it took too long to read"));
    return {};
}

OutsideDb::OutsideDb(ReadBounds bounds)
    : bounds_(std::move(bounds))
{
}

// SQLite usually hands back a handle even when opening fails, so this close also covers a failed
// open.
OutsideDb::~OutsideDb()
{
    if (db_)
        sqlite3_close_v2(db_);
}

Result<void> OutsideDb::open(const std::string& name, bool uri)
{
    // Without `uri`, SQLite refuses a path that contains a symbolic link; with it, the name may be
    // a file: URI.
    int flags = SQLITE_OPEN_READONLY | (uri ? SQLITE_OPEN_URI : SQLITE_OPEN_NOFOLLOW);
    int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    // Each setting is applied only if the step before it succeeded, so one check below covers them
    // all. They block SQL that could corrupt the file, restrict what the schema itself may call,
    // and turn off extension loading.
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // The handle is null only when SQLite could not allocate it; then the text comes from the code
    // alone.
    if (rc != SQLITE_OK)
        return fail(unreadable(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    // SQLite keeps `this`, so the object must stay at its address while the connection is open.
    sqlite3_progress_handler(db_, kProgressSteps, &OutsideDb::on_progress, this);
    return {};
}

// A nonzero return makes SQLite interrupt the running statement. The flags are not cleared here,
// so later statements are interrupted too.
int OutsideDb::on_progress(void* self)
{
    auto* db = static_cast<OutsideDb*>(self);
    if (db->bounds_.cancel && db->bounds_.cancel->load())
        db->cancelled_ = true;
    else if (std::chrono::steady_clock::now() > db->bounds_.deadline)
        db->late_ = true;
    return db->cancelled_ || db->late_ ? 1 : 0;
}

// The flags outrank the given text, since SQLite itself would only report an interruption.
ApiError OutsideDb::fault(std::string_view text) const
{
    if (cancelled_)
        return ApiError { "cancelled", "The import was cancelled" };
    if (late_)
        return unreadable("it took too long to read");
    return unreadable(std::string(text));
}

Result<void> OutsideDb::require_table(std::string_view table, std::initializer_list<std::string_view> columns)
{
    const std::string name(table);
    // The schema's own rows are not records: they do not count toward the bound.
    const std::uint64_t rows_before = rows_;
    // Lifts the row limit for the schema queries, while time and cancellation still apply. The
    // guard below also restores on the early returns inside TRY: a count of 40 with a limit of
    // 1000 is 40 and 1000 again afterwards.
    const std::uint64_t max_rows = std::exchange(bounds_.max_rows, UINT64_MAX);
    struct Restore {
        OutsideDb& db;
        std::uint64_t rows, max_rows;
        ~Restore()
        {
            db.rows_ = rows;
            db.bounds_.max_rows = max_rows;
        }
    } restore { *this, rows_before, max_rows };
    bool found = false;
    bool ordinary = false;
    // Views and virtual tables are listed with another type and are refused. The refusal text is
    // empty because the callback does not return false.
    TRY(each(
        "SELECT type FROM pragma_table_list(?1) WHERE schema='main'",
        [&](sqlite3_stmt* st) {
            found = true;
            const auto* type = sqlite3_column_text(st, 0);
            ordinary = type && std::string_view(reinterpret_cast<const char*>(type)) == "table";
            return true;
        },
        "", name));
    if (!found)
        return fail(unreadable("no such table: " + name));
    if (!ordinary)
        return fail(unreadable(name + " is not a table"));
    for (auto column : columns) {
        bool stored = false;
        TRY(each(
            "SELECT name, hidden FROM pragma_table_xinfo(?1, 'main')",
            [&](sqlite3_stmt* st) {
                const auto* text = sqlite3_column_text(st, 0);
                std::string_view have(text ? reinterpret_cast<const char*>(text) : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
                if (same_name(have, column) && sqlite3_column_int(st, 1) == 0)
                    stored = true;
                return true;
            },
            "", name));
        if (!stored)
            return fail(unreadable("the table " + name + " has no stored column " + std::string(column)));
    }
    return {};
}

// The callback returns false to stop the query, which then fails with `refusal`. `param` is bound
// only if the SQL has a parameter.
Result<void> OutsideDb::each(
    const char* sql, const std::function<bool(sqlite3_stmt*)>& row, std::string_view refusal, std::string_view param)
{
    TRY(check_bounds(bounds_));
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return fail(fault(sqlite3_errmsg(db_)));
    // SQLITE_TRANSIENT makes SQLite take its own copy, so `param` need not outlive this call.
    if (sqlite3_bind_parameter_count(stmt) > 0)
        sqlite3_bind_text(stmt, 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
    Result<void> out {};
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            out = fail(fault(sqlite3_errmsg(db_)));
            break;
        }
        // Counted before the callback runs: with a limit of 1000, row 1000 is still delivered and
        // row 1001 ends the query.
        if (++rows_ > bounds_.max_rows) {
            out = fail(unreadable("it holds more than " + std::to_string(bounds_.max_rows) + " records"));
            break;
        }
        // The caller's own work on a row counts toward the time too.
        if (auto within = check_bounds(bounds_); !within) {
            out = fail(within.error());
            break;
        }
        if (!row(stmt)) {
            out = fail(unreadable(std::string(refusal)));
            break;
        }
    }
    // Failures in the loop leave by break, not return, so that the statement is finalized first.
    sqlite3_finalize(stmt);
    return out;
}

} // namespace vindo::import
