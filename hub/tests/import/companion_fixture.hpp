#pragma once
// The companion application's chat list as tests build it: a `desktop.sqlite` in WAL mode with
// its `records` table, written through SQLite like the companion writes it.

#include <sqlite3.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "util/json.hpp"

namespace vindo::test {

class CompanionDb {
public:
    // `checkpoint` false leaves every write in the write-ahead log while this object lives.
    explicit CompanionDb(const std::string& path, bool checkpoint = true)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot create the companion database");
        exec("PRAGMA journal_mode=WAL");
        if (!checkpoint) {
            exec("PRAGMA wal_autocheckpoint=0");
            sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        exec("CREATE TABLE IF NOT EXISTS records(id TEXT NOT NULL, kind TEXT NOT NULL, value BLOB, revision INTEGER)");
    }
    ~CompanionDb() { sqlite3_close_v2(db_); }
    CompanionDb(const CompanionDb&) = delete;
    CompanionDb& operator=(const CompanionDb&) = delete;

    void exec(const std::string& sql)
    {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string text = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(text);
        }
    }

    void put(const std::string& id, const std::string& kind, const std::string& value, long long revision = 1)
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db_, "INSERT INTO records(id, kind, value, revision) VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 4, revision);
        int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            throw std::runtime_error("insert failed");
    }

    // A "chat" record whose id, workspace, title and profile are filled in; `extra` adds keys.
    void chat(const std::string& id, json extra = json::object(), long long revision = 1)
    {
        json v = { { "id", id }, { "workspaceID", "w1" }, { "title", "Chat " + id }, { "profileID", "p1" } };
        v.update(extra);
        put(id, "chat", v.dump(), revision);
    }

private:
    sqlite3* db_ = nullptr;
};

// What tells one version of a file from another: status time, change time and size.
struct FileStamp {
    long long mtime_ns = -1;
    long long ctime_ns = -1;
    long long size = -1;
    bool operator==(const FileStamp&) const = default;
};

inline FileStamp file_stamp(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return { st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
        st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, static_cast<long long>(st.st_size) };
}

} // namespace vindo::test
