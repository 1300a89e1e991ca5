#pragma once
// Tab snapshots in the VindoTabs format become browser tasks and tabs. Reading checks and
// flattens the document without any lock; writing holds the writer for one transaction.
// Importing the same snapshot again adds nothing.

#include <optional>
#include <vector>

#include "browser/records.hpp"

namespace vindo {
struct Db;
}

namespace vindo::browser {

constexpr std::size_t kMaxSnapshotBytes = 33554432;
constexpr std::size_t kMaxSnapshotEntries = 50000;

// One tab entry or archived record, in the order they are written; a parent always comes first.
struct SnapshotRecord {
    std::optional<std::size_t> parent;
    const json* entry = nullptr; // points into the snapshot document
    bool archived = false;
};

// Checks the document and lists its entries.
Result<std::vector<SnapshotRecord>> flatten_tab_snapshot(const json& snapshot);
// Writes the entries in one transaction on the writer connection;
// {"matchedTabs","skippedTabs","tabsCreated","tasksCreated"}.
Result<json> write_tab_snapshot(const std::vector<SnapshotRecord>& records, DbConn& writer);
// Both halves; holds the writer lock only for the writing. Meant for the blocking pool.
Result<json> import_tab_snapshot(Db& db, const json& snapshot);

} // namespace vindo::browser
