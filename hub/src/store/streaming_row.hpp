#pragma once
// A row whose body grows while it is written: a reply streaming in. About once a second what came since the last
// store is stored as a piece of its own beside the row, which is never rewritten while it grows:
// a long reply costs its own bytes once, however long it streams, rather than its whole body
// again every second. Readers of the row see its body with its pieces added; the row's final
// write stores the body whole and drops the pieces. A stop or a crash loses at most the last
// second: a start finds the pieces of a row left streaming and folds them into its body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "util/json_fwd.hpp"

namespace vindo {

// A text that grows by appending. Only the text itself is kept: its JSON form is made when a part
// of it is stored, once for each part, rather than kept beside it (a long reply would be held
// twice while it streams).
struct GrowingText {
    std::string value;
    // How much of `value` is stored already, as the row's body or its pieces. It never ends inside
    // a character: the start of one whose other bytes have not arrived yet waits for them.
    std::size_t stored = 0;
};

// How many bytes at the end of `text` begin a UTF-8 character whose other bytes are still to
// come (0 to 3).
std::size_t unfinished_character(std::string_view text);

void append_text(GrowingText& text, std::string_view piece);
// Appends the text as a JSON string, quotes included, as dump_json writes it.
void write_json_string(std::string& out, const GrowingText& text);
// Hands the text over (the final body takes it) and leaves `text` empty.
std::string take_text(GrowingText& text);

// When a growing row is stored next: more than a second after its last store (a clock that went
// backwards counts as not yet).
inline bool streaming_save_due(
    std::chrono::steady_clock::time_point last_save, std::chrono::steady_clock::time_point now)
{
    return now > last_save && now - last_save > std::chrono::seconds(1);
}

// How much of the text a store would take now.
std::size_t unstored_size(const GrowingText& text);

// The most text one stored piece carries. What came in one second past it (a provider that sends
// a long reply at once) is stored as several pieces, one after the other, so that neither a piece
// nor the storage's copy of it grows with the reply.
inline constexpr std::size_t kStoredPieceText = std::size_t { 1 } << 20;

// Writes `"key":"<what came since the last store>"` into the piece being built (after a comma
// unless `first`), at most `limit` bytes of the text (less when a character would be cut), and
// marks that much stored. Gives how many bytes of the text it took: none (and nothing written)
// when nothing new came or `limit` is 0.
std::size_t write_unstored(
    std::string& piece, std::string_view key, GrowingText& text, bool first, std::size_t limit = SIZE_MAX);

// Adds a stored piece to a body: each text member of the piece is appended to the body's text of
// that name, and an object member {"<index>": {...}} adds its parts, in the same way, to the
// body's list of that name at those places (a place past the end opens a new entry).
void add_piece(json& body, const json& piece);

// Stores a piece (a JSON object as add_piece takes it) of a row that is still "streaming"; a
// piece that comes after the row's final write is dropped.
Result<void> store_streaming_piece(Db& db, const std::string& chat_id, std::int64_t seq, std::string_view piece);

// Adds the stored pieces of the row (chat_id, seq) to `body`, on a connection that reads.
Result<void> add_stored_pieces(DbConn& conn, const std::string& chat_id, std::int64_t seq, json& body);
// Drops the stored pieces of a row whose body is written whole (inside the writer's transaction).
Result<void> drop_stored_pieces(DbConn& tx, const std::string& chat_id, std::int64_t seq);
// The rows with stored pieces, as (chat_id, seq).
Result<std::vector<std::pair<std::string, std::int64_t>>> rows_with_pieces(DbConn& conn);

} // namespace vindo
