#include "store/rows.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "store/blob_reader.hpp"
#include "store/context_cache.hpp"
#include "store/long_reads.hpp"
#include "store/search.hpp"
#include "store/streaming_row.hpp"
#include "util/json_text.hpp"
#include "util/text_buffers.hpp"
#include "util/util.hpp"

namespace vindo {

ordered_json serialize_row(const Row& row)
{
    ordered_json out = ordered_json::object();
    out["chatId"] = row.chat_id;
    out["seq"] = row.seq;
    out["kind"] = row.kind;
    out["status"] = row.status;
    out["createdAt"] = row.created_at;
    out["updatedAt"] = row.updated_at;
    out["body"] = ordered_json(row.body);
    return out;
}

Result<Row> deserialize_row(const json& value)
{
    if (!value.is_object())
        return fail(json_error("a row must be an object"));
    auto need = [&](const char* key) -> const json* {
        auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };
    const json* chat_id = need("chatId");
    const json* seq = need("seq");
    const json* kind = need("kind");
    const json* status = need("status");
    const json* created = need("createdAt");
    const json* updated = need("updatedAt");
    const json* body = need("body");
    if (!chat_id || !seq || !kind || !status || !created || !updated || !body)
        return fail(json_error("a row lacks one of chatId, seq, kind, status, createdAt, updatedAt, body"));
    if (!chat_id->is_string() || !kind->is_string() || !status->is_string() || !seq->is_number_integer()
        || !created->is_number_integer() || !updated->is_number_integer())
        return fail(json_error("a row member has the wrong type"));
    Row row;
    row.chat_id = chat_id->get<std::string>();
    row.seq = seq->get<std::int64_t>();
    row.kind = kind->get<std::string>();
    row.status = status->get<std::string>();
    row.created_at = created->get<std::int64_t>();
    row.updated_at = updated->get<std::int64_t>();
    row.body = *body;
    return row;
}

ordered_json row_page_to_json(const RowPage& page)
{
    ordered_json rows = ordered_json::array();
    for (const auto& r : page.rows)
        rows.push_back(serialize_row(r));
    ordered_json out = ordered_json::object();
    out["hasNewer"] = page.has_newer;
    out["hasOlder"] = page.has_older;
    out["rows"] = std::move(rows);
    return out;
}

namespace {

// Every column of kRowColumns but the body.
Row row_columns_from_sql(const Statement& stmt)
{
    Row row;
    row.chat_id = stmt.text(0);
    row.seq = stmt.int64(1);
    row.kind = stmt.text(2);
    row.status = stmt.text(3);
    row.created_at = stmt.int64(4);
    row.updated_at = stmt.int64(5);
    return row;
}

} // namespace

Row row_from_sql(DbConn& conn, const Statement& stmt)
{
    Row row = row_columns_from_sql(stmt);
    auto body = parse_json(stmt.text_view(6));
    row.body = body ? std::move(*body) : json(nullptr);
    // A row that streams has what came since it opened stored as pieces beside it. A piece that
    // cannot be read leaves the row as far as it got.
    if (row.status == "streaming")
        (void)add_stored_pieces(conn, row.chat_id, row.seq, row.body);
    return row;
}

namespace {

template <class B> Result<Row> query_one(DbConn& conn, std::string_view sql, const std::string& a, const B& b)
{
    TRY_ASSIGN(Statement stmt, conn.cached(sql));
    stmt.bind(1, a).bind(2, b);
    TRY(stmt.step_row());
    return row_from_sql(conn, stmt);
}

const std::string kGetRow = std::string("SELECT ") + kRowColumns + " FROM rows WHERE chat_id=?1 AND seq=?2";
const std::string kFirstOfKind
    = std::string("SELECT ") + kRowColumns + " FROM rows WHERE chat_id=?1 AND kind=?2 ORDER BY seq LIMIT 1";

// The body's length, which the page's budget counts, is counted here from the text read rather
// than by length() in the statement: SQLite would read a long body from its pages a second time
// for it.
constexpr const char* kPageColumns = "chat_id, seq, kind, status, created_at, updated_at, "
                                     "CASE WHEN kind='seed' THEN json_remove(body, '$.rows') ELSE body END";
const std::string kPageNewer
    = std::string("SELECT ") + kPageColumns + " FROM rows WHERE chat_id=?1 AND seq>?2 ORDER BY seq ASC LIMIT ?3";
const std::string kPageOlder
    = std::string("SELECT ") + kPageColumns + " FROM rows WHERE chat_id=?1 AND seq<?2 ORDER BY seq DESC LIMIT ?3";
// For a page sent as text: the body only of the rows read as values (those that stream and seeds),
// and the rowid, by which the stored body of the others is read straight into the page.
constexpr const char* kPageTextColumns
    = "chat_id, seq, kind, status, created_at, updated_at, "
      "CASE WHEN kind='seed' THEN json_remove(body, '$.rows') WHEN status='streaming' THEN body END, id";
const std::string kPageTextNewer
    = std::string("SELECT ") + kPageTextColumns + " FROM rows WHERE chat_id=?1 AND seq>?2 ORDER BY seq ASC LIMIT ?3";
const std::string kPageTextOlder
    = std::string("SELECT ") + kPageTextColumns + " FROM rows WHERE chat_id=?1 AND seq<?2 ORDER BY seq DESC LIMIT ?3";

Result<bool> probe(DbConn& conn, std::string_view sql, const std::string& chat_id, std::int64_t seq)
{
    TRY_ASSIGN(Statement stmt, conn.cached(sql));
    stmt.bind(1, chat_id).bind(2, seq);
    return stmt.step();
}

} // namespace

Result<Row> query_one_row(DbConn& conn, std::string_view sql, const std::string& a, std::int64_t b)
{
    return query_one(conn, sql, a, b);
}

Result<Row> query_one_row(DbConn& conn, std::string_view sql, const std::string& a, const std::string& b)
{
    return query_one(conn, sql, a, b);
}

namespace {

// What a new row stores besides its place: made before the write, so that the one thread that
// runs the writer's queue spends no time on it.
struct NewRow {
    std::string body;
    bool needs_text = false;
};

NewRow prepare_row(const std::string& kind, const std::string& status, const json& body)
{
    return NewRow { dump_json(body), new_row_needs_text(kind, status, body) };
}

struct Placed {
    std::int64_t seq = 0;
    std::int64_t at = 0;
};

Result<Placed> insert_prepared(
    DbConn& tx, const std::string& chat_id, const std::string& kind, const std::string& status, const NewRow& row)
{
    const std::int64_t t = now_ms();
    std::int64_t seq = 0;
    // Read back by a query of its own: a statement with RETURNING builds a temporary table of its
    // results at every run, which cost the writer more than the read.
    {
        TRY_ASSIGN(Statement stmt,
            tx.cached("UPDATE chats SET last_seq=last_seq+1, activity_at=?2, updated_at=?2 WHERE id=?1"));
        stmt.bind(1, chat_id).bind(2, t);
        TRY(stmt.run());
    }
    {
        TRY_ASSIGN(Statement stmt, tx.cached("SELECT last_seq FROM chats WHERE id=?1"));
        stmt.bind(1, chat_id);
        TRY(stmt.step_row());
        seq = stmt.int64(0);
    }
    {
        TRY_ASSIGN(Statement stmt,
            tx.cached("INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)"));
        stmt.bind(1, chat_id).bind(2, seq).bind(3, kind).bind(4, status).bind(5, t).bind_unowned(6, row.body);
        TRY(stmt.run());
    }
    if (row.needs_text)
        TRY(mark_row_text(tx, chat_id, seq));
    return Placed { seq, t };
}

} // namespace

Result<Row> insert_row(
    DbConn& tx, const std::string& chat_id, const std::string& kind, const std::string& status, const json& body)
{
    TRY_ASSIGN(Placed placed, insert_prepared(tx, chat_id, kind, status, prepare_row(kind, status, body)));
    return Row { chat_id, placed.seq, kind, status, placed.at, placed.at, body };
}

Result<Row> append_row(
    Db& db, const std::string& chat_id, const std::string& kind, const std::string& status, const json& body)
{
    const NewRow row = prepare_row(kind, status, body);
    TRY_ASSIGN(Placed placed,
        with_transaction(db, [&](DbConn& tx) { return insert_prepared(tx, chat_id, kind, status, row); }));
    return Row { chat_id, placed.seq, kind, status, placed.at, placed.at, body };
}

namespace {

// What a changed row keeps of its stored self.
struct Changed {
    std::string kind;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// `text` is the body's dump, made before the writer is taken where the caller can.
Result<Changed> change_prepared(
    DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& status, const std::string& text)
{
    Changed changed;
    changed.updated_at = now_ms();
    // The pieces go before the body is written: the pages they free take the body, so that the
    // file gets the reply's text once more rather than twice.
    TRY(drop_stored_pieces(tx, chat_id, seq));
    {
        TRY_ASSIGN(Statement stmt, tx.cached("SELECT kind, created_at FROM rows WHERE chat_id=?1 AND seq=?2"));
        stmt.bind(1, chat_id).bind(2, seq);
        TRY(stmt.step_row());
        changed.kind = stmt.text(0);
        changed.created_at = stmt.int64(1);
    }
    {
        // Read back by the query above, not RETURNING: with RETURNING, SQLite keeps a statement
        // journal for the change, in memory here, and every page the new body took over from the
        // pieces just dropped was copied into it first: a long reply's final write held its text
        // once more than the write itself needs.
        TRY_ASSIGN(
            Statement stmt, tx.cached("UPDATE rows SET status=?3, body=?4, updated_at=?5 WHERE chat_id=?1 AND seq=?2"));
        // A reply's body can be tens of megabytes: SQLite makes the stored record of it in any
        // case, and a copy for the binding would be one more.
        stmt.bind(1, chat_id).bind(2, seq).bind(3, status).bind_unowned(4, text).bind(5, changed.updated_at);
        TRY(stmt.run());
    }
    TRY(mark_row_text(tx, chat_id, seq, changed.kind, status));
    return changed;
}

// The body comes back as given rather than parsed from what was stored: the stored text is its
// dump, so both read and print the same.
Row changed_row(
    const std::string& chat_id, std::int64_t seq, const std::string& status, const json& body, Changed changed)
{
    return Row { chat_id, seq, std::move(changed.kind), status, changed.created_at, changed.updated_at, body };
}

} // namespace

Result<Row> change_row(
    DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& status, const json& body)
{
    TRY_ASSIGN(Changed changed, change_prepared(tx, chat_id, seq, status, dump_json_sized(body)));
    return changed_row(chat_id, seq, status, body, std::move(changed));
}

Result<Row> change_row_head(
    DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& status, const std::string& body_text)
{
    TRY_ASSIGN(Changed changed, change_prepared(tx, chat_id, seq, status, body_text));
    return changed_row(chat_id, seq, status, json(), std::move(changed));
}

Result<Row> update_row(
    Db& db, const std::string& chat_id, std::int64_t seq, const std::string& status, const json& body)
{
    const std::string text = dump_json_sized(body);
    TRY_ASSIGN(Changed changed,
        with_transaction(db, [&](DbConn& tx) { return change_prepared(tx, chat_id, seq, status, text); }));
    note_rows_changed(db, chat_id, seq);
    return changed_row(chat_id, seq, status, body, std::move(changed));
}

Result<void> delete_row(Db& db, const std::string& chat_id, std::int64_t seq)
{
    TRY(with_transaction(db, [&](DbConn& tx) -> Result<void> {
        TRY_ASSIGN(Statement stmt, tx.cached("DELETE FROM rows WHERE chat_id=?1 AND seq=?2"));
        stmt.bind(1, chat_id).bind(2, seq);
        TRY(stmt.run());
        TRY(drop_stored_pieces(tx, chat_id, seq));
        // The row's search text goes with it, or search would keep finding a removed row.
        return mark_row_text(tx, chat_id, seq);
    }));
    note_rows_changed(db, chat_id, seq);
    return {};
}

Result<Row> get_row(Db& db, const std::string& chat_id, std::int64_t seq)
{
    return with_reader(db, [&](DbConn& conn) { return query_one_row(conn, kGetRow, chat_id, seq); });
}

Result<std::optional<Row>> first_row_of_kind(Db& db, const std::string& chat_id, const std::string& kind)
{
    return with_reader(db, [&](DbConn& conn) -> Result<std::optional<Row>> {
        TRY_ASSIGN(Statement stmt, conn.cached(kFirstOfKind));
        stmt.bind(1, chat_id).bind(2, kind);
        TRY_ASSIGN(bool found, stmt.step());
        if (!found)
            return std::optional<Row> {};
        return std::optional<Row>(row_from_sql(conn, stmt));
    });
}

void write_row_head(std::string& out, const Row& row)
{
    JsonWriter writer(out);
    writer.raw("{\"chatId\":");
    writer.string(row.chat_id);
    writer.raw(",\"seq\":");
    writer.integer(row.seq);
    writer.raw(",\"kind\":");
    writer.string(row.kind);
    writer.raw(",\"status\":");
    writer.string(row.status);
    writer.raw(",\"createdAt\":");
    writer.integer(row.created_at);
    writer.raw(",\"updatedAt\":");
    writer.integer(row.updated_at);
    writer.raw(",\"body\":");
}

namespace {

// The length of a text as SQLite's length() counts it: characters up to the first NUL, a byte at
// or above 0xC0 taking the continuation bytes after it along.
std::int64_t sql_text_length(std::string_view text)
{
    std::int64_t length = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        // Eight ASCII bytes without a NUL at a time: most text is that.
        while (n - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            if ((word & highs) || ((word - ones) & ~word & highs))
                break;
            length += 8;
            i += 8;
        }
        if (i >= n || text[i] == '\0')
            return length;
        ++length;
        if (static_cast<unsigned char>(text[i++]) >= 0xC0)
            while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
                ++i;
    }
}

// A page as read. Asked for text, the rows go straight into `text` as the JSON the client gets,
// each one's stored body copied once, and `rows` keeps their columns but the body; `pieces` marks
// where each row's JSON lies in `text`, in the order read.
struct ReadPage {
    RowPage page;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
};

// Room kept at the end of a long page's text: the heads that go in front of it (the page's, then
// the reply's) move the text within its own buffer instead of copying it into a new one.
constexpr std::size_t kSlack = 1024;

// Appends a row read as a value: its body with its pieces added, or a seed cut for clients.
void write_row_value(std::string& out, Row row)
{
    if (row.kind == "seed")
        row = seed_row_for_client(row);
    write_row_head(out, row);
    JsonWriter writer(out);
    writer.value(row.body);
    writer.raw("}");
}

// Appends a row of the text page's statement; the length of its body as the budget counts it.
// The body of a finished row is stored as dump_json writes it and goes as it is, read from its
// pages straight into the page. A row that streams has pieces to add and a seed is cut for
// clients, so those are read as values. The check that a stored text is JSON is one quick pass
// rather than a parse, which cost a long reply's page several times its read; a text it refuses
// is read as a value too, so it comes out as it does there (null when it is no JSON).
Result<std::int64_t> write_stored_row(std::string& out, DbConn& conn, BlobReader& bodies, const Statement& stmt)
{
    const std::size_t start = out.size();
    if (!stmt.is_null(6)) {
        const std::string_view text = stmt.text_view(6);
        const std::int64_t length = sql_text_length(text);
        write_row_value(out, row_from_sql(conn, stmt));
        return length;
    }
    const Row head = row_columns_from_sql(stmt);
    TRY_ASSIGN(std::size_t size, bodies.open(stmt.int64(7)));
    if (out.capacity() < out.size() + size + 256) {
        // A long body goes into a kept buffer where there is one (text_buffers.hpp): its pages are
        // warm, where a new one's are touched for the first time as the body is copied in.
        std::string room = take_text_buffer(out.size() + size + 256 + kSlack);
        room.append(out);
        out = std::move(room);
    }
    write_row_head(out, head);
    const std::size_t at = out.size();
    TRY(bodies.append_to(out));
    const std::string_view text = std::string_view(out).substr(at);
    const std::int64_t length = sql_text_length(text);
    if (json_text_valid(text)) {
        out.push_back('}');
        return length;
    }
    out.resize(start);
    TRY_ASSIGN(Row row, query_one_row(conn, kGetRow, head.chat_id, head.seq));
    write_row_value(out, std::move(row));
    return length;
}

Result<ReadPage> read_page(Db& db, const std::string& chat_id, std::optional<std::int64_t> before,
    std::optional<std::int64_t> after, std::int64_t count, std::int64_t budget, bool as_text)
{
    count = std::clamp<std::int64_t>(count, 1, 2000);
    const bool newer = after.has_value();
    const std::int64_t anchor = newer ? *after : before.value_or(std::numeric_limits<std::int64_t>::max());
    // A page may hold a reply of megabytes: the last reader is left to other clients' reads.
    return with_long_reader(db, [&](DbConn& conn) -> Result<ReadPage> {
        ReadPage read;
        RowPage& page = read.page;
        bool more = false;
        {
            TRY_ASSIGN(Statement stmt,
                conn.cached(as_text ? (newer ? kPageTextNewer : kPageTextOlder) : (newer ? kPageNewer : kPageOlder)));
            stmt.bind(1, chat_id).bind(2, anchor).bind(3, count + 1);
            BlobReader bodies(conn, "rows", "body");
            std::int64_t total = 0;
            for (;;) {
                TRY_ASSIGN(bool has, stmt.step());
                if (!has)
                    break;
                if (static_cast<std::int64_t>(page.rows.size()) >= count) {
                    more = true;
                    break;
                }
                if (as_text) {
                    // The body's length is known once it is read: a row past the budget is
                    // taken back out.
                    const std::size_t start = read.text.size();
                    TRY_ASSIGN(std::int64_t length, write_stored_row(read.text, conn, bodies, stmt));
                    total += length;
                    if (!page.rows.empty() && total > budget) {
                        read.text.resize(start);
                        more = true;
                        break;
                    }
                    read.pieces.emplace_back(start, read.text.size());
                    page.rows.push_back(row_columns_from_sql(stmt));
                    continue;
                }
                total += sql_text_length(stmt.text_view(6));
                if (!page.rows.empty() && total > budget) {
                    more = true;
                    break;
                }
                Row row = row_from_sql(conn, stmt);
                page.rows.push_back(row.kind == "seed" ? seed_row_for_client(row) : std::move(row));
            }
        }
        if (!newer) {
            std::reverse(page.rows.begin(), page.rows.end());
            std::reverse(read.pieces.begin(), read.pieces.end());
        }
        if (newer) {
            page.has_newer = more;
            if (!page.rows.empty()) {
                TRY_ASSIGN(page.has_older,
                    probe(conn, "SELECT 1 FROM rows WHERE chat_id=?1 AND seq<?2 LIMIT 1", chat_id,
                        page.rows.front().seq));
            }
        } else {
            page.has_older = more;
            if (!page.rows.empty()) {
                TRY_ASSIGN(page.has_newer,
                    probe(
                        conn, "SELECT 1 FROM rows WHERE chat_id=?1 AND seq>?2 LIMIT 1", chat_id, page.rows.back().seq));
            }
        }
        return read;
    });
}

// The rows' JSON of a page read as text, joined by commas in ascending order, in its own buffer
// where the rows were read in that order already. Rows read newest first are put in order by a
// copy; past the first row a page holds no more than its budget, so that copy stays short.
std::string joined_rows(ReadPage& read)
{
    bool in_order = true;
    for (std::size_t i = 1; i < read.pieces.size(); ++i)
        in_order = in_order && read.pieces[i - 1].second == read.pieces[i].first;
    if (in_order && (read.pieces.empty() || read.pieces.front().first == 0)) {
        // Read in order: commas go between the rows in place, from the back.
        std::string& text = read.text;
        const std::size_t commas = read.pieces.empty() ? 0 : read.pieces.size() - 1;
        if (commas) {
            const std::size_t old_size = text.size();
            text.resize(old_size + commas);
            std::size_t to = text.size();
            for (std::size_t i = read.pieces.size(); i-- > 0;) {
                const auto [from, until] = read.pieces[i];
                to -= until - from;
                std::memmove(text.data() + to, text.data() + from, until - from);
                if (i)
                    text[--to] = ',';
            }
        }
        return std::move(text);
    }
    std::size_t size = read.pieces.size();
    for (const auto& [from, until] : read.pieces)
        size += until - from;
    std::string out;
    out.reserve(size + kSlack);
    for (std::size_t i = 0; i < read.pieces.size(); ++i) {
        if (i)
            out.push_back(',');
        out.append(read.text, read.pieces[i].first, read.pieces[i].second - read.pieces[i].first);
    }
    return out;
}

Result<ReadPage> read_page_around(
    Db& db, const std::string& chat_id, std::int64_t seq, std::int64_t count, std::int64_t budget, bool as_text)
{
    const std::int64_t first = count >= 4 ? count / 2 : 1;
    const std::int64_t half = budget / 2;
    TRY_ASSIGN(ReadPage a, read_page(db, chat_id, seq, std::nullopt, first, half, as_text));
    // The rows from `seq` on are those after seq - 1; at the lowest integer that is every row, as
    // seqs count from 1.
    const std::int64_t after = seq == std::numeric_limits<std::int64_t>::min() ? seq : seq - 1;
    TRY_ASSIGN(ReadPage b, read_page(db, chat_id, std::nullopt, after, count - first, half, as_text));
    ReadPage out;
    out.page.rows = std::move(a.page.rows);
    out.page.rows.insert(
        out.page.rows.end(), std::make_move_iterator(b.page.rows.begin()), std::make_move_iterator(b.page.rows.end()));
    out.page.has_older = a.page.has_older;
    out.page.has_newer = b.page.has_newer;
    if (as_text) {
        // The rows of the two halves, joined; the larger half keeps its buffer.
        std::string older = joined_rows(a);
        std::string newer = joined_rows(b);
        const std::string_view comma = older.empty() || newer.empty() ? "" : ",";
        if (older.size() >= newer.size()) {
            older.append(comma).append(newer);
            out.text = std::move(older);
        } else {
            newer.insert(0, older.append(comma));
            out.text = std::move(newer);
        }
        out.pieces.emplace_back(0, out.text.size());
    }
    return out;
}

// The page as the client gets it, around its rows' JSON.
std::string page_text(ReadPage& read)
{
    std::string rows = joined_rows(read);
    std::string head;
    {
        JsonWriter writer(head);
        writer.raw("{\"hasNewer\":");
        writer.boolean(read.page.has_newer);
        writer.raw(",\"hasOlder\":");
        writer.boolean(read.page.has_older);
        writer.raw(",\"rows\":[");
    }
    // A long page's rows stay in their buffer, moved up within it to make room for the head.
    if (rows.capacity() < rows.size() + head.size() + 2)
        rows.reserve(rows.size() + head.size() + kSlack);
    rows.insert(0, head);
    rows.append("]}");
    return rows;
}

} // namespace

Result<RowPage> page_rows(Db& db, const std::string& chat_id, std::optional<std::int64_t> before,
    std::optional<std::int64_t> after, std::int64_t count, std::int64_t budget)
{
    TRY_ASSIGN(ReadPage read, read_page(db, chat_id, before, after, count, budget, false));
    return std::move(read.page);
}

Result<RowPage> page_rows_around(
    Db& db, const std::string& chat_id, std::int64_t seq, std::int64_t count, std::int64_t budget)
{
    TRY_ASSIGN(ReadPage read, read_page_around(db, chat_id, seq, count, budget, false));
    return std::move(read.page);
}

Result<std::string> page_rows_text(Db& db, const std::string& chat_id, std::optional<std::int64_t> before,
    std::optional<std::int64_t> after, std::optional<std::int64_t> around, std::int64_t count, std::int64_t budget)
{
    TRY_ASSIGN(ReadPage read,
        around ? read_page_around(db, chat_id, *around, count, budget, true)
               : read_page(db, chat_id, before, after, count, budget, true));
    return page_text(read);
}

Row seed_row_for_client(const Row& row)
{
    if (row.kind != "seed")
        return row;
    Row copy = row;
    json body = json::object();
    if (row.body.is_object()) {
        for (const char* key : { "chatId", "upTo", "fork", "fromTitle" }) {
            auto it = row.body.find(key);
            if (it != row.body.end())
                body[key] = *it;
        }
    }
    copy.body = std::move(body);
    return copy;
}

json paused_notice(std::string_view reason)
{
    return json { { "level", "info" }, { "code", "paused" }, { "continuable", true },
        { "text",
            std::string(reason)
                + " Resume picks up from here: a tool call that was cut off is not run again, and the model sees how "
                  "it ended." } };
}

} // namespace vindo
