#pragma once
// Ranked full-text search over the notes (bm25, topic weighted over text over body), with the
// notes of the caller's project first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/note.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

std::string fts_prefix_query(std::string_view word);
// The full-text query of the words, none when there is no word of two or more characters.
std::optional<std::string> search_terms(std::string_view query);
std::string quote_sql_text(std::string_view status);
Result<std::vector<MemoryNote>> query_search_rows(DbConn& conn, const std::string& sql, const std::string& terms,
    const std::optional<std::string>& kind, std::int64_t limit, const std::optional<std::string>& scope, bool in_scope);
Result<std::vector<MemoryNote>> search_memory_notes(Hub& hub, std::string_view query,
    const std::optional<std::string>& kind, const std::vector<std::string>& statuses, std::int64_t limit,
    const std::optional<std::string>& project);

} // namespace vindo::memory
