#pragma once
// The owner's edits of notes from the Memory page: save, update, delete, comment, confirm and the
// answer to an open question. Each validates all of its arguments before it writes, writes in one
// transaction on the writer, and gives the note the owner's full trust.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/freshness.hpp"
#include "memory/note.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

// {"note", "updated"}: updated is true when a near-duplicate was overwritten.
Result<json> save_note_as_owner(Hub& hub, const json& args);
Result<json> update_note_as_owner(Hub& hub, const json& args);
// null.
Result<json> delete_memory_note(Hub& hub, const json& args);
// {"commentId"}.
Result<json> comment_as_owner(Hub& hub, const json& args);
Result<json> confirm_as_owner(Hub& hub, const json& args);
// {"ids"}: the notes the choice changed.
Result<json> resolve_owner_question(Hub& hub, const json& args);

// The writer transactions.
// Overwrites a near-duplicate with the owner's words, first withdrawing its question `qid`.
Result<MemoryNote> save_owner_note_tx(Db& db, const std::optional<std::string>& qid, const MemoryNote& note);
// Also the knowledge endpoint's insert; a missing body or scope is stored as empty text.
Result<MemoryNote> insert_memory_note_tx(
    Db& db, const NewNote& note, const std::optional<std::string>& body, const std::optional<std::string>& scope);

struct NoteUpdate {
    std::int64_t id = 0;
    MemoryNote base; // the note as read before the edit
    std::optional<std::vector<EvidenceHash>> rehash; // only when the owner confirms
    MemoryNote edited;
    std::optional<std::string> qid; // the question the edit withdraws
};
// Fails with ("invalid", "The note changed; read it again") when the stored note is no longer
// the base.
Result<MemoryNote> update_note_tx(Db& db, const NoteUpdate& update);

bool is_not_active_or_retired(std::string_view text);

} // namespace vindo::memory
