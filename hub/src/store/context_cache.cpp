#include "store/context_cache.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "store/context.hpp"
#include "util/async.hpp"

namespace vindo {

namespace {

constexpr std::int64_t kNoChange = std::numeric_limits<std::int64_t>::max();

const std::string kRowsFrom
    = std::string("SELECT ") + kRowColumns + " FROM rows WHERE chat_id=?1 AND seq>=?2 ORDER BY seq ASC";

struct Assembled {
    // One reader per chat at a time, taken before the cache's; held across the wait for a reader
    // and the read.
    WaitMutex mutex;
    std::shared_ptr<std::vector<Row>> rows;
    std::int64_t through = 0; // the highest seq of the chat read
    std::int64_t settled_through = 0;
    std::unique_ptr<ContextDerived> derived; // rests on the first rows of `rows`
    std::size_t bytes = 0; // what `rows` holds in memory, about
};

struct ContextCache {
    struct Entry {
        std::shared_ptr<Assembled> assembled;
        std::int64_t changed_from = kNoChange;
        bool stale = true;
        std::vector<std::string> sources;
        std::uint64_t used = 0;
        std::size_t bytes = 0; // the list and what a reader keeps beside it, as last seen
        bool working = true; // false once the chat's run ended: the first to go
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::size_t limit = kKeptContextBytes;
    std::uint64_t clock = 0;
    std::uint64_t notes = 0; // every change reported so far
};

// Each open database's cache, by address: an entry goes with its database, before the address
// can be given to another.
std::mutex caches_mutex;
std::unordered_map<const Db*, std::shared_ptr<ContextCache>>& caches()
{
    static auto* map = new std::unordered_map<const Db*, std::shared_ptr<ContextCache>>();
    return *map;
}

std::shared_ptr<ContextCache> cache_of(const Db& db)
{
    std::lock_guard lock(caches_mutex);
    auto it = caches().find(&db);
    return it == caches().end() ? nullptr : it->second;
}

// What a JSON value holds in memory, about: its nodes, the map entries of its objects and the
// heap text of its strings.
std::size_t json_bytes(const json& value)
{
    constexpr std::size_t kNode = sizeof(json);
    switch (value.type()) {
    case json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        return kNode + sizeof(std::string) + 16 + (text.size() > 15 ? text.capacity() + 16 : 0);
    }
    case json::value_t::object: {
        std::size_t n = kNode + sizeof(json::object_t) + 16;
        for (const auto& [key, member] : value.get_ref<const json::object_t&>())
            n += 64 + (key.size() > 15 ? key.capacity() + 16 : 0) + json_bytes(member);
        return n;
    }
    case json::value_t::array: {
        const auto& items = value.get_ref<const json::array_t&>();
        std::size_t n = kNode + sizeof(json::array_t) + 16 + (items.capacity() - items.size()) * kNode;
        for (const auto& item : items)
            n += json_bytes(item);
        return n;
    }
    default:
        return kNode;
    }
}

std::size_t row_bytes(const Row& row)
{
    return sizeof(Row) + row.chat_id.capacity() + row.kind.capacity() + row.status.capacity() + json_bytes(row.body)
        - sizeof(json);
}

std::size_t rows_bytes(const std::vector<Row>& rows)
{
    std::size_t n = sizeof(rows) + (rows.capacity() - rows.size()) * sizeof(Row);
    for (const auto& row : rows)
        n += row_bytes(row);
    return n;
}

// Lets lists go, least recently read first and those of chats no run works on before the others,
// until what is kept fits the limit; the chat `keep` was just read for and stays. A list a reader
// still holds lives on with that reader.
void trim(ContextCache& cache, const std::string& keep)
{
    std::size_t total = 0;
    for (const auto& [id, entry] : cache.entries)
        total += entry.bytes;
    while (total > cache.limit) {
        auto victim = cache.entries.end();
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
            if (it->first == keep)
                continue;
            if (victim == cache.entries.end()
                || std::tie(it->second.working, it->second.used)
                    < std::tie(victim->second.working, victim->second.used))
                victim = it;
        }
        if (victim == cache.entries.end())
            return;
        total -= victim->second.bytes;
        cache.entries.erase(victim);
    }
}

} // namespace

void attach_context_cache(Db& db)
{
    std::lock_guard lock(caches_mutex);
    caches()[&db] = std::make_shared<ContextCache>();
}

void detach_context_cache(const Db* db)
{
    std::lock_guard lock(caches_mutex);
    caches().erase(db);
}

void note_rows_changed(Db& db, const std::string& chat_id, std::int64_t from_seq)
{
    auto cache = cache_of(db);
    if (!cache)
        return;
    std::lock_guard lock(cache->mutex);
    ++cache->notes;
    for (auto& [id, entry] : cache->entries) {
        if (id == chat_id)
            entry.changed_from = std::min(entry.changed_from, from_seq);
        else if (std::find(entry.sources.begin(), entry.sources.end(), chat_id) != entry.sources.end())
            entry.stale = true;
    }
}

