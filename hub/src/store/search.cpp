#include "store/search.hpp"

#include <algorithm>
#include <cstdint>

#include "util/json.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

constexpr std::size_t kToolTextLimit = 65536;

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string cut_utf8(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string string_member(const json& body, const char* key)
{
    if (!body.is_object())
        return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::vector<SearchHit>> collect_hits(Statement& stmt)
{
    std::vector<SearchHit> hits;
    for (;;) {
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return hits;
        hits.push_back(SearchHit { stmt.text(0), stmt.int64(1), stmt.text(2), stmt.text(3) });
    }
}

constexpr std::int64_t kSeqBits = 32;
constexpr std::int64_t kSeqMask = (std::int64_t { 1 } << kSeqBits) - 1;
constexpr std::int64_t kMaxChatKey = (std::int64_t { 1 } << 31) - 1;

Result<std::optional<std::int64_t>> chat_key(DbConn& conn, const std::string& chat_id)
{
    TRY_ASSIGN(Statement stmt, conn.cached("SELECT key FROM chat_keys WHERE chat_id=?1"));
    stmt.bind(1, chat_id);
    TRY_ASSIGN(bool found, stmt.step());
    if (!found)
        return std::optional<std::int64_t> {};
    return std::optional<std::int64_t>(stmt.int64(0));
}

// The id of a row's searchable text: the chat's key, given at its first text, above the seq.
Result<std::optional<std::int64_t>> row_text_id(DbConn& tx, const std::string& chat_id, std::int64_t seq)
{
    if (seq < 0 || seq > kSeqMask)
        return std::optional<std::int64_t> {};
    TRY_ASSIGN(auto key, chat_key(tx, chat_id));
    if (!key) {
        TRY_ASSIGN(Statement stmt, tx.cached("INSERT INTO chat_keys(chat_id) VALUES (?1) RETURNING key"));
        stmt.bind(1, chat_id);
        TRY(stmt.step_row());
        key = stmt.int64(0);
        TRY(stmt.run());
    }
    if (*key < 1 || *key > kMaxChatKey)
        return std::optional<std::int64_t> {};
    return std::optional<std::int64_t>((*key << kSeqBits) | seq);
}

} // namespace

json search_hit_to_json(const SearchHit& hit)
{
    return json { { "chatId", hit.chat_id }, { "seq", hit.seq }, { "kind", hit.kind }, { "snippet", hit.snippet } };
}

std::string row_search_text(const std::string& kind, const json& body)
{
    if (kind == "user" || kind == "assistant" || kind == "notice")
        return string_member(body, "text");
    if (kind == "tool")
        return cut_utf8(string_member(body, "output"), kToolTextLimit);
    if (kind == "mail") {
        if (!body.is_object())
            return {};
        auto events = body.find("events");
        if (events == body.end() || !events->is_array())
            return {};
        std::string text;
        bool first = true;
        for (const auto& e : *events) {
            if (!first)
                text += '\n';
            first = false;
            text += string_member(e, "text");
        }
        return text;
    }
    return {};
}

namespace {

// Brings row_texts in step with the row as it stands. A row still being written keeps the text it
// had: its final change marks it again.
Result<void> write_row_text(DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& kind,
    const std::string& status, const json& body)
{
    if (status == "running" || status == "streaming")
        return {};
    std::string text = row_search_text(kind, body);
    if (is_blank(text)) {
        TRY_ASSIGN(Statement stmt, tx.cached("DELETE FROM row_texts WHERE chat_id=?1 AND seq=?2"));
        stmt.bind(1, chat_id).bind(2, seq);
        return stmt.run();
    }
    TRY_ASSIGN(auto id, row_text_id(tx, chat_id, seq));
    if (!id) {
        // Past the id range (beyond four billion rows in one chat, or as many chats): the row is
        // stored and shown, only not found by search.
        return {};
    }
    TRY_ASSIGN(Statement stmt,
        tx.cached("INSERT INTO row_texts(id, chat_id, seq, kind, text) VALUES (?5, ?1, ?2, ?3, ?4) "
                  "ON CONFLICT(chat_id, seq) DO UPDATE SET text=excluded.text, kind=excluded.kind"));
    stmt.bind(1, chat_id).bind(2, seq).bind(3, kind).bind(4, text).bind(5, *id);
    return stmt.run();
}

bool kind_has_text(const std::string& kind)
{
    return kind == "user" || kind == "assistant" || kind == "notice" || kind == "tool" || kind == "mail";
}

constexpr std::size_t kIndexBatch = 1000;

struct PendingRow {
    std::string chat_id;
    std::int64_t seq = 0;
    bool present = false;
    std::string kind;
    std::string status;
    std::string body;
};

Result<bool> any_pending(Db& db, const std::string* chat_id)
{
    return with_reader(db, [&](DbConn& conn) -> Result<bool> {
        TRY_ASSIGN(Statement stmt,
            conn.cached(chat_id ? "SELECT 1 FROM row_texts_pending WHERE chat_id=?1 LIMIT 1"
                                : "SELECT 1 FROM row_texts_pending LIMIT 1"));
        if (chat_id)
            stmt.bind(1, *chat_id);
        return stmt.step();
    });
}

} // namespace

Result<void> mark_row_text(DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& kind,
    const std::string& status, const json& body, bool created)
{
    if (status == "running" || status == "streaming" || !kind_has_text(kind))
        return {};
    if (created && is_blank(row_search_text(kind, body)))
        return {};
    return mark_row_text(tx, chat_id, seq);
}

Result<void> mark_row_text(DbConn& tx, const std::string& chat_id, std::int64_t seq)
{
    TRY_ASSIGN(Statement stmt, tx.cached("INSERT OR IGNORE INTO row_texts_pending(chat_id, seq) VALUES (?1, ?2)"));
    stmt.bind(1, chat_id).bind(2, seq);
    return stmt.run();
}

Result<std::size_t> index_pending_texts_in(DbConn& tx, const std::string* chat_id, std::size_t max)
{
    std::vector<PendingRow> pending;
    {
        TRY_ASSIGN(Statement stmt,
            tx.cached(chat_id ? "SELECT p.chat_id, p.seq, r.kind, r.status, r.body FROM row_texts_pending p "
                                "LEFT JOIN rows r ON r.chat_id = p.chat_id AND r.seq = p.seq "
                                "WHERE p.chat_id=?1 LIMIT ?2"
                              : "SELECT p.chat_id, p.seq, r.kind, r.status, r.body FROM row_texts_pending p "
                                "LEFT JOIN rows r ON r.chat_id = p.chat_id AND r.seq = p.seq LIMIT ?2"));
        if (chat_id)
            stmt.bind(1, *chat_id);
        stmt.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(max, INT64_MAX)));
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                break;
            PendingRow p;
            p.chat_id = stmt.text(0);
            p.seq = stmt.int64(1);
            p.present = !stmt.is_null(2);
            if (p.present) {
                p.kind = stmt.text(2);
                p.status = stmt.text(3);
                p.body = stmt.text(4);
            }
            pending.push_back(std::move(p));
        }
    }
    for (const PendingRow& p : pending) {
        if (p.present) {
            auto body = parse_json(p.body);
            TRY(write_row_text(tx, p.chat_id, p.seq, p.kind, p.status, body ? *body : json(nullptr)));
        } else {
            TRY_ASSIGN(Statement stmt, tx.cached("DELETE FROM row_texts WHERE chat_id=?1 AND seq=?2"));
            stmt.bind(1, p.chat_id).bind(2, p.seq);
            TRY(stmt.run());
        }
        TRY_ASSIGN(Statement done, tx.cached("DELETE FROM row_texts_pending WHERE chat_id=?1 AND seq=?2"));
        done.bind(1, p.chat_id).bind(2, p.seq);
        TRY(done.run());
    }
    return pending.size();
}

