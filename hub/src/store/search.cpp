#include "store/search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "store/blob_reader.hpp"
#include "store/search_text.hpp"
#include "util/heap_trim.hpp"
#include "util/json.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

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

// The last chat whose key a batch of texts looked up: a batch reads its rows in chat order, so
// the rows of one chat ask for its key once. Valid for one transaction.
struct ChatKeyMemo {
    std::string chat_id;
    std::int64_t key = 0;
};

// The id of a row's searchable text: the chat's key, given at its first text, above the seq.
Result<std::optional<std::int64_t>> row_text_id(
    DbConn& tx, const std::string& chat_id, std::int64_t seq, std::optional<ChatKeyMemo>& memo)
{
    if (seq < 0 || seq > kSeqMask)
        return std::optional<std::int64_t> {};
    if (!memo || memo->chat_id != chat_id) {
        TRY_ASSIGN(auto key, chat_key(tx, chat_id));
        if (!key) {
            TRY_ASSIGN(Statement stmt, tx.cached("INSERT INTO chat_keys(chat_id) VALUES (?1) RETURNING key"));
            stmt.bind(1, chat_id);
            TRY(stmt.step_row());
            key = stmt.int64(0);
            TRY(stmt.run());
        }
        memo = ChatKeyMemo { chat_id, *key };
    }
    const std::int64_t key = memo->key;
    if (key < 1 || key > kMaxChatKey)
        return std::optional<std::int64_t> {};
    return std::optional<std::int64_t>((key << kSeqBits) | seq);
}

} // namespace

json search_hit_to_json(const SearchHit& hit)
{
    return json { { "chatId", hit.chat_id }, { "seq", hit.seq }, { "kind", hit.kind }, { "snippet", hit.snippet } };
}

namespace {

// The search texts a batch brings in step with their rows, staged in a table of the writer's own
// temporary storage and written with one statement each way. The full-text index keeps what a
// statement adds in memory until the transaction ends, but writes it out as a segment of its own
// whenever a later statement of the transaction opens a savepoint (every statement with triggers
// does): a statement per row wrote, and merged, a segment per row.
// A batch of a row or two is written row by row: staging would only add statements.
class TextWrites {
public:
    TextWrites(DbConn& tx, std::size_t rows)
        : tx_(tx)
        , staged_(rows > 2)
    {
    }

    // `text` null: the row has no search text (any it had goes).
    Result<void> stage(std::int64_t id, const std::string& chat_id, std::int64_t seq, const std::string& kind,
        const std::optional<std::string>& text)
    {
        if (!staged_)
            return write_one(id, chat_id, seq, kind, text);
        if (!ready_) {
            TRY(tx_.exec("CREATE TEMP TABLE IF NOT EXISTS text_batch(id INTEGER, chat_id TEXT, seq INTEGER, kind "
                         "TEXT, text TEXT); DELETE FROM temp.text_batch;"));
            ready_ = true;
        }
        TRY_ASSIGN(Statement stmt,
            tx_.cached("INSERT INTO temp.text_batch(id, chat_id, seq, kind, text) VALUES (?1, ?2, ?3, ?4, ?5)"));
        stmt.bind(1, id).bind(2, chat_id).bind(3, seq).bind(4, kind).bind(5, text);
        TRY(stmt.run());
        ++staged_rows_;
        staged_bytes_ += text ? text->size() : 0;
        // Tool outputs are long: what is staged stays a few megabytes at most.
        if (staged_bytes_ >= kChunkBytes)
            return flush();
        return {};
    }

