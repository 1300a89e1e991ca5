#pragma once
// A memory note as stored in `memories`, its JSON form, the trust its provenance confers, and the
// store that reads and writes notes (with a version row for every replaced content) and the
// memory's settings keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::memory {

// The column list every note query selects, in the order note_from_row reads them.
inline constexpr const char* kNoteColumns = "id, kind, topic, text, source, status, question, created_at, updated_at, "
                                            "used_at, uses, scope, body, verified_at, review_at, freshness, "
                                            "freshness_reason";

inline constexpr std::int64_t kKnowledgeReviewMs = 2'592'000'000;
inline constexpr std::int64_t kLessonReviewMs = 7'776'000'000;

struct MemoryNote {
    std::int64_t id = 0;
    std::string kind;
    std::string topic;
    std::string text;
    json source = json::object();
    std::string status = "active";
    std::optional<json> question;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> used_at;
    std::int64_t uses = 0;
    std::string scope;
    std::string body;
    std::optional<std::int64_t> verified_at;
    std::optional<std::int64_t> review_at;
    std::string freshness = "fresh";
    std::string freshness_reason;
};

// The fields of a note to insert (already validated); scope and body travel beside it.
struct NewNote {
    std::string kind;
    std::string topic;
    std::string text;
    std::string status = "active";
    json source = json::object();
    std::optional<json> question;
};

using TrustLevel = int;

// Reads the columns of kNoteColumns by position.
Result<MemoryNote> note_from_row(const Statement& row);
// Runs a prepared, bound statement and maps every row.
Result<std::vector<MemoryNote>> collect_note_rows(Statement& statement);
json note_to_json(const MemoryNote& note);
// The text parsed as JSON, or none.
std::optional<json> parse_json_column(std::string_view text);

TrustLevel source_trust(const json& source);
TrustLevel source_name_trust(std::string_view name);
bool is_core_kind(const MemoryNote& note);
bool is_core_kind(std::string_view kind);
// A question that only waits for the owner's OK: an object whose "by" is "review".
bool is_review_question(const json& question);
// When a note of this kind verified at `at` falls due; none for kinds that never do.
std::optional<std::int64_t> review_date(std::string_view kind, std::int64_t at);

// The store.
Result<MemoryNote> load_memory_note(DbConn& conn, std::int64_t id);
Result<std::vector<MemoryNote>> notes_with_topic(Db& db, const std::string& topic);
Result<MemoryNote> insert_memory_row(DbConn& conn, const NewNote& note);
Result<MemoryNote> insert_memory_note(
    DbConn& conn, const NewNote& note, const std::string& body, const std::string& scope);
Result<MemoryNote> update_note_versioned(
    DbConn& conn, MemoryNote note, std::optional<bool> curated, const std::string& by, const std::string& reason);
Result<MemoryNote> write_note_change(DbConn& conn, const MemoryNote& note, std::optional<bool> curated);
bool note_content_equal(const MemoryNote& a, const MemoryNote& b);
Result<void> mark_notes_used(Db& db, const std::vector<std::int64_t>& ids);

// Figures the database keeps up to date as notes change, read without counting the notes: the
// notes that are not retired, those that need the owner's review, and those that wait for the
// curator (active, uncurated and without a question).
enum class NoteCount { Live, NeedingReview, Uncurated };
Result<std::int64_t> read_note_count(DbConn& conn, NoteCount which);

Result<void> put_memory_setting(Db& db, const std::string& key, const std::string& value);
Result<std::optional<std::string>> read_memory_setting(Db& db, const std::string& key);
Result<void> delete_memory_setting(Db& db, const std::string& key);

// "Note #<id> does not exist".
ApiError note_missing(std::int64_t id);

} // namespace vindo::memory
