#include "store/streaming_row.hpp"

#include <algorithm>
#include <cstdlib>

#include "store/context_cache.hpp"
#include "util/json.hpp"
#include "util/util.hpp"

namespace vindo {

std::size_t unfinished_character(std::string_view text)
{
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for the lead byte
        std::size_t need = 0;
        if ((c & 0xE0) == 0xC0)
            need = 2;
        else if ((c & 0xF0) == 0xE0)
            need = 3;
        else if ((c & 0xF8) == 0xF0)
            need = 4;
        return need > back ? back : 0;
    }
    return 0;
}

namespace {

// Appends the contents of the JSON string of `text` (no quotes), as dump_json writes them.
void escape_into(std::string& out, std::string_view text)
{
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    });
    if (plain) {
        out.append(text);
        return;
    }
    const std::size_t at = out.size();
    {
        JsonWriter writer(out);
        writer.string(text);
    }
    // Drop the writer's quotes: the closing one at the end, the opening one where it began.
    out.pop_back();
    out.erase(at, 1);
}

} // namespace

void append_text(GrowingText& text, std::string_view piece)
{
    if (piece.empty())
        return;
    // Only the new bytes (and those held back before them) are escaped: what came earlier is
    // never escaped again.
    const std::size_t from = text.value.size() - text.held;
    text.value.append(piece);
    const std::size_t hold = std::min(unfinished_character(text.value), text.value.size() - from);
    const std::size_t upto = text.value.size() - hold;
    if (upto > from)
        escape_into(text.escaped, std::string_view(text.value).substr(from, upto - from));
    text.held = hold;
}

void write_json_string(std::string& out, const GrowingText& text)
{
    out.push_back('"');
    out.append(text.escaped);
    if (text.held)
        escape_into(out, std::string_view(text.value).substr(text.value.size() - text.held));
    out.push_back('"');
}

std::string take_text(GrowingText& text)
{
    std::string value = std::move(text.value);
    text = GrowingText {};
    return value;
}

bool write_unstored(std::string& piece, std::string_view key, GrowingText& text, bool first)
{
    if (text.stored >= text.escaped.size())
        return false;
    // Room for the text and what closes it, at once: a piece grown past an exact fit by its closing
    // quote would double, and a long reply's first piece holds all of it.
    piece.reserve(piece.size() + key.size() + (text.escaped.size() - text.stored) + 16);
    if (!first)
        piece.push_back(',');
    {
        JsonWriter writer(piece);
        writer.string(key);
    }
    piece += ":\"";
    piece.append(text.escaped, text.stored);
    piece.push_back('"');
    text.stored = text.escaped.size();
    return true;
}

void add_piece(json& body, const json& piece)
{
    if (!body.is_object() || !piece.is_object())
        return;
    for (const auto& [key, part] : piece.items()) {
        if (part.is_string()) {
            json& into = body[key];
            if (into.is_string())
                into.get_ref<std::string&>() += part.get_ref<const std::string&>();
            else
                into = part;
        } else if (part.is_object()) {
            json& list = body[key];
            if (!list.is_array())
                list = json::array();
            for (const auto& [place, entry] : part.items()) {
                const std::size_t at = std::strtoul(place.c_str(), nullptr, 10);
                // A place far past the end is no piece this store wrote.
                if (at > list.size() + 1024)
                    continue;
                while (list.size() <= at)
                    list.push_back(json::object());
                add_piece(list[at], entry);
            }
        }
    }
}

Result<void> store_streaming_piece(Db& db, const std::string& chat_id, std::int64_t seq, std::string_view piece)
{
    if (piece == "{}")
        return {};
    // The row's own record stays as it was opened, small, and is not written at all: a save
    // writes the piece and nothing else. A piece that comes late never adds to a row its final
    // write ended.
    TRY(with_transaction(db, [&](DbConn& tx) -> Result<void> {
        TRY_ASSIGN(Statement stmt,
            tx.cached("INSERT INTO row_pieces(chat_id, seq, n, piece) SELECT ?1, ?2, "
                      "coalesce((SELECT max(n) FROM row_pieces WHERE chat_id=?1 AND seq=?2), 0) + 1, ?3 "
                      "WHERE EXISTS (SELECT 1 FROM rows WHERE chat_id=?1 AND seq=?2 AND status='streaming')"));
        stmt.bind(1, chat_id).bind(2, seq).bind(3, piece);
        return stmt.run();
    }));
    note_rows_changed(db, chat_id, seq);
    return {};
}

Result<void> add_stored_pieces(DbConn& conn, const std::string& chat_id, std::int64_t seq, json& body)
{
    TRY_ASSIGN(Statement stmt, conn.cached("SELECT piece FROM row_pieces WHERE chat_id=?1 AND seq=?2 ORDER BY n"));
    stmt.bind(1, chat_id).bind(2, seq);
    for (;;) {
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return {};
        if (auto piece = parse_json(stmt.text_view(0)))
            add_piece(body, *piece);
    }
}

Result<void> drop_stored_pieces(DbConn& tx, const std::string& chat_id, std::int64_t seq)
{
    TRY_ASSIGN(Statement stmt, tx.cached("DELETE FROM row_pieces WHERE chat_id=?1 AND seq=?2"));
    stmt.bind(1, chat_id).bind(2, seq);
    return stmt.run();
}

Result<std::vector<std::pair<std::string, std::int64_t>>> rows_with_pieces(DbConn& conn)
{
    TRY_ASSIGN(Statement stmt, conn.prepare("SELECT DISTINCT chat_id, seq FROM row_pieces"));
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (;;) {
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return out;
        out.emplace_back(stmt.text(0), stmt.int64(1));
    }
}

} // namespace vindo