    Result<void> flush()
    {
        if (!ready_)
            return {};
        for (std::string_view sql : {
                 std::string_view("DELETE FROM row_texts WHERE (chat_id, seq) IN "
                                  "(SELECT chat_id, seq FROM temp.text_batch WHERE text IS NULL)"),
                 std::string_view("INSERT INTO row_texts(id, chat_id, seq, kind, text) "
                                  "SELECT id, chat_id, seq, kind, text FROM temp.text_batch WHERE text IS NOT NULL "
                                  "ORDER BY rowid "
                                  "ON CONFLICT(chat_id, seq) DO UPDATE SET text=excluded.text, kind=excluded.kind"),
                 std::string_view("DELETE FROM temp.text_batch"),
             }) {
            TRY_ASSIGN(Statement stmt, tx_.cached(sql));
            TRY(stmt.run());
        }
        staged_rows_ = 0;
        staged_bytes_ = 0;
        return {};
    }

    // Whether rows are staged that no statement has written yet.
    bool holds_staged() const { return staged_rows_ > 0; }

    // Drops what is staged and not yet written: those rows keep their markers.
    Result<void> discard()
    {
        if (!holds_staged())
            return {};
        TRY(tx_.exec("DELETE FROM temp.text_batch"));
        staged_rows_ = 0;
        staged_bytes_ = 0;
        return {};
    }

private:
    static constexpr std::size_t kChunkBytes = 4u << 20;

    Result<void> write_one(std::int64_t id, const std::string& chat_id, std::int64_t seq, const std::string& kind,
        const std::optional<std::string>& text)
    {
        if (!text) {
            TRY_ASSIGN(Statement stmt, tx_.cached("DELETE FROM row_texts WHERE chat_id=?1 AND seq=?2"));
            stmt.bind(1, chat_id).bind(2, seq);
            return stmt.run();
        }
        TRY_ASSIGN(Statement stmt,
            tx_.cached("INSERT INTO row_texts(id, chat_id, seq, kind, text) VALUES (?5, ?1, ?2, ?3, ?4) "
                       "ON CONFLICT(chat_id, seq) DO UPDATE SET text=excluded.text, kind=excluded.kind"));
        stmt.bind(1, chat_id).bind(2, seq).bind(3, kind).bind_unowned_terminated(4, *text).bind(5, id);
        return stmt.run();
    }

    DbConn& tx_;
    const bool staged_;
    bool ready_ = false;
    std::size_t staged_rows_ = 0;
    std::size_t staged_bytes_ = 0;
};

constexpr std::size_t kIndexBatch = 5000;

// The bodies read by one batch past which what it freed is given back at once.
constexpr std::size_t kLongIndexedBytes = std::size_t { 1 } << 20;

// A marked row and what it is now; its body is read when its text is taken, one row at a time.
struct PendingRow {
    std::string chat_id;
    std::int64_t seq = 0;
    bool present = false;
    std::int64_t id = 0;
    std::string kind;
    std::string status;
};

// Up to `max` marked rows (of one chat when `chat_id` is given), in key order: the markers read
// for a chat are then one stretch of its seqs with no other marker inside it.
Result<std::vector<PendingRow>> read_pending(DbConn& conn, const std::string* chat_id, std::size_t max)
{
    TRY_ASSIGN(Statement stmt,
        conn.cached(chat_id ? "SELECT p.chat_id, p.seq, r.id, r.kind, r.status FROM row_texts_pending p "
                              "LEFT JOIN rows r ON r.chat_id = p.chat_id AND r.seq = p.seq "
                              "WHERE p.chat_id=?1 ORDER BY p.chat_id, p.seq LIMIT ?2"
                            : "SELECT p.chat_id, p.seq, r.id, r.kind, r.status FROM row_texts_pending p "
                              "LEFT JOIN rows r ON r.chat_id = p.chat_id AND r.seq = p.seq "
                              "ORDER BY p.chat_id, p.seq LIMIT ?2"));
    if (chat_id)
        stmt.bind(1, *chat_id);
    stmt.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(max, INT64_MAX)));
    std::vector<PendingRow> pending;
    for (;;) {
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return pending;
        PendingRow p;
        p.chat_id = stmt.text(0);
        p.seq = stmt.int64(1);
        p.present = !stmt.is_null(2);
        if (p.present) {
            p.id = stmt.int64(2);
            p.kind = stmt.text(3);
            p.status = stmt.text(4);
        }
        pending.push_back(std::move(p));
    }
}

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

