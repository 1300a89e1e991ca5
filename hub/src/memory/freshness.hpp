#pragma once
// Note evidence (the chat and the files a note rests on) and note freshness: re-hashing evidence
// files, due dates, disputes, the periodic pass, and the durable marks that become one
// "memory.changed" notice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/note.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

inline constexpr std::size_t kEvidenceHashLimit = 16'777'216;
inline constexpr std::int64_t kFreshnessPassMs = 600'000;

// Evidence.
std::optional<std::string> hash_file_direct(const std::string& path);
// {"path", "hash"} or null.
json file_evidence_json(const std::string& path);
// Through the sandboxed helper when the hub has a sandbox, else in this process. Never fails.
std::optional<std::string> hash_evidence_file(Db& db, const std::string& path);
bool path_is_missing(const std::string& path);
json evidence_to_json(const Statement& row);
Result<std::vector<json>> query_note_evidence(DbConn& conn, std::int64_t id);
Result<std::vector<json>> read_note_evidence(Db& db, std::int64_t id);
Result<std::vector<std::int64_t>> notes_with_file_evidence(DbConn& conn);

// Freshness.
struct EvidenceCheck {
    json entry;
    bool changed = false;
    bool unreadable = false;
};
struct EvidenceHash {
    std::int64_t id = 0;
    std::optional<std::string> hash;
};

std::vector<EvidenceCheck> check_file_evidence(Db& db, const json& source, const std::vector<json>& entries);
Result<void> refresh_note_freshness(Db& db, std::int64_t id);
Result<MemoryNote> read_memory_note(Db& db, std::int64_t id);
Result<void> mark_freshness_changed(DbConn& conn, std::int64_t id);
Result<void> flush_freshness_changes(Hub& hub);
Result<void> run_freshness_pass(Hub& hub);
void mark_note_verified(MemoryNote& note, std::int64_t now);
Result<std::vector<EvidenceHash>> check_evidence_readable(Db& db, std::int64_t id, bool allow_missing);
Result<void> rehash_note_evidence(
    DbConn& conn, MemoryNote& note, const std::vector<EvidenceHash>& hashes, bool record_missing);

} // namespace vindo::memory
