/*
 * Works out which connection a curator run would use and builds the status object around that
 * answer. The stored choice is tried first, then the chats table; the status object goes through
 * the same lookup, so it names the connection a run would get at that moment.
 */
#include "memory/page_curator.hpp"

#include "memory/note.hpp"
#include "store/hub.hpp"

namespace vindo::memory {

namespace {

// Chats without a connection are skipped, so the newest chat overall may not decide. None, not an
// error, when no chat has one.
Result<std::optional<std::string>> latest_chat_connection(Db& db)
{
    return with_reader(db, [](DbConn& conn) -> Result<std::optional<std::string>> {
        TRY_ASSIGN(Statement st,
            conn.cached("SELECT connection_id FROM chats WHERE connection_id IS NOT NULL ORDER BY activity_at DESC "
                        "LIMIT 1"));
        TRY_ASSIGN(bool found, st.step());
        if (!found)
            return std::optional<std::string>();
        return std::optional<std::string>(st.text(0));
    });
}

// A note that already waits on the owner's answer is not counted as pending.
Result<std::int64_t> count_uncurated(Db& db)
{
    return with_reader(db, [](DbConn& conn) -> Result<std::int64_t> {
        TRY_ASSIGN(Statement st,
            conn.cached("SELECT count(*) FROM memories WHERE curated=0 AND status='active' AND question IS NULL"));
        TRY(st.step_row());
        return st.int64(0);
    });
}

json member_or_null(const json& record, const char* key)
{
    const json* v = record.is_object() ? find_field(record, key) : nullptr;
    return v ? *v : json(nullptr);
}

} // namespace

Result<Connection> page_curator_connection(Hub& hub)
{
    TRY_ASSIGN(std::optional<std::string> chosen, read_memory_setting(*hub.db, "memory.curatorConnection"));
    // A failed lookup of the chosen id does not end the call; it falls through to the latest chat.
    if (chosen)
        if (auto found = get_connection(hub, *chosen))
            return std::move(*found);
    TRY_ASSIGN(std::optional<std::string> latest, latest_chat_connection(*hub.db));
    if (!latest)
        return fail("no_connection", "The curator needs a connection: start a chat, or choose one on the Memory page");
    return get_connection(hub, *latest);
}

Result<json> page_curator_status(Hub& hub)
{
    TRY_ASSIGN(std::optional<std::string> stored, read_memory_setting(*hub.db, "memory.curator"));
    json record = json::object();
    // Text that does not parse leaves the record an empty object, so "error", "lastRunAt" and
    // "result" read null.
    if (stored)
        if (auto parsed = parse_json_column(*stored))
            record = std::move(*parsed);
    TRY_ASSIGN(std::int64_t pending, count_uncurated(*hub.db));
    TRY_ASSIGN(std::optional<std::string> chosen, read_memory_setting(*hub.db, "memory.curatorConnection"));
    // Kept as a result instead of being passed up: having no connection makes "usingConnectionId"
    // null and must not fail the status.
    auto using_connection = page_curator_connection(hub);
    return json { { "connectionId", chosen ? json(*chosen) : json(nullptr) },
        { "error", member_or_null(record, "error") }, { "lastRunAt", member_or_null(record, "lastRunAt") },
        { "pending", pending }, { "result", member_or_null(record, "result") }, { "running", false },
        { "usingConnectionId", using_connection ? json(using_connection->id) : json(nullptr) } };
}

} // namespace vindo::memory