// What a marked row's search text is now.
struct PendingText {
    // The row is still being written: it keeps the text it had, and its final change marks it again.
    bool keep = false;
    // The text to index; none when the row is gone or has no text (any entry it had goes).
    std::optional<std::string> text;
};

// Whether the row's text is taken from its body (the other rows' text is known without it).
bool reads_body(const PendingRow& p)
{
    return p.present && p.status != "running" && p.status != "streaming" && kind_has_text(p.kind);
}

// The text of a marked row; `bodies` has the row open when it reads_body.
Result<PendingText> pending_text(BlobReader& bodies, const PendingRow& p)
{
    if (!p.present)
        return PendingText {};
    if (p.status == "running" || p.status == "streaming")
        return PendingText { true, std::nullopt };
    if (!kind_has_text(p.kind))
        return PendingText {};
    TRY_ASSIGN(std::string text, stored_search_text(bodies, p.kind));
    if (is_blank(text))
        return PendingText {};
    return PendingText { false, std::move(text) };
}

} // namespace

bool new_row_needs_text(const std::string& kind, const std::string& status, const json& body)
{
    return status != "running" && status != "streaming" && kind_has_text(kind)
        && !is_blank(row_search_text(kind, body));
}

Result<void> mark_row_text(
    DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& kind, const std::string& status)
{
    if (status == "running" || status == "streaming" || !kind_has_text(kind))
        return {};
    return mark_row_text(tx, chat_id, seq);
}

Result<void> mark_row_text(DbConn& tx, const std::string& chat_id, std::int64_t seq)
{
    TRY_ASSIGN(Statement stmt, tx.cached("INSERT OR IGNORE INTO row_texts_pending(chat_id, seq) VALUES (?1, ?2)"));
    stmt.bind(1, chat_id).bind(2, seq);
    return stmt.run();
}

Result<std::size_t> index_pending_texts_in(DbConn& tx, const std::string* chat_id, std::size_t max,
    std::size_t max_bytes, std::size_t* read_bytes, const std::function<bool()>& stop,
    const std::function<bool()>& yield)
{
    TRY_ASSIGN(auto pending, read_pending(tx, chat_id, max));
    std::optional<ChatKeyMemo> memo;
    TextWrites writes(tx, pending.size());
    BlobReader bodies(tx, "rows", "body");
    // The texts of the rows before `written` are in the index (none of them is only staged).
    std::size_t written = 0;
    bool stopped = false;
    // Stages (or writes) one row's text; false when the batch ends before the row.
    auto take = [&](std::size_t count, std::size_t& bytes) -> Result<bool> {
        const PendingRow& p = pending[count];
        if (reads_body(p)) {
            TRY_ASSIGN(std::size_t size, bodies.open(p.id));
            if (count > 0 && bytes + size > max_bytes)
                return false;
            bytes += size;
        }
        TRY_ASSIGN(PendingText now, pending_text(bodies, p));
        if (now.keep)
            return true;
        if (!now.text) {
            TRY(writes.stage(0, p.chat_id, p.seq, p.kind, std::nullopt));
            return true;
        }
        TRY_ASSIGN(auto id, row_text_id(tx, p.chat_id, p.seq, memo));
        // Past the id range (beyond four billion rows in one chat, or as many chats): the row is
        // stored and shown, only not found by search.
        if (id)
            TRY(writes.stage(*id, p.chat_id, p.seq, p.kind, now.text));
        return true;
    };
    // The batch ends before the body that would take what it reads past `max_bytes`: one long row
    // (a reply of many calls) is a batch of its own, and a row's text goes once it is staged.
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (; count < pending.size(); ++count) {
        // A stop ends a long batch at the next row; what is staged and not yet written stays
        // marked rather than hold up the stop for the writing of it.
        if (count > 0 && stop && stop()) {
            stopped = true;
            break;
        }
        if (count > 0 && yield && yield())
            break;
        TRY_ASSIGN(bool taken, take(count, bytes));
        if (!taken)
            break;
        if (!writes.holds_staged())
            written = count + 1;
    }
    if (stopped) {
        TRY(writes.discard());
        count = written;
    } else {
        TRY(writes.flush());
    }
    if (read_bytes)
        *read_bytes = bytes;
    for (std::size_t i = 0; i < count;) {
        std::size_t end = i + 1;
        while (end < count && pending[end].chat_id == pending[i].chat_id)
            ++end;
        TRY_ASSIGN(
            Statement done, tx.cached("DELETE FROM row_texts_pending WHERE chat_id=?1 AND seq BETWEEN ?2 AND ?3"));
        done.bind(1, pending[i].chat_id).bind(2, pending[i].seq).bind(3, pending[end - 1].seq);
        TRY(done.run());
        i = end;
    }
    return count;
}