void release_context(Db& db, const std::string& chat_id)
{
    auto cache = cache_of(db);
    if (!cache)
        return;
    std::lock_guard lock(cache->mutex);
    auto it = cache->entries.find(chat_id);
    if (it == cache->entries.end())
        return;
    it->second.working = false;
    trim(*cache, {});
}

void set_kept_context_limit(Db& db, std::size_t bytes)
{
    auto cache = cache_of(db);
    if (!cache)
        return;
    std::lock_guard lock(cache->mutex);
    cache->limit = bytes;
    trim(*cache, {});
}

std::size_t kept_context_bytes(Db& db)
{
    auto cache = cache_of(db);
    if (!cache)
        return 0;
    std::lock_guard lock(cache->mutex);
    std::size_t total = 0;
    for (const auto& [id, entry] : cache->entries)
        total += entry.bytes;
    return total;
}

void forget_contexts(Db& db)
{
    auto cache_ptr = cache_of(db);
    if (!cache_ptr)
        return;
    std::lock_guard lock(cache_ptr->mutex);
    ++cache_ptr->notes;
    for (auto& [id, entry] : cache_ptr->entries)
        entry.stale = true;
}

namespace {

// One snapshot for all the reads of a refresh, so the rows and the highest seq agree.
class ReadSnapshot {
public:
    explicit ReadSnapshot(DbConn& conn)
        : conn_(conn)
    {
    }
    Result<void> begin()
    {
        TRY(conn_.exec("BEGIN"));
        open_ = true;
        return {};
    }
    // A reader left inside its transaction would keep serving this snapshot to every later read.
    ~ReadSnapshot()
    {
        if (open_ && !conn_.exec("COMMIT"))
            (void)conn_.exec("ROLLBACK");
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    DbConn& conn_;
    bool open_ = false;
};

Result<std::int64_t> highest_seq(DbConn& conn, const std::string& chat_id)
{
    TRY_ASSIGN(Statement stmt, conn.cached("SELECT coalesce(max(seq), 0) FROM rows WHERE chat_id=?1"));
    stmt.bind(1, chat_id);
    TRY(stmt.step_row());
    return stmt.int64(0);
}

// Reads the whole list again; returns the chats it rests on.
Result<std::vector<std::string>> rebuild(DbConn& conn, const std::string& chat_id, Assembled& a)
{
    TRY_ASSIGN(std::int64_t through, highest_seq(conn, chat_id));
    ContextShape shape;
    TRY_ASSIGN(std::vector<Row> rows,
        collect_model_context(conn, chat_id, std::numeric_limits<std::int64_t>::max(), 0, &shape));
    a.rows = std::make_shared<std::vector<Row>>(std::move(rows));
    a.bytes = rows_bytes(*a.rows);
    a.derived.reset();
    a.through = through;
    a.settled_through = shape.settled_through;
    return std::move(shape.sources);
}

// Replaces the chat's own rows from `from` on with what the file holds now. False when a finished
// checkpoint turned up, which moves the keep point: the caller reads the whole list again.
Result<bool> extend(DbConn& conn, const std::string& chat_id, std::int64_t from, Assembled& a)
{
    std::vector<Row> fresh;
    {
        TRY_ASSIGN(Statement stmt, conn.cached(kRowsFrom));
        stmt.bind(1, chat_id).bind(2, from);
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                break;
            Row row = row_from_sql(conn, stmt);
            if (row.kind == "compaction") {
                if (row.status == "done")
                    return false;
                continue;
            }
            fresh.push_back(std::move(row));
        }
    }
    TRY_ASSIGN(std::int64_t through, highest_seq(conn, chat_id));
    // Whoever still holds the previous list keeps it unchanged.
    if (a.rows.use_count() > 1)
        a.rows = std::make_shared<std::vector<Row>>(*a.rows);
    auto& rows = *a.rows;
    // The chat's own rows after the settled part close the list, in seq order.
    while (!rows.empty() && rows.back().chat_id == chat_id && rows.back().seq >= from
        && rows.back().seq > a.settled_through) {
        a.bytes -= std::min(a.bytes, row_bytes(rows.back()));
        rows.pop_back();
    }
    for (const auto& row : fresh)
        a.bytes += row_bytes(row);
    if (a.derived && a.derived->rests_on > rows.size())
        a.derived.reset();
    rows.insert(rows.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    a.through = std::max(a.through, through);
    return true;
}

} // namespace

Result<KeptContext> read_kept_context(Db& db, const std::string& chat_id)
{
    auto cache_ptr = cache_of(db);
    if (!cache_ptr) {
        TRY_ASSIGN(auto rows, read_model_context(db, chat_id));
        return KeptContext { std::make_shared<std::vector<Row>>(std::move(rows)), nullptr };
    }
    ContextCache& cache = *cache_ptr;
    std::shared_ptr<Assembled> a;
    {
        std::lock_guard lock(cache.mutex);
        auto& entry = cache.entries[chat_id];
        if (!entry.assembled)
            entry.assembled = std::make_shared<Assembled>();
        entry.used = ++cache.clock;
        entry.working = true;
        a = entry.assembled;
    }
    std::lock_guard assembling(a->mutex);
    std::int64_t changed_from = kNoChange;
    bool stale = true;
    std::uint64_t notes_before = 0;
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(chat_id);
        if (it != cache.entries.end() && it->second.assembled == a) {
            changed_from = std::exchange(it->second.changed_from, kNoChange);
            stale = std::exchange(it->second.stale, false);
        }
        notes_before = cache.notes;
    }
    // Filled when the whole list was read again: the chats it rests on.
    using Rebuilt = std::optional<std::vector<std::string>>;
    auto refreshed = with_reader(db, [&](DbConn& conn) -> Result<Rebuilt> {
        ReadSnapshot snapshot(conn);
        TRY(snapshot.begin());
        const std::int64_t from = std::min(changed_from, a->through + 1);
        if (!stale && a->rows && from > a->settled_through) {
            TRY_ASSIGN(bool extended, extend(conn, chat_id, from, *a));
            if (extended)
                return Rebuilt {};
        }
        TRY_ASSIGN(auto sources, rebuild(conn, chat_id, *a));
        return Rebuilt(std::move(sources));
    });
    if (!refreshed) {
        // Nothing half-applied is kept: the next read starts over.
        a->rows.reset();
        a->derived.reset();
        a->bytes = 0;
        return fail(refreshed.error());
    }
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(chat_id);
        if (it != cache.entries.end() && it->second.assembled == a) {
            it->second.bytes = a->bytes;
            trim(cache, chat_id);
        }
    }
    if (*refreshed) {
        std::vector<std::string>& sources = **refreshed;
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(chat_id);
        if (it != cache.entries.end() && it->second.assembled == a) {
            // A change in a seed's chat reported while the list was read would pass unseen, and
            // a seed standing for the chat itself would hide the chat's own changes: read again.
            const bool self = std::find(sources.begin(), sources.end(), chat_id) != sources.end();
            if (self || (!sources.empty() && cache.notes != notes_before))
                it->second.stale = true;
            it->second.sources = std::move(sources);
        }
    }
    return KeptContext { a->rows, std::move(a->derived) };
}

