#pragma once
// A file layer for tests, put under every SQLite connection of the test process (it becomes the
// default layer at its first use, so a database opened through the store's own open path uses
// it): the system's layer, except that the writes and syncs of the files in one watched folder are
// counted and can be refused as a failing disk refuses them, or the files copied as they stand at
// each of them, as the end of the process would leave them.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vindo::test {

enum class FileOp { Write, Sync, Truncate };

struct FaultPlan {
    // Counted from the moment the plan is set, from 1: the operations on the watched files, or
    // only the writes into write-ahead logs.
    bool log_writes_only = false;
    // The counted write (or sync) that is refused first, with this SQLite result (SQLITE_FULL for a
    // full disk, SQLITE_IOERR_WRITE for an I/O error); 0 refuses none.
    std::uint64_t fail_at = 0;
    int fail_with = 0;
    // How many counted writes and syncs are refused from there on: a full disk stays full until
    // the plan changes, an I/O error may be one.
    std::uint64_t fail_count = 1;
    // Called before each counted operation is done, with its number and kind (on the thread
    // that does it, while SQLite holds its locks: it may read the files, not use their database).
    std::function<void(std::uint64_t, FileOp)> before;
};

// Watches the files of `folder` (a database's hub.db, its log and its index) under `plan`, in
// place of what was watched before. An empty folder watches nothing.
void watch_files(const std::filesystem::path& folder, FaultPlan plan = {});
// The operations counted since the plan was set.
std::uint64_t counted_file_ops();

// Puts the layer in place (at most once per process); watch_files does it too.
void install_fault_vfs();

} // namespace vindo::test