Result<std::size_t> index_pending_texts(Db& db, const std::string* chat_id, const std::function<bool()>& stop)
{
    std::size_t total = 0;
    const auto urgent = [&db] { return db.urgent_writes.load() > 0; };
    for (;;) {
        if (stop && stop())
            return total;
        // A write someone waits on (a sign-in) takes the writer first: a batch of megabytes of
        // text holds it for seconds. Waited for a while at most: that write may itself wait for
        // another process.
        for (int i = 0; i < 2000 && urgent() && !(stop && stop()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        TRY_ASSIGN(bool any, any_pending(db, chat_id));
        if (!any)
            return total;
        std::size_t read = 0;
        TRY_ASSIGN(std::size_t n, with_transaction(db, [&](DbConn& tx) {
            return index_pending_texts_in(tx, chat_id, kIndexBatch, kIndexBatchBytes, &read, stop, urgent);
        }));
        // A long row's indexing freed its text several times over (the body read, the row's
        // record, the index's terms): given back, rather than held until later work reuses it.
        if (read >= kLongIndexedBytes)
            trim_free_heap(0);
        total += n;
        if (n == 0)
            return total;
    }
}

namespace {

// The typed words as the full-text query reads them: split at white space, at most 12. A NUL
// would end the query inside a quote (it is read as C text), so it separates words like a space.
std::vector<std::string> query_words(std::string_view text)
{
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '\0', ' ');
    std::vector<std::string> words;
    for (std::string_view w : split_unicode_words(spaced)) {
        if (words.size() == 12)
            break;
        words.emplace_back(w);
    }
    return words;
}

void append_quoted(std::string& q, std::string_view word)
{
    q += '"';
    for (char c : word) {
        if (c == '"')
            q += '"';
        q += c;
    }
    q += '"';
}

// The words quoted, the last with `last` in its place (when given), and read as a prefix.
std::string quoted_query(const std::vector<std::string>& words, const std::string* last = nullptr)
{
    std::string q;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            q += ' ';
        append_quoted(q, i + 1 == words.size() && last ? *last : words[i]);
    }
    q += '*';
    return q;
}

} // namespace

std::optional<std::string> fts_query(std::string_view text)
{
    auto words = query_words(text);
    if (words.empty())
        return std::nullopt;
    return quoted_query(words);
}

std::string_view chat_search_statement()
{
    // The rowid range is the chat's stretch of ids: the full-text cursor seeks into each word's
    // list there and walks it in row order, so the LIMIT ends it early too.
    return "SELECT t.chat_id, t.seq, t.kind, snippet(rows_fts, 0, char(1), char(2), '…', 16) "
           "FROM rows_fts JOIN row_texts t ON t.id = rows_fts.rowid "
           "WHERE rows_fts MATCH ?1 AND rows_fts.rowid BETWEEN ?2 AND ?3 ORDER BY rows_fts.rowid LIMIT ?4";
}

