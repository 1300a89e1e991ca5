// The curator's state between runs: the run guard, the run record, the choice of connection, the
// counts the loop's gate reads, and the status the Memory page shows.

#include <filesystem>

#include "memory/curator.hpp"
#include "store/hub.hpp"
#include "util/log.hpp"

namespace vindo::memory {

namespace {

// Shared by every hub of the process: two hubs on one database file must not curate at once.
struct GuardList {
    // Held for each read or change of paths. One entry stands for one claimed run.
    std::mutex mutex;
    std::vector<std::string> paths;
};

// A function-local static is built once, on first use and safely across threads, which gives the
// process a single list.
GuardList& guard_list()
{
    static GuardList list;
    return list;
}

// Compares the paths element by element without touching the disk, so "a//b" equals "a/b". Callers
// should name a database in the same form, as curator_db_path does.
bool same_path(const std::string& a, const std::string& b)
{
    return std::filesystem::path(a) == std::filesystem::path(b);
}

} // namespace

CuratorRunGuard::~CuratorRunGuard()
{
    // A guard that owns no claim must not remove the entry of one that does.
    if (!owned_)
        return;
    auto& list = guard_list();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.paths, [&](const std::string& p) { return same_path(p, path_); });
}

// Looks and adds under one lock, so two threads cannot both claim a path. An empty result means a
// run already holds it; otherwise the claim lasts as long as the owning guard.
std::optional<CuratorRunGuard> claim_curator_run(const std::string& path)
{
    auto& list = guard_list();
    std::lock_guard lock(list.mutex);
    for (const auto& p : list.paths)
        if (same_path(p, path))
            return std::nullopt;
    list.paths.push_back(path);
    return CuratorRunGuard(path);
}

// A momentary answer for display: a run may start or end right after it. To start one, use
// claim_curator_run, which checks and claims in one step.
bool curator_run_in_progress(const std::string& path)
{
    auto& list = guard_list();
    std::lock_guard lock(list.mutex);
    for (const auto& p : list.paths)
        if (same_path(p, path))
            return true;
    return false;
}

std::string curator_db_path(Hub& hub)
{
    if (!hub.db->path.empty())
        return hub.db->path;
    return (std::filesystem::path(hub.home) / "hub.db").string();
}

// A failed write is only logged, so it does not change the outcome of the run being recorded.
void record_curator_run(Db& db, const json& record)
{
    auto stored = put_memory_setting(db, "memory.curator", dump_json(record));
    if (!stored)
        log_line("memory curator", "could not record its run: " + stored.error().code + ": " + stored.error().message);
}

// A missing or unreadable record counts as no run so far and gives an empty object; a failed
// database read is still an error.
Result<json> read_curator_record(Db& db)
{
    TRY_ASSIGN(std::optional<std::string> text, read_memory_setting(db, "memory.curator"));
    if (!text)
        return json::object();
    auto parsed = parse_json_column(*text);
    if (!parsed || !parsed->is_object())
        return json::object();
    return std::move(*parsed);
}

Result<std::optional<std::string>> latest_chat_connection(DbConn& reader)
{
    TRY_ASSIGN(Statement st,
        reader.cached(
            "SELECT connection_id FROM chats WHERE connection_id IS NOT NULL ORDER BY activity_at DESC LIMIT 1"));
    TRY_ASSIGN(bool found, st.step());
    if (!found)
        return std::optional<std::string>();
    return st.opt_text(0);
}

Result<Connection> curator_connection(Hub& hub)
{
    TRY_ASSIGN(std::optional<std::string> chosen, read_memory_setting(*hub.db, "memory.curatorConnection"));
    if (chosen) {
        // A connection removed since it was chosen falls back to the latest chat's.
        if (auto found = get_connection(hub, *chosen))
            return std::move(*found);
    }
    TRY_ASSIGN(std::optional<std::string> latest,
        with_reader(*hub.db, [](DbConn& conn) { return latest_chat_connection(conn); }));
    if (!latest)
        return fail("no_connection", std::string(kNoConnectionMessage));
    // Without a usable choice this is the last resort, so its lookup error goes to the caller.
    return get_connection(hub, *latest);
}

Result<std::int64_t> count_uncurated(Db& db)
{
    return with_reader(db, [](DbConn& conn) { return read_note_count(conn, NoteCount::Uncurated); });
}

Result<UncuratedStats> uncurated_stats(Db& db)
{
    return with_reader(db, [](DbConn& conn) -> Result<UncuratedStats> {
        TRY_ASSIGN(Statement st,
            conn.cached("SELECT count(*), max(updated_at) FROM memories WHERE curated=0 AND status='active' AND "
                        "question IS NULL"));
        // An aggregate returns a row even with no matching notes; max is then NULL and becomes 0.
        TRY(st.step_row());
        return UncuratedStats { st.int64(0), st.opt_int64(1).value_or(0) };
    });
}

Result<bool> any_chat_busy(Db& db)
{
    return with_reader(db, [](DbConn& conn) -> Result<bool> {
        TRY_ASSIGN(
            Statement st, conn.cached("SELECT EXISTS(SELECT 1 FROM chats WHERE status NOT IN ('idle','error'))"));
        TRY(st.step_row());
        return st.int64(0) != 0;
    });
}

Result<json> curator_status(Hub& hub)
{
    TRY_ASSIGN(json record, read_curator_record(*hub.db));
    TRY_ASSIGN(std::int64_t pending, count_uncurated(*hub.db));
    // Gives null for a key the record lacks, so the reply has the same fields before the first
    // run.
    auto copied = [&](std::string_view key) {
        const json* v = find_field(record, key);
        return v ? *v : json(nullptr);
    };
    json status = json::object();
    status["lastRunAt"] = copied("lastRunAt");
    status["result"] = copied("result");
    status["error"] = copied("error");
    status["running"] = curator_run_in_progress(curator_db_path(hub));
    status["pending"] = pending;
    TRY_ASSIGN(std::optional<std::string> chosen, read_memory_setting(*hub.db, "memory.curatorConnection"));
    status["connectionId"] = chosen ? json(*chosen) : json(nullptr);
    // Failing to find a connection is not an error here, it shows as null. The two ids differ when
    // nothing was chosen or the chosen connection is gone and the latest chat's is used.
    auto using_connection = curator_connection(hub);
    status["usingConnectionId"] = using_connection ? json(using_connection->id) : json(nullptr);
    return status;
}

} // namespace vindo::memory