bool context_kept(Db& db, const std::string& chat_id)
{
    auto cache_ptr = cache_of(db);
    if (!cache_ptr)
        return false;
    std::shared_ptr<Assembled> a;
    {
        std::lock_guard lock(cache_ptr->mutex);
        auto it = cache_ptr->entries.find(chat_id);
        if (it == cache_ptr->entries.end() || it->second.stale)
            return false;
        a = it->second.assembled;
    }
    std::lock_guard assembling(a->mutex);
    return a->rows != nullptr;
}

Result<std::shared_ptr<const std::vector<Row>>> read_model_context_cached(Db& db, const std::string& chat_id)
{
    TRY_ASSIGN(KeptContext kept, read_kept_context(db, chat_id));
    // Whoever took it to extend keeps it; a reader of the rows alone leaves it in place.
    if (kept.derived)
        keep_context_derived(db, chat_id, kept.rows, std::move(kept.derived));
    return std::move(kept.rows);
}

void keep_context_derived(Db& db, const std::string& chat_id, const std::shared_ptr<const std::vector<Row>>& basis,
    std::unique_ptr<ContextDerived> derived)
{
    auto cache_ptr = cache_of(db);
    if (!cache_ptr || !derived || !basis)
        return;
    std::shared_ptr<Assembled> a;
    {
        std::lock_guard lock(cache_ptr->mutex);
        auto it = cache_ptr->entries.find(chat_id);
        if (it == cache_ptr->entries.end())
            return;
        a = it->second.assembled;
    }
    std::lock_guard assembling(a->mutex);
    // A list someone holds is never changed in place (a refresh copies it), so the same list
    // means the same rows.
    if (!a->rows || a->rows != basis || derived->rests_on > a->rows->size())
        return;
    const std::size_t bytes = a->bytes + derived->bytes();
    a->derived = std::move(derived);
    std::lock_guard lock(cache_ptr->mutex);
    auto it = cache_ptr->entries.find(chat_id);
    if (it != cache_ptr->entries.end() && it->second.assembled == a) {
        it->second.bytes = bytes;
        trim(*cache_ptr, chat_id);
    }
}

} // namespace vindo