namespace {

// A search never takes the writer, so it never waits for another's writing: rows committed but
// not yet indexed (still marked) are matched in a scratch index on the reader's own temporary
// storage, with the index's tokenizer, beside the index, whose entries for those rows are
// passed over. A row matches and its snippet reads the same in either index, since both depend
// only on the row's text, the query and the tokenizer. Only a backlog larger than this (an
// import the indexer has not caught up with) is indexed first.
constexpr std::size_t kMostUnindexed = 1000;
// A partial last word past the index's prefix terms (below) is matched in the scratch index when
// the chat has at most this many rows with a word starting like it.
constexpr std::size_t kMostCandidates = 64;

constexpr const char* kScratchCreate = "CREATE VIRTUAL TABLE temp.search_scratch USING fts5(text, "
                                       "tokenize='unicode61 remove_diacritics 2')";

struct ScratchRow {
    std::string chat_id;
    std::int64_t seq = 0;
    std::string kind;
    std::string text;
};

struct RankedHit {
    SearchHit hit;
    double rank = 0;
};

enum class Order { by_row, by_rank };

// One search's read of hub.db: one snapshot (so the marked rows and the index agree), and the
// scratch index. The reader refuses every write outside a search; its temporary storage is opened
// to it only while a search fills the scratch index, inside the search's transaction, which is
// rolled back at the end and so also empties it (filled in one transaction, the index writes no
// segment per row). Every statement comes from the connection's cache: a search compiles nothing.
class SearchRead {
public:
    explicit SearchRead(DbConn& conn)
        : conn_(conn)
    {
    }
    ~SearchRead()
    {
        if (conn_.in_transaction())
            (void)run("ROLLBACK");
        if (writable_)
            (void)run("PRAGMA query_only=ON");
    }
    SearchRead(const SearchRead&) = delete;
    SearchRead& operator=(const SearchRead&) = delete;

    Result<void> open()
    {
        // Made once per connection, outside any transaction: a table made inside one would go with
        // its rollback, and with it every statement prepared against the temporary schema.
        TRY_ASSIGN(Statement made, conn_.cached("SELECT 1 FROM temp.sqlite_master WHERE name='search_scratch'"));
        TRY_ASSIGN(bool exists, made.step());
        if (!exists) {
            writable_ = true;
            TRY(run("PRAGMA query_only=OFF"));
            TRY(run(kScratchCreate));
            TRY(run("PRAGMA query_only=ON"));
            writable_ = false;
        }
        return run("BEGIN");
    }

    DbConn& conn() { return conn_; }

    // The hits of `query` among `rows`, in their order or best first, at most `limit` (none for a
    // negative limit, as in SQL).
    Result<std::vector<RankedHit>> match(
        const std::vector<ScratchRow>& rows, const std::string& query, Order order, int tokens, std::int64_t limit)
    {
        if (rows.empty())
            return std::vector<RankedHit> {};
        if (!writable_) {
            writable_ = true;
            TRY(run("PRAGMA query_only=OFF"));
        }
        // Each match has rowids of its own, so nothing needs deleting between two of them.
        const std::int64_t first = next_rowid_;
        for (const ScratchRow& row : rows) {
            TRY_ASSIGN(Statement put, conn_.cached("INSERT INTO temp.search_scratch(rowid, text) VALUES (?1, ?2)"));
            put.bind(1, next_rowid_++).bind(2, row.text);
            TRY(put.run());
        }
        TRY_ASSIGN(Statement stmt,
            conn_.cached(order == Order::by_row ? (tokens == 12 ? kByRow12 : kByRow16)
                                                : (tokens == 12 ? kByRank12 : kByRank16)));
        stmt.bind(1, query).bind(2, first).bind(3, next_rowid_ - 1).bind(4, limit);
        std::vector<RankedHit> hits;
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return hits;
            const ScratchRow& row = rows[static_cast<std::size_t>(stmt.int64(0) - first)];
            hits.push_back(RankedHit { SearchHit { row.chat_id, row.seq, row.kind, stmt.text(1) }, stmt.real(2) });
        }
    }

private:
    Result<void> run(const char* sql)
    {
        TRY_ASSIGN(Statement stmt, conn_.cached(sql));
        return stmt.run();
    }

