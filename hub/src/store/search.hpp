#pragma once
// Full-text search over the rows of all chats or of one chat.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "util/json_fwd.hpp"

namespace vindo {

struct SearchHit {
    std::string chat_id;
    std::int64_t seq = 0;
    std::string kind;
    std::string snippet; // matches wrapped in U+0001 .. U+0002, "…" where text is left out
};

json search_hit_to_json(const SearchHit& hit);

// The text a person would search for in a row of this kind (may be empty).
std::string row_search_text(const std::string& kind, const json& body);
// Keeps row_texts in step with a row; runs inside the writer transaction of the row change.
Result<void> sync_row_text(DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& kind,
    const std::string& status, const json& body);
// Typed text as an FTS5 query of at most 12 quoted words, the last also a prefix; none when
// the text has no words.
std::optional<std::string> fts_query(std::string_view text);

Result<std::vector<SearchHit>> search_rows(Db& db, std::string_view text, std::int64_t limit);
// The statement search_chat_rows runs (?1 the match, ?2 the chat, ?3 the limit).
std::string_view chat_search_statement();
Result<std::vector<SearchHit>> search_chat_rows(
    Db& db, const std::string& chat_id, std::string_view text, std::int64_t limit);

} // namespace vindo
