#pragma once
// Comments on notes (a disputing comment marks the note disputed), the full detail of a note, and
// the confirmation that a note is still true.

#include <cstdint>
#include <optional>
#include <string>

#include "memory/note.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

Result<std::string> check_comment_text(std::string_view text);
Result<std::int64_t> insert_comment(DbConn& conn, std::int64_t note_id, const std::string& author,
    std::string_view text, json source, const std::optional<json>& proposal, bool dispute);
Result<std::int64_t> add_agent_comment(
    Hub& hub, std::int64_t note_id, std::string_view text, const json& source, bool dispute);
Result<std::vector<json>> note_comments(DbConn& conn, std::int64_t note_id);
Result<std::vector<json>> note_versions(DbConn& conn, std::int64_t note_id);
Result<json> note_detail(Hub& hub, std::int64_t note_id);

Result<MemoryNote> confirm_note_freshness(
    Db& db, std::int64_t id, bool as_owner, const std::optional<std::string>& text, const json& source);

} // namespace vindo::memory
