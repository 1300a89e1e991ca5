#include "store/streaming_row.hpp"

#include <algorithm>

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

Result<void> store_streaming_body(Db& db, const std::string& chat_id, std::int64_t seq, const std::string& body)
{
    // Only a row that still streams: a save that comes late never undoes the row's final write.
    TRY(with_writer(db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("UPDATE rows SET body=?3, updated_at=?4 WHERE chat_id=?1 AND seq=?2 AND status='streaming'"));
        stmt.bind(1, chat_id).bind(2, seq).bind(3, std::string_view(body)).bind(4, now_ms());
        return stmt.run();
    }));
    note_rows_changed(db, chat_id, seq);
    return {};
}

} // namespace vindo
