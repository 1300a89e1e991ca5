/*
 * Reads the tasks and tabs of the browser as JSON, looks up favicons by key, and adds a live mark
 * to task chats. The state comes from the database alone; the "waiting" mark comes from the hub's
 * in-memory side and is written into JSON that has already been built.
 */
#include "browser/state.hpp"

#include "acp/state.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"

namespace vindo::browser {

namespace {

// Leaves the task untouched unless it has a chat object with a string chatId, so tasks without a
// chat pass through unchanged.
void mark_one(Hub& hub, json& task)
{
    if (!task.is_object())
        return;
    auto chat = task.find("chat");
    if (chat == task.end() || !chat->is_object())
        return;
    auto id = chat->find("chatId");
    if (id == chat->end() || !id->is_string())
        return;
    // With no hub.acp, or no status for this chat, "waiting" is still written, as null.
    std::optional<std::string> status;
    if (hub.acp)
        status = acp::acp_permission_status(*hub.acp, id->get_ref<const std::string&>());
    (*chat)["waiting"] = status ? json(*status) : json(nullptr);
}

} // namespace

Result<json> read_browser_state(DbConn& conn, bool archived)
{
    // One read transaction, so the tasks and the tabs come from the same commit.
    TRY_ASSIGN(auto tx, Transaction::begin(conn));
    json tasks = json::array();
    {
        TRY_ASSIGN(auto stmt, conn.cached(std::string(kTaskQuery) + " WHERE t.archived=?1 ORDER BY t.position,t.id"));
        stmt.bind(1, archived);
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            tasks.push_back(browser_task_json(browser_task_from_row(stmt)));
        }
    }
    json tabs = json::array();
    {
        // Uses the same archived flag as the task query, so within this transaction a returned tab
        // belongs to one of the returned tasks.
        TRY_ASSIGN(auto stmt,
            conn.cached(std::string(kTabQuery)
                + " WHERE task_id IN (SELECT id FROM browser_tasks WHERE archived=?1) ORDER BY task_id,position"));
        stmt.bind(1, archived);
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            tabs.push_back(browser_tab_row_json(stmt));
        }
    }
    json out = json::object();
    out["tasks"] = std::move(tasks);
    out["tabs"] = std::move(tabs);
    return out;
}

Result<json> browser_state(Db& db, bool archived)
{
    return with_reader(db, [archived](DbConn& conn) { return read_browser_state(conn, archived); });
}

Result<json> load_favicon(DbConn& conn, const std::vector<std::string>& keys)
{
    json out = json::object();
    // An unknown key is left out of the result and is no error; a repeated key gives one entry.
    for (const auto& key : keys) {
        TRY_ASSIGN(auto stmt, conn.cached("SELECT data FROM browser_favicons WHERE key=?1"));
        stmt.bind(1, key);
        TRY_ASSIGN(bool row, stmt.step());
        if (row)
            out[key] = stmt.text(0);
    }
    return out;
}

void mark_waiting_task_chats(Hub& hub, json& value)
{
    // Anything without a "tasks" array is handled as a single task, and mark_one ignores it if it
    // is not an object.
    if (value.is_object()) {
        auto tasks = value.find("tasks");
        if (tasks != value.end() && tasks->is_array()) {
            for (auto& task : *tasks)
                mark_one(hub, task);
            return;
        }
    }
    mark_one(hub, value);
}

} // namespace vindo::browser
