#pragma once
// The reader of the companion's conversation journals: one sequential pass that checks the
// chain of records and builds an index of where the conversation's records lie, never their
// contents, so memory grows with the number of records and not with the file. Record contents
// are read again one at a time with read_journal_record.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/util.hpp"

namespace vindo::import {

// The longest line a journal may hold, its newline not counted.
inline constexpr std::uint64_t kJournalLineLimit = 33554432;

enum class JournalKind : std::uint8_t { Message = 0, Compaction = 1, Branch = 2 };

// One registered record (message, compaction or branch): fixed-width numbers only.
struct JournalEntry {
    std::uint32_t id_start = 0; // into JournalIndex::id_text
    std::uint16_t id_len = 0;
    std::uint64_t offset = 0; // first byte of the record's line
    std::uint32_t length = 0; // the line without its newline
    std::uint8_t kind = 0; // JournalKind
    std::uint8_t aside = 0; // a message kept out of the model's context
    std::uint8_t replay = 0; // may be replayed to a model
};

struct RunStateLocation {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::string key; // "data" or "nativeState"
};

// Identity hash: the map's keys are already keyed 64-bit hashes.
struct PassThroughHash {
    std::size_t operator()(std::uint64_t v) const { return static_cast<std::size_t>(v); }
};

struct JournalIndex {
    std::string session_id;
    std::optional<std::string> cwd;
    std::vector<JournalEntry> entries;
    // Every registered id, one after the other; entries point into it.
    std::string id_text;
    std::uint64_t hash_key[2] = { 0, 0 };
    std::unordered_map<std::uint64_t, std::uint32_t, PassThroughHash> by_hash;
    // Ids whose hash collides with a different, earlier id.
    std::unordered_map<std::string, std::uint32_t> collided;
    std::vector<std::uint32_t> shown; // the conversation as the user saw it
    std::vector<std::uint32_t> kept; // the conversation as kept for the model
    std::optional<json> binding;
    std::optional<json> origin;
    std::optional<RunStateLocation> state;
    std::uint64_t bytes_read = 0; // bytes of complete lines consumed
    std::uint64_t record_count = 0; // non-empty lines after the header
};

using JournalProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Opens the journal at `path` for reading. The companion's folder is outside input that can
// change at any moment, so the open never waits (a FIFO put in the journal's place cannot hang
// the import) and only a regular file is accepted, judged from the opened descriptor.
Result<OpenedFile> open_journal_file(const std::string& path);

// Reads the journal at `path` for the session `session_id`. `progress` may be empty.
Result<JournalIndex> read_journal(
    const std::string& path, std::string_view session_id, const JournalProgress& progress);

// Reads exactly `length` bytes at `offset` of the open journal `fd` into `buffer`; a file that
// has become shorter is reported as a change under the import.
Result<void> read_journal_record(int fd, std::uint64_t offset, std::uint32_t length, std::string& buffer);

// The index's tables.
JournalIndex new_journal_index();
std::uint32_t add_journal_entry(JournalIndex& index, std::string_view id, std::uint64_t offset, std::uint32_t length,
    JournalKind kind, bool aside, bool replay);
std::optional<std::uint32_t> find_journal_entry(const JournalIndex& index, std::string_view id);
// `what` is the subject of the failure: "An edit" or "A fork's context".
Result<std::uint32_t> resolve_journal_id(const JournalIndex& index, std::string_view id, std::string_view what);
bool entry_id_in_set(const std::unordered_set<std::string_view>& ids, const JournalIndex& index, std::uint32_t entry);
std::string_view journal_entry_id(const JournalIndex& index, std::uint32_t entry);

} // namespace vindo::import