Result<std::size_t> index_pending_texts(Db& db, const std::string* chat_id)
{
    std::size_t total = 0;
    for (;;) {
        TRY_ASSIGN(bool any, any_pending(db, chat_id));
        if (!any)
            return total;
        TRY_ASSIGN(std::size_t n,
            with_transaction(db, [&](DbConn& tx) { return index_pending_texts_in(tx, chat_id, kIndexBatch); }));
        total += n;
        if (n == 0)
            return total;
    }
}

std::optional<std::string> fts_query(std::string_view text)
{
    // The full-text query is read as C text: a NUL would end it inside a quote. It separates
    // words like white space.
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '\0', ' ');
    auto words = split_unicode_words(spaced);
    if (words.empty())
        return std::nullopt;
    if (words.size() > 12)
        words.resize(12);
    std::string q;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            q += ' ';
        q += '"';
        for (char c : words[i]) {
            if (c == '"')
                q += '"';
            q += c;
        }
        q += '"';
    }
    q += '*';
    return q;
}

Result<std::vector<SearchHit>> search_rows(Db& db, std::string_view text, std::int64_t limit)
{
    auto q = fts_query(text);
    if (!q)
        return std::vector<SearchHit> {};
    TRY(index_pending_texts(db));
    return with_reader(db, [&](DbConn& conn) -> Result<std::vector<SearchHit>> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("SELECT t.chat_id, t.seq, t.kind, snippet(rows_fts, 0, char(1), char(2), '…', 12) "
                        "FROM rows_fts JOIN row_texts t ON t.id = rows_fts.rowid "
                        "WHERE rows_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
        stmt.bind(1, *q).bind(2, limit);
        return collect_hits(stmt);
    });
}

std::string_view chat_search_statement()
{
    // The rowid range is the chat's stretch of ids: the full-text cursor seeks into each word's
    // list there and walks it in row order, so the LIMIT ends it early too.
    return "SELECT t.chat_id, t.seq, t.kind, snippet(rows_fts, 0, char(1), char(2), '…', 16) "
           "FROM rows_fts JOIN row_texts t ON t.id = rows_fts.rowid "
           "WHERE rows_fts MATCH ?1 AND rows_fts.rowid BETWEEN ?2 AND ?3 ORDER BY rows_fts.rowid LIMIT ?4";
}

Result<std::vector<SearchHit>> search_chat_rows(
    Db& db, const std::string& chat_id, std::string_view text, std::int64_t limit)
{
    auto q = fts_query(text);
    if (!q)
        return std::vector<SearchHit> {};
    TRY(index_pending_texts(db, &chat_id));
    return with_reader(db, [&](DbConn& conn) -> Result<std::vector<SearchHit>> {
        TRY_ASSIGN(auto key, chat_key(conn, chat_id));
        if (!key || *key < 1 || *key > kMaxChatKey)
            return std::vector<SearchHit> {};
        TRY_ASSIGN(Statement stmt, conn.cached(std::string(chat_search_statement())));
        stmt.bind(1, *q).bind(2, *key << kSeqBits).bind(3, (*key << kSeqBits) | kSeqMask).bind(4, limit);
        return collect_hits(stmt);
    });
}

} // namespace vindo