    static constexpr const char* kByRow12
        = "SELECT rowid, snippet(search_scratch, 0, char(1), char(2), '…', 12), rank FROM temp.search_scratch "
          "WHERE search_scratch MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid LIMIT ?4";
    static constexpr const char* kByRow16
        = "SELECT rowid, snippet(search_scratch, 0, char(1), char(2), '…', 16), rank FROM temp.search_scratch "
          "WHERE search_scratch MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid LIMIT ?4";
    static constexpr const char* kByRank12
        = "SELECT rowid, snippet(search_scratch, 0, char(1), char(2), '…', 12), rank FROM temp.search_scratch "
          "WHERE search_scratch MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rank LIMIT ?4";
    static constexpr const char* kByRank16
        = "SELECT rowid, snippet(search_scratch, 0, char(1), char(2), '…', 16), rank FROM temp.search_scratch "
          "WHERE search_scratch MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rank LIMIT ?4";

    DbConn& conn_;
    bool writable_ = false;
    std::int64_t next_rowid_ = 1;
};

// The marked rows as a search sees them: the index's entries it passes over (the rows' texts as
// they were), and the texts it matches in their place.
struct Unindexed {
    std::set<std::pair<std::string, std::int64_t>> stale;
    std::vector<ScratchRow> rows;

    bool stale_hit(const SearchHit& hit) const { return stale.count({ hit.chat_id, hit.seq }) != 0; }
};

// None when more rows than `max` are marked.
Result<std::optional<Unindexed>> read_unindexed(DbConn& conn, const std::string* chat_id, std::size_t max)
{
    TRY_ASSIGN(auto pending, read_pending(conn, chat_id, max == SIZE_MAX ? max : max + 1));
    if (pending.size() > max)
        return std::optional<Unindexed> {};
    Unindexed out;
    BlobReader bodies(conn, "rows", "body");
    for (const PendingRow& p : pending) {
        if (reads_body(p))
            TRY(bodies.open(p.id));
        TRY_ASSIGN(PendingText now, pending_text(bodies, p));
        if (now.keep)
            continue;
        // Most marked rows are new and have no entry to pass over; the index is asked for as many
        // more hits as there are entries that may be dropped.
        TRY_ASSIGN(Statement entry, conn.cached("SELECT 1 FROM row_texts WHERE chat_id=?1 AND seq=?2"));
        entry.bind(1, p.chat_id).bind(2, p.seq);
        TRY_ASSIGN(bool indexed, entry.step());
        if (indexed)
            out.stale.emplace(p.chat_id, p.seq);
        // Rows past the id range are never indexed (see index_pending_texts_in).
        if (now.text && p.seq >= 0 && p.seq <= kSeqMask)
            out.rows.push_back(ScratchRow { p.chat_id, p.seq, p.kind, std::move(*now.text) });
    }
    return std::optional<Unindexed>(std::move(out));
}

// The limit to ask the index for when `passed_over` of its hits may be dropped.
std::int64_t widened(std::int64_t limit, std::size_t passed_over)
{
    return limit < 0 ? limit : limit + static_cast<std::int64_t>(passed_over);
}

void cut_to(std::vector<SearchHit>& hits, std::int64_t limit)
{
    if (limit >= 0 && hits.size() > static_cast<std::size_t>(limit))
        hits.resize(static_cast<std::size_t>(limit));
}

// Runs a search on a reader; when too much is still marked, indexes it first and searches again.
template <class Search> Result<std::vector<SearchHit>> search_read(Db& db, const std::string* chat_id, Search search)
{
    for (std::size_t most = kMostUnindexed;; most = SIZE_MAX) {
        TRY_ASSIGN(auto found, with_reader(db, [&](DbConn& conn) -> Result<std::optional<std::vector<SearchHit>>> {
            SearchRead read(conn);
            TRY(read.open());
            TRY_ASSIGN(auto unindexed, read_unindexed(conn, chat_id, most));
            if (!unindexed)
                return std::optional<std::vector<SearchHit>> {};
            TRY_ASSIGN(auto hits, search(read, *unindexed));
            return std::optional<std::vector<SearchHit>>(std::move(hits));
        }));
        if (found)
            return std::move(*found);
        TRY(index_pending_texts(db, chat_id));
    }
}

} // namespace

