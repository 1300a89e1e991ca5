#include "store/streaming_row.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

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

bool continues_character(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends the contents of the JSON string of `text` (no quotes), as dump_json writes them. A long
// text is escaped a slice at a time, each cut before a byte that begins a character (or is none),
// so that the writer's copy of what it escapes stays small; escaping is the same on both sides of
// such a cut, invalid bytes included.
void escape_into(std::string& out, std::string_view text)
{
    constexpr std::size_t kSlice = 64 * 1024;
    std::optional<JsonWriter> writer;
    while (!text.empty()) {
        std::size_t n = std::min(text.size(), kSlice);
        while (n < text.size() && n > 1 && continues_character(text[n]))
            --n;
        const std::string_view slice = text.substr(0, n);
        text.remove_prefix(n);
        const bool plain = std::all_of(slice.begin(), slice.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
        });
        if (plain) {
            out.append(slice);
            continue;
        }
        if (!writer)
            writer.emplace(out);
        const std::size_t at = out.size();
        writer->string(slice);
        // Drop the writer's quotes: the closing one at the end, the opening one where it began.
        out.pop_back();
        out.erase(at, 1);
    }
}

// Where the text that can be stored now ends: a character whose other bytes are still to come
// waits for them.
std::size_t storable_end(const GrowingText& text)
{
    const std::size_t n = text.value.size();
    return n - std::min(unfinished_character(text.value), n - std::min(text.stored, n));
}

} // namespace

void append_text(GrowingText& text, std::string_view piece)
{
    text.value.append(piece);
}

void write_json_string(std::string& out, const GrowingText& text)
{
    out.push_back('"');
    escape_into(out, text.value);
    out.push_back('"');
}

std::string take_text(GrowingText& text)
{
    std::string value = std::move(text.value);
    text = GrowingText {};
    return value;
}

std::size_t unstored_size(const GrowingText& text)
{
    const std::size_t end = storable_end(text);
    return end > text.stored ? end - text.stored : 0;
}

std::size_t write_unstored(std::string& piece, std::string_view key, GrowingText& text, bool first, std::size_t limit)
{
    const std::size_t from = text.stored;
    std::size_t upto = storable_end(text);
    if (upto <= from || limit == 0)
        return 0;
    if (upto - from > limit) {
        upto = from + limit;
        while (upto > from + 1 && continues_character(text.value[upto]))
            --upto;
    }
    const std::string_view part = std::string_view(text.value).substr(from, upto - from);
    // Room for the text, a little of its escaping and what closes it, at once: a piece grown past
    // an exact fit would double.
    piece.reserve(piece.size() + key.size() + part.size() + part.size() / 16 + 16);
    if (!first)
        piece.push_back(',');
    {
        JsonWriter writer(piece);
        writer.string(key);
    }
    piece += ":\"";
    escape_into(piece, part);
    piece.push_back('"');
    text.stored = upto;
    return part.size();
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
            // Taken in the order of the places' numbers: the object lists them in the order of
            // their text ("10000" before "2"), and a place opens its entry only once every entry
            // before it is there.
            std::vector<std::pair<std::size_t, const json*>> places;
            places.reserve(part.size());
            for (const auto& [place, entry] : part.items())
                places.emplace_back(std::strtoul(place.c_str(), nullptr, 10), &entry);
            std::stable_sort(
                places.begin(), places.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [at, entry] : places) {
                // A place far past the end is no piece this store wrote.
                if (at > list.size() + 1024)
                    continue;
                while (list.size() <= at)
                    list.push_back(json::object());
                add_piece(list[at], *entry);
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
        // Numbered first and inserted as plain values: an insert that selected from its own table
        // would go through a temporary copy of what it inserts.
        std::int64_t n = 0;
        {
            TRY_ASSIGN(Statement last,
                tx.cached("SELECT coalesce((SELECT max(n) FROM row_pieces WHERE chat_id=?1 AND seq=?2), 0) FROM rows "
                          "WHERE chat_id=?1 AND seq=?2 AND status='streaming'"));
            last.bind(1, chat_id).bind(2, seq);
            TRY_ASSIGN(bool streaming, last.step());
            if (!streaming)
                return {};
            n = last.int64(0) + 1;
        }
        TRY_ASSIGN(Statement stmt, tx.cached("INSERT INTO row_pieces(chat_id, seq, n, piece) VALUES (?1, ?2, ?3, ?4)"));
        stmt.bind(1, chat_id).bind(2, seq).bind(3, n).bind_unowned(4, piece);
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
