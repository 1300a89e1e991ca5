#pragma once
// The companion application's SQLite files, read as outside input: whoever can write in the
// user's home decides their schema and contents. They are opened read-only, with a schema that
// is not trusted and no extension loading; only ordinary tables of the expected shape are read
// (a view can compute rows without end); and every reading is bounded in rows and time and ends
// as soon as its cancel flag is set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vindo::import {

// Shared by a run's job, its chat writer and the import state; set once, never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What one reading of outside data may cost.
struct ReadBounds {
    CancelFlag cancel; // may be empty
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t max_rows = UINT64_MAX; // rows handed out, over all queries of one OutsideDb
};

// The bounds of a reading that starts now and may take `time`.
ReadBounds bounds_from_now(CancelFlag cancel, std::chrono::milliseconds time, std::uint64_t max_rows);

// ("cancelled", "The import was cancelled") once the flag is set; ("unreadable", "it took too
// long to read") once the deadline has passed; else nothing.
Result<void> check_bounds(const ReadBounds& bounds);

// One read-only connection to an outside SQLite file. Errors: "cancelled" as above; every other
// failure is "unreadable" with SQLite's own text or ours, for the caller to put in a sentence.
class OutsideDb {
public:
    explicit OutsideDb(ReadBounds bounds);
    ~OutsideDb();
    OutsideDb(const OutsideDb&) = delete;
    OutsideDb& operator=(const OutsideDb&) = delete;

    // `name` is a plain path, opened without following a link, or, with `uri`, a "file:" URI.
    Result<void> open(const std::string& name, bool uri);
    // `table` must be an ordinary table holding each of `columns` as a stored column: a view, a
    // virtual table or a computed column could run without end or run code of ours.
    Result<void> require_table(std::string_view table, std::initializer_list<std::string_view> columns);
    // Runs `sql` (with `param` bound to ?1 when it has a parameter) and hands each row to `row`;
    // when `row` returns false the reading fails with `refusal`.
    Result<void> each(const char* sql, const std::function<bool(sqlite3_stmt*)>& row, std::string_view refusal,
        std::string_view param = {});

private:
    static int on_progress(void* self);
    ApiError fault(std::string_view text) const;

    sqlite3* db_ = nullptr;
    ReadBounds bounds_;
    std::uint64_t rows_ = 0;
    bool cancelled_ = false;
    bool late_ = false;
};

} // namespace vindo::import
