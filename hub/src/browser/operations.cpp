/*
 * Carries out one browser operation by name and reports what it changed. apply_browser_op picks
 * the handler, which checks the request, writes through the given connection and collects the
 * touched ids in a BrowserChange. Those rows are read back only after the handler has succeeded,
 * so the reply shows the stored state, including rows that place_between renumbered on the way.
 * Handlers return at the first error, possibly after some writes, so undoing these is up to the
 * caller's transaction.
 */
#include "browser/operations.hpp"

#include "browser/positions.hpp"
#include "store/db.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::browser {

namespace {

Result<bool> exists(DbConn& conn, const char* sql, const std::string& id)
{
    TRY_ASSIGN(auto stmt, conn.cached(sql));
    stmt.bind(1, id);
    return stmt.step();
}

Result<json> read_task_json(DbConn& conn, const std::string& id)
{
    TRY_ASSIGN(auto task, read_browser_task(conn, id));
    return browser_task_json(task);
}

// The 2048-byte limit and the blank check apply before trimming: 2047 letters followed by two
// spaces are 2049 bytes and are refused, although the trimmed title would fit.
Result<std::string> read_task_title(const json& obj)
{
    TRY_ASSIGN(auto title, read_text_field(obj, "title", 2048, false));
    return std::string(trim_unicode_space(title));
}

// Creates a task under the caller's id or a fresh one. Without `after` it goes to the end: a list
// ending at 3072 gives bounds 3072 and 5120, and their middle is 4096.
Result<json> task_create(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change)
{
    TRY_ASSIGN(auto title, read_task_title(request));
    std::string status;
    // read_task_status refuses a missing field, so absence is handled here and leaves the status
    // empty.
    if (find_field(request, "status")) {
        TRY_ASSIGN(status, read_task_status(request));
    }
    TRY_ASSIGN(auto due_at, read_due_at(request));
    TRY_ASSIGN(auto given_id, read_optional_uuid_field(request, "taskId"));
    std::string id = given_id ? *given_id : new_uuid();
    // Checked ahead of place_between, which may already rewrite positions of other tasks.
    TRY_ASSIGN(bool taken, browser_task_exists(conn, id));
    if (taken)
        return fail(invalid_error("Task id already exists"));
    TRY_ASSIGN(auto after, read_optional_uuid_field(request, "after"));
    TRY_ASSIGN(double position, place_between(conn, std::nullopt, after, true, {}, change));
    TRY_ASSIGN(auto insert,
        conn.cached("INSERT INTO browser_tasks(id,title,status,due_at,position,created_at,updated_at) "
                    "VALUES (?1,?2,?3,?4,?5,?6,?6)"));
    insert.bind(1, id).bind(2, title).bind(3, status).bind(4, due_at).bind(5, position).bind(6, now);
    TRY(insert.run());
    change.changed_tasks.insert(id);
    return read_task_json(conn, id);
}

// Loads the task, lays the given fields over it and writes the editable columns back together, so
// a field left out keeps its value. An empty `fields` object still sets updated_at. A null dueAt
// or selectedTab clears the column, since the readers turn null into none.
Result<json> task_update(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change)
{
    TRY_ASSIGN(auto id, read_uuid_field(request, "taskId"));
    TRY_ASSIGN(auto task, read_browser_task(conn, id));
    TRY_ASSIGN(auto fields, read_fields(request, { "title", "status", "dueAt", "notes", "archived", "selectedTab" }));
    const bool was_archived = task.archived;
    if (fields.contains("title")) {
        TRY_ASSIGN(task.title, read_task_title(fields));
    }
    if (fields.contains("status")) {
        TRY_ASSIGN(task.status, read_task_status(fields));
    }
    if (fields.contains("dueAt")) {
        TRY_ASSIGN(task.due_at, read_due_at(fields));
    }
    if (fields.contains("notes")) {
        TRY_ASSIGN(task.notes, read_text_field(fields, "notes", 1048576, true));
    }
    if (fields.contains("archived")) {
        TRY_ASSIGN(task.archived, read_bool_field(fields, "archived"));
    }
    if (fields.contains("selectedTab")) {
        TRY_ASSIGN(auto selected, read_optional_uuid_field(fields, "selectedTab"));
        if (selected) {
            // Fails for an unknown tab as well, so the selection set here is one of the task's own
            // tabs.
            TRY_ASSIGN(auto tab, read_browser_tab(conn, *selected));
            if (tab.task_id != id)
                return fail(invalid_error("Selected tab is in another task"));
        }
        task.selected_tab = selected;
    }
    TRY_ASSIGN(auto update,
        conn.cached("UPDATE browser_tasks SET title=?2,status=?3,due_at=?4,notes=?5,archived=?6,selected_tab=?7,"
                    "updated_at=?8 WHERE id=?1"));
    update.bind(1, id)
        .bind(2, task.title)
        .bind(3, task.status)
        .bind(4, task.due_at)
        .bind(5, task.notes)
        .bind(6, task.archived)
        .bind(7, task.selected_tab)
        .bind(8, now);
    TRY(update.run());
    change.changed_tasks.insert(id);
    // Tabs of an archived task are not in the live state; unarchiving brings them back.
    if (was_archived && !task.archived) {
        // Only the step from archived to live reports the tabs; sending archived=false for a live
        // task reports just the task.
        TRY_ASSIGN(auto tabs, tab_id_rows(conn, id));
        change.changed_tabs.insert(tabs.begin(), tabs.end());
    }
    return read_task_json(conn, id);
}

Result<json> task_delete(DbConn& conn, const json& request, BrowserChange& change)
{
    TRY_ASSIGN(auto id, read_uuid_field(request, "taskId"));
    // DELETE would succeed without matching a row, so this read is what turns an unknown id into
    // an error.
    TRY(read_browser_task(conn, id));
    // Collected before the DELETE, since the ids are reported as removed afterwards.
    TRY_ASSIGN(auto tabs, tab_id_rows(conn, id));
    TRY_ASSIGN(auto remove, conn.cached("DELETE FROM browser_tasks WHERE id=?1"));
    remove.bind(1, id);
    TRY(remove.run());
    change.removed_tab_ids = std::move(tabs);
    change.removed_task_ids.push_back(id);
    return json(nullptr);
}

Result<json> task_move(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change)
{
    TRY_ASSIGN(auto id, read_uuid_field(request, "taskId"));
    TRY(read_browser_task(conn, id));
    TRY_ASSIGN(auto before, read_optional_uuid_field(request, "before"));
    // Moving a task before itself changes no row. It must not reach place_between, which leaves
    // the moved row out of its list and would report the anchor as missing. Without `before` the
    // test holds and the task goes to the end.
    if (before != id) {
        // Leaving the task itself out gives its true neighbours: with 1024, 2048 and 3072, moving
        // the first before the third looks at 2048 and 3072 and yields 2560.
        TRY_ASSIGN(double position, place_between(conn, std::nullopt, before, false, { id }, change));
        TRY_ASSIGN(auto update, conn.cached("UPDATE browser_tasks SET position=?1,updated_at=?2 WHERE id=?3"));
        update.bind(1, position).bind(2, now).bind(3, id);
        TRY(update.run());
    }
    change.changed_tasks.insert(id);
    return read_task_json(conn, id);
}

// Accepts "vindo", or "acp:" followed by at least one ASCII letter, digit, underscore or hyphen;
// the size test refuses the bare prefix. The caller's limit of 132 bytes leaves up to 128 for the
// part after the prefix.
bool valid_engine(const std::string& engine)
{
    if (engine == "vindo")
        return true;
    if (!engine.starts_with("acp:") || engine.size() == 4)
        return false;
    for (std::size_t i = 4; i < engine.size(); ++i) {
        char c = engine[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

Result<json> task_agent(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change)
{
    TRY_ASSIGN(auto id, read_uuid_field(request, "taskId"));
    TRY_ASSIGN(auto task, read_browser_task(conn, id));
    if (task.chat_id)
        return fail(invalid_error("This task already has an agent"));
    TRY_ASSIGN(auto engine, read_text_field(request, "engine", 132, false));
    if (!valid_engine(engine))
        return fail(invalid_error("Unknown engine"));
    std::optional<std::string> connection;
    if (const json* value = find_field(request, "connectionId"); value && !value->is_null()) {
        if (!value->is_string() || value->get_ref<const std::string&>().empty()
            || value->get_ref<const std::string&>().size() > 128)
            return fail(invalid_error("Invalid connectionId"));
        connection = value->get<std::string>();
        TRY(connection_exists(conn, *connection));
    }
    std::optional<std::string> model;
    std::optional<std::string> effort;
    if (connection) {
        // The stored choice only supplies defaults: a missing setting, unreadable JSON or a field
        // of the wrong type leaves model or effort empty and is no error.
        TRY_ASSIGN(auto choice, read_setting_text(conn, "choice:" + *connection));
        if (choice) {
            if (auto parsed = parse_json(*choice); parsed && parsed->is_object()) {
                if (const json* m = find_field(*parsed, "model"); m && m->is_string())
                    model = m->get<std::string>();
                if (const json* e = find_field(*parsed, "effort"); e && e->is_string())
                    effort = e->get<std::string>();
            }
        }
    }
    // The chat row goes in before the link, so the task does not point at a chat that does not
    // exist yet. The read at the end then finds it through the join.
    std::string chat_id = new_id();
    TRY_ASSIGN(auto insert,
        conn.cached("INSERT INTO chats(id,title,connection_id,model,effort,engine,created_at,updated_at,activity_at) "
                    "VALUES (?1,?2,?3,?4,?5,?6,?7,?7,?7)"));
    insert.bind(1, chat_id).bind(2, "").bind(3, connection).bind(4, model).bind(5, effort).bind(6, engine).bind(7, now);
    TRY(insert.run());
    TRY_ASSIGN(auto link, conn.cached("UPDATE browser_tasks SET chat_id=?1,updated_at=?2 WHERE id=?3"));
    link.bind(1, chat_id).bind(2, now).bind(3, id);
    TRY(link.run());
    change.changed_tasks.insert(id);
    return read_task_json(conn, id);
}

} // namespace

Result<bool> browser_task_exists(DbConn& conn, const std::string& id)
{
    return exists(conn, "SELECT 1 FROM browser_tasks WHERE id=?1", id);
}

Result<bool> browser_tab_exists(DbConn& conn, const std::string& id)
{
    return exists(conn, "SELECT 1 FROM browser_tabs WHERE id=?1", id);
}

Result<void> connection_exists(DbConn& conn, const std::string& id)
{
    TRY_ASSIGN(auto stmt, conn.cached("SELECT id FROM connections WHERE id=?1"));
    stmt.bind(1, id);
    return stmt.step_row();
}

Result<std::optional<std::string>> read_setting_text(DbConn& conn, const std::string& key)
{
    TRY_ASSIGN(auto stmt, conn.cached("SELECT value FROM settings WHERE key=?1"));
    stmt.bind(1, key);
    TRY_ASSIGN(bool row, stmt.step());
    if (!row)
        return std::optional<std::string>();
    return stmt.opt_text(0);
}

// julianday counts days and 2440587.5 is the start of 1970, so the difference times 86400000 is
// milliseconds; 1970-01-02 is one day on and gives 86400000. ROUND absorbs floating-point error
// that the cast would otherwise truncate. For an unreadable text julianday gives NULL, which
// passes through the arithmetic and comes back as none.
Result<std::optional<std::int64_t>> date_text_to_ms(DbConn& conn, const std::string& text)
{
    TRY_ASSIGN(auto stmt, conn.cached("SELECT CAST(ROUND((julianday(?1)-2440587.5)*86400000) AS INTEGER)"));
    stmt.bind(1, text);
    TRY(stmt.step_row());
    return stmt.opt_int64(0);
}

Result<std::vector<std::string>> tab_id_rows(DbConn& conn, const std::string& task)
{
    TRY_ASSIGN(auto stmt, conn.cached("SELECT id FROM browser_tabs WHERE task_id=?1"));
    stmt.bind(1, task);
    std::vector<std::string> ids;
    for (;;) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row)
            break;
        ids.push_back(stmt.text(0));
    }
    return ids;
}

// Has to run after the writes and on the same connection, because it reads the rows back before
// the caller commits.
Result<json> browser_change_json(const BrowserChange& change, DbConn& conn)
{
    json tasks = json::array();
    for (const auto& id : change.changed_tasks) {
        TRY_ASSIGN(auto task, read_browser_task(conn, id));
        tasks.push_back(browser_task_json(task));
    }
    json tabs = json::array();
    for (const auto& id : change.changed_tabs) {
        TRY_ASSIGN(auto tab, read_browser_tab(conn, id));
        tabs.push_back(browser_tab_json(tab));
    }
    return json { { "tasks", std::move(tasks) }, { "tabs", std::move(tabs) },
        { "removedTaskIds", change.removed_task_ids }, { "removedTabIds", change.removed_tab_ids } };
}

Result<std::pair<json, json>> apply_browser_op(DbConn& conn, const std::string& op, const json& request)
{
    // One reading of the clock, so the rows stamped by this operation carry the same time.
    const std::int64_t now = now_ms();
    BrowserChange change;
    // Stays in place when no name below matches, so an unknown operation ends as this error
    // without touching the database.
    Result<json> item = fail("unknown_op", "Unknown operation " + op);
    if (op == "browser.task.create")
        item = task_create(conn, request, now, change);
    else if (op == "browser.task.update")
        item = task_update(conn, request, now, change);
    else if (op == "browser.task.delete")
        item = task_delete(conn, request, change);
    else if (op == "browser.task.move")
        item = task_move(conn, request, now, change);
    else if (op == "browser.task.agent")
        item = task_agent(conn, request, now, change);
    else if (op == "browser.tab.add")
        item = tab_add(conn, request, now, change);
    else if (op == "browser.tab.update")
        item = tab_update(conn, request, now, change);
    else if (op == "browser.tab.remove")
        item = tab_remove(conn, request, now, change);
    else if (op == "browser.tab.move")
        item = tab_move(conn, request, now, change);
    if (!item)
        return fail(std::move(item).error());
    TRY_ASSIGN(auto changed, browser_change_json(change, conn));
    return std::pair<json, json>(std::move(*item), std::move(changed));
}

} // namespace vindo::browser
