#pragma once
// Another connection to a running service's hub.db, as a second process would hold it: to take
// the writer from the service, write behind its back, or read what it stored.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vindo::test {

class OutsideConnection {
public:
    explicit OutsideConnection(const std::filesystem::path& file)
    {
        sqlite3_open(file.c_str(), &db_);
        // The service may be writing right then: wait for it as another process would.
        sqlite3_busy_timeout(db_, 10000);
    }
    ~OutsideConnection() { sqlite3_close(db_); }
    OutsideConnection(const OutsideConnection&) = delete;
    OutsideConnection& operator=(const OutsideConnection&) = delete;

    bool begin_immediate() { return exec("BEGIN IMMEDIATE"); }
    // Whether someone holds the writer right now: asked without waiting, and let go at once when
    // it was free.
    bool writer_taken()
    {
        sqlite3_busy_timeout(db_, 0);
        const bool taken = !begin_immediate();
        if (!taken)
            end();
        sqlite3_busy_timeout(db_, 10000);
        return taken;
    }
    void end() { exec("ROLLBACK"); }
    // Runs the statements; on failure error() says why.
    bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    std::string error() const { return sqlite3_errmsg(db_); }
    // The first column of the statement's first row as text; nothing without a row.
    std::optional<std::string> text(const std::string& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        std::optional<std::string> out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            if (const unsigned char* v = sqlite3_column_text(stmt, 0))
                out = reinterpret_cast<const char*>(v);
        sqlite3_finalize(stmt);
        return out;
    }
    // The first column of the statement's first row; nothing without a row.
    std::optional<std::int64_t> number(const std::string& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        std::optional<std::int64_t> out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            out = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

} // namespace vindo::test
