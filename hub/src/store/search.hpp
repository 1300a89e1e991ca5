#pragma once
// Full-text search over the rows of all chats or of one chat.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/search_text.hpp"
#include "util/json_fwd.hpp"

namespace vindo {

struct SearchHit {
    std::string chat_id;
    std::int64_t seq = 0;
    std::string kind;
    std::string snippet; // matches wrapped in U+0001 .. U+0002, "…" where text is left out
};

json search_hit_to_json(const SearchHit& hit);

// Search text is indexed after the row change that needs it, in batches, so a commit does not
// pay for the full-text index. The change leaves a marker in row_texts_pending inside its own
// transaction; the marker outlives a crash and index_pending_texts later brings row_texts (and
// with it the full-text index) in step with whatever the row then holds, or its removal.
//
// Marks a changed row whose search text may have changed; runs inside the writer transaction of
// the row change.
Result<void> mark_row_text(
    DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& kind, const std::string& status);
// Whether a new row needs the marker (a new row without text needs none), decided before the
// caller takes the writer.
bool new_row_needs_text(const std::string& kind, const std::string& status, const json& body);
// Marks a row that was removed (or changed by a statement of its own).
Result<void> mark_row_text(DbConn& tx, const std::string& chat_id, std::int64_t seq);
// The bytes of row bodies a batch of the indexer reads at most, unless one row alone has more.
constexpr std::size_t kIndexBatchBytes = 8u << 20;
// Indexes up to `max` marked rows (of one chat when `chat_id` is given) inside the caller's
// writer transaction, stopping before a body that would take the bodies read past `max_bytes`
// (never before the first); returns how many markers it cleared. `read_bytes`, when given, gets
// the bytes of the bodies it read. `stop`, when given, is asked before each row after the first:
// once it answers true the batch ends with the rows whose texts are written, and the rest keep
// their markers. `yield`, asked likewise, ends the batch early with every row taken so far
// indexed, as a full batch ends.
Result<std::size_t> index_pending_texts_in(DbConn& tx, const std::string* chat_id, std::size_t max,
    std::size_t max_bytes = kIndexBatchBytes, std::size_t* read_bytes = nullptr, const std::function<bool()>& stop = {},
    const std::function<bool()>& yield = {});
// The same in transactions of its own, in batches, until no marker (of that chat) is left, or
// until `stop` (asked before each batch and each row) answers true: the markers left stay for
// later. A write someone waits on (UrgentWrite) ends a batch at its next row and goes before the
// next batch.
Result<std::size_t> index_pending_texts(
    Db& db, const std::string* chat_id = nullptr, const std::function<bool()>& stop = {});
// Typed text as an FTS5 query of at most 12 quoted words, the last also a prefix; none when
// the text has no words.
std::optional<std::string> fts_query(std::string_view text);

// Both searches read on a reader and never wait for the writer: rows still marked (in the hub, or
// in the chat) are matched by their current text beside the index, so a search never misses a row
// committed before it began.
Result<std::vector<SearchHit>> search_rows(Db& db, std::string_view text, std::int64_t limit);
// The statement search_chat_rows runs (?1 the match, ?2 the chat, ?3 the limit).
std::string_view chat_search_statement();
Result<std::vector<SearchHit>> search_chat_rows(
    Db& db, const std::string& chat_id, std::string_view text, std::int64_t limit);

} // namespace vindo