Result<std::vector<SearchHit>> search_rows(Db& db, std::string_view text, std::int64_t limit)
{
    auto q = fts_query(text);
    if (!q)
        return std::vector<SearchHit> {};
    return search_read(
        db, nullptr, [&](SearchRead& read, const Unindexed& unindexed) -> Result<std::vector<SearchHit>> {
            std::vector<RankedHit> indexed;
            {
                TRY_ASSIGN(Statement stmt,
                    read.conn().cached(
                        "SELECT t.chat_id, t.seq, t.kind, snippet(rows_fts, 0, char(1), char(2), '…', 12), "
                        "rank FROM rows_fts JOIN row_texts t ON t.id = rows_fts.rowid "
                        "WHERE rows_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
                stmt.bind(1, *q).bind(2, widened(limit, unindexed.stale.size()));
                for (;;) {
                    TRY_ASSIGN(bool has, stmt.step());
                    if (!has)
                        break;
                    RankedHit h { SearchHit { stmt.text(0), stmt.int64(1), stmt.text(2), stmt.text(3) }, stmt.real(4) };
                    if (!unindexed.stale_hit(h.hit))
                        indexed.push_back(std::move(h));
                }
            }
            // Rows not yet indexed are ranked within the scratch index, a close stand-in for their rank
            // in the whole index that they will have within moments.
            TRY_ASSIGN(auto fresh, read.match(unindexed.rows, *q, Order::by_rank, 12, limit));
            std::vector<RankedHit> merged;
            std::merge(indexed.begin(), indexed.end(), fresh.begin(), fresh.end(), std::back_inserter(merged),
                [](const RankedHit& a, const RankedHit& b) { return a.rank < b.rank; });
            std::vector<SearchHit> hits;
            for (auto& h : merged)
                hits.push_back(std::move(h.hit));
            cut_to(hits, limit);
            return hits;
        });
}

namespace {

// The index keeps the first one, two and three characters of every word as terms of their own,
// so a partial last word of up to three characters is read from the chat's stretch of ids like a
// whole word. A longer one is read by the index's own prefix search, which first gathers every
// match of that prefix in the hub. When the chat has only a few rows with a word starting with
// its first three characters (every row that matches has one), those few are matched in the
// scratch index instead, so a word common elsewhere costs little in a chat that rarely uses it;
// with more of them, the prefix search costs less than copying them. Either way the work does not
// grow with the rows that share the word's first three characters: a few of them are copied, or
// the prefix's own matches are read.
constexpr std::size_t kPrefixTermChars = 3;

std::size_t utf8_chars(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string first_utf8_chars(std::string_view text, std::size_t n)
{
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end)
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == n)
            break;
    return std::string(text.substr(0, end));
}

// The last typed word as the index's tokenizer folds it (case, diacritics, separators inside it).
Result<std::vector<std::string>> index_tokens(DbConn& conn, const std::string& word)
{
    static const std::vector<std::string> kArgs = { "remove_diacritics", "2" };
    return conn.fts5_tokens("unicode61", kArgs, word);
}

Result<std::vector<SearchHit>> ranged_hits(
    DbConn& conn, const std::string& query, std::int64_t first, std::int64_t last, std::int64_t limit)
{
    TRY_ASSIGN(Statement stmt, conn.cached(chat_search_statement()));
    stmt.bind(1, query).bind(2, first).bind(3, last).bind(4, limit);
    return collect_hits(stmt);
}

// The ids of up to `most` rows of the chat's stretch that match `query`, in row order.
Result<std::vector<std::int64_t>> ranged_ids(
    DbConn& conn, const std::string& query, std::int64_t first, std::int64_t last, std::size_t most)
{
    TRY_ASSIGN(Statement stmt,
        conn.cached("SELECT rowid FROM rows_fts WHERE rows_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3 "
                    "ORDER BY rowid LIMIT ?4"));
    stmt.bind(1, query).bind(2, first).bind(3, last).bind(4, static_cast<std::int64_t>(most));
    std::vector<std::int64_t> ids;
    for (;;) {
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return ids;
        ids.push_back(stmt.int64(0));
    }
}

Result<std::vector<SearchHit>> search_chat_stretch(
    SearchRead& read, const std::vector<std::string>& words, std::int64_t first, std::int64_t last, std::int64_t limit)
{
    DbConn& conn = read.conn();
    const std::string query = quoted_query(words);
    if (limit <= 0 || utf8_chars(words.back()) <= kPrefixTermChars)
        return ranged_hits(conn, query, first, last, limit);
    TRY_ASSIGN(auto tokens, index_tokens(conn, words.back()));
    if (tokens.empty() || utf8_chars(tokens.back()) <= kPrefixTermChars)
        return ranged_hits(conn, query, first, last, limit);
    std::string cut;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
        cut += tokens[i] + ' ';
    cut += first_utf8_chars(tokens.back(), kPrefixTermChars);
    TRY_ASSIGN(auto ids, ranged_ids(conn, quoted_query(words, &cut), first, last, kMostCandidates + 1));
    if (ids.empty())
        return std::vector<SearchHit> {};
    if (ids.size() > kMostCandidates)
        return ranged_hits(conn, query, first, last, limit);
    std::vector<ScratchRow> rows;
    for (std::int64_t id : ids) {
        TRY_ASSIGN(Statement stmt, conn.cached("SELECT chat_id, seq, kind, text FROM row_texts WHERE id=?1"));
        stmt.bind(1, id);
        TRY(stmt.step_row());
        rows.push_back(ScratchRow { stmt.text(0), stmt.int64(1), stmt.text(2), stmt.text(3) });
    }
    TRY_ASSIGN(auto matched, read.match(rows, query, Order::by_row, 16, limit));
    std::vector<SearchHit> hits;
    for (auto& h : matched)
        hits.push_back(std::move(h.hit));
    return hits;
}

} // namespace

Result<std::vector<SearchHit>> search_chat_rows(
    Db& db, const std::string& chat_id, std::string_view text, std::int64_t limit)
{
    auto words = query_words(text);
    if (words.empty())
        return std::vector<SearchHit> {};
    return search_read(
        db, &chat_id, [&](SearchRead& read, const Unindexed& unindexed) -> Result<std::vector<SearchHit>> {
            TRY_ASSIGN(auto key, chat_key(read.conn(), chat_id));
            if (key && (*key < 1 || *key > kMaxChatKey))
                return std::vector<SearchHit> {};
            std::vector<SearchHit> indexed;
            if (key) {
                TRY_ASSIGN(indexed,
                    search_chat_stretch(read, words, *key << kSeqBits, (*key << kSeqBits) | kSeqMask,
                        widened(limit, unindexed.stale.size())));
                std::erase_if(indexed, [&](const SearchHit& h) { return unindexed.stale_hit(h); });
            }
            TRY_ASSIGN(auto fresh, read.match(unindexed.rows, quoted_query(words), Order::by_row, 16, limit));
            std::vector<SearchHit> hits;
            hits.reserve(indexed.size() + fresh.size());
            auto f = fresh.begin();
            for (auto& h : indexed) {
                for (; f != fresh.end() && f->hit.seq < h.seq; ++f)
                    hits.push_back(std::move(f->hit));
                hits.push_back(std::move(h));
            }
            for (; f != fresh.end(); ++f)
                hits.push_back(std::move(f->hit));
            cut_to(hits, limit);
            return hits;
        });
}

} // namespace vindo
