// Adding, updating, removing and moving tabs, with the rules they share: where a tab may hang,
// how a task's selected tab stays valid, and favicons stored once per image.

#include "browser/favicon.hpp"
#include "browser/operations.hpp"
#include "browser/positions.hpp"
#include "store/db.hpp"
#include "util/util.hpp"

namespace vindo::browser {

namespace {

// Reads the tab back after a write, so the answer shows the stored row and not the request.
Result<json> read_tab_json(DbConn& conn, const std::string& id)
{
    TRY_ASSIGN(auto tab, read_browser_tab(conn, id));
    return browser_tab_json(tab);
}

// Checks that a tab may hang under `parent`: no parent means top level, otherwise the parent must
// exist, belong to `task` and not be in `moved`. A parent inside the moved subtree would close a
// loop, since the subtree would hang below itself. tab_add passes an empty set because a new tab
// has nothing below it.
Result<void> check_tab_parent(
    DbConn& conn, const std::optional<std::string>& parent, const std::string& task, const std::set<std::string>& moved)
{
    if (!parent)
        return {};
    if (moved.contains(*parent))
        return fail(invalid_error("Parent must be in this task and outside the moved subtree"));
    TRY_ASSIGN(auto tab, read_browser_tab(conn, *parent));
    if (tab.task_id != task)
        return fail(invalid_error("Parent must be in this task and outside the moved subtree"));
    return {};
}

// Keeps a task's selected tab pointing at one of its own tabs. It has to run after the delete or
// the move, because it looks at the rows as they are then. A task with no selection is left alone.
Result<void> repair_selected_tab(DbConn& conn, const std::string& task_id, BrowserChange& change)
{
    TRY_ASSIGN(auto task, read_browser_task(conn, task_id));
    if (!task.selected_tab)
        return {};
    {
        TRY_ASSIGN(auto still, conn.cached("SELECT 1 FROM browser_tabs WHERE id=?1 AND task_id=?2"));
        still.bind(1, *task.selected_tab).bind(2, task_id);
        TRY_ASSIGN(bool found, still.step());
        if (found)
            return {};
    }
    // Falls back to the first tab by position, or to NULL when the task has no tabs left. With A
    // at 1 and B at 2, removing the selected B selects A.
    TRY_ASSIGN(auto update,
        conn.cached("UPDATE browser_tasks SET selected_tab=(SELECT id FROM browser_tabs WHERE task_id=?1 ORDER BY "
                    "position,id LIMIT 1),updated_at=?2 WHERE id=?1"));
    update.bind(1, task_id).bind(2, now_ms());
    TRY(update.run());
    change.changed_tasks.insert(task_id);
    return {};
}

// The tab and every tab below it, by position then id.
Result<std::vector<std::string>> tab_subtree(DbConn& conn, const std::string& id)
{
    // UNION drops ids that were already found, so the recursion ends even if parent links formed a
    // loop. The outer join fetches positions for sorting, and tab_move relies on that order when
    // it spreads the tabs out again.
    TRY_ASSIGN(auto stmt,
        conn.cached("WITH RECURSIVE subtree(id) AS (SELECT ?1 UNION SELECT b.id FROM browser_tabs b JOIN subtree s ON "
                    "b.parent_id=s.id) SELECT b.id FROM browser_tabs b JOIN subtree s ON b.id=s.id ORDER BY "
                    "b.position,b.id"));
    stmt.bind(1, id);
    std::vector<std::string> ids;
    for (;;) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row)
            break;
        ids.push_back(stmt.text(0));
    }
    return ids;
}

// COALESCE keeps an existing selection, so a tab moved into a task becomes selected only if the
// task had none.
Result<void> select_if_none(DbConn& conn, const std::string& task, const std::string& tab)
{
    TRY_ASSIGN(auto stmt, conn.cached("UPDATE browser_tasks SET selected_tab=COALESCE(selected_tab,?1) WHERE id=?2"));
    stmt.bind(1, tab).bind(2, task);
    return stmt.run();
}

} // namespace

// Validates the request fields before the first write, places the tab, inserts it, and selects it
// if its task has no selection yet. The id comes from the client, hence the check that it is not
// taken.
Result<json> tab_add(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change)
{
    TRY_ASSIGN(auto id, read_uuid_field(request, "tabId"));
    TRY_ASSIGN(auto task, read_uuid_field(request, "taskId"));
    // Called only to fail when the task does not exist; the row itself is not used.
    TRY(read_browser_task(conn, task));
    TRY_ASSIGN(bool taken, browser_tab_exists(conn, id));
    if (taken)
        return fail(invalid_error("Tab id already exists"));
    TRY_ASSIGN(auto parent, read_optional_uuid_field(request, "parentId"));
    TRY(check_tab_parent(conn, parent, task, {}));
    TRY_ASSIGN(auto url, read_tab_url(request));
    std::string title;
    if (find_field(request, "title")) {
        TRY_ASSIGN(title, read_text_field(request, "title", 2048, true));
    }
    TRY_ASSIGN(auto after, read_optional_uuid_field(request, "after"));
    // This may renumber other tabs, which is why it takes `change`, and so it comes after the
    // field checks. The flag `true` goes with an `after` anchor; tab_move passes `false` with
    // `before`.
    TRY_ASSIGN(double position, place_between(conn, task, after, true, {}, change));
    {
        TRY_ASSIGN(auto insert,
            conn.cached("INSERT INTO browser_tabs(id,task_id,parent_id,position,url,title,created_at,updated_at) "
                        "VALUES (?1,?2,?3,?4,?5,?6,?7,?7)"));
        // ?7 fills both created_at and updated_at. Favicon, parked and opened_at are not listed,
        // so they take the defaults of the table.
        insert.bind(1, id).bind(2, task).bind(3, parent).bind(4, position).bind(5, url).bind(6, title).bind(7, now);
        TRY(insert.run());
    }
    TRY_ASSIGN(auto select,
        conn.cached("UPDATE browser_tasks SET selected_tab=COALESCE(selected_tab,?1),updated_at=?2 WHERE id=?3"));
    select.bind(1, id).bind(2, now).bind(3, task);
    TRY(select.run());
    change.changed_tasks.insert(task);
    change.changed_tabs.insert(id);
    return read_tab_json(conn, id);
}

// Loads the stored tab, replaces just the fields present in the request and writes all five
// columns back. A request with only "title" therefore writes the old url, favicon, parked and
// openedAt again unchanged.
Result<json> tab_update(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change)
{
    TRY_ASSIGN(auto id, read_uuid_field(request, "tabId"));
    TRY_ASSIGN(auto tab, read_browser_tab(conn, id));
    TRY_ASSIGN(auto fields, read_fields(request, { "url", "title", "faviconData", "parked", "openedAt" }));
    if (fields.contains("url")) {
        TRY_ASSIGN(tab.url, read_tab_url(fields));
    }
    if (fields.contains("title")) {
        TRY_ASSIGN(tab.title, read_text_field(fields, "title", 2048, true));
    }
    if (fields.contains("faviconData")) {
        TRY_ASSIGN(auto favicon, store_favicon(fields["faviconData"]));
        if (favicon) {
            // The first copy of an image keeps its row and time; later ones only point at it.
            TRY_ASSIGN(auto insert,
                conn.cached("INSERT OR IGNORE INTO browser_favicons(key,data,created_at) VALUES (?1,?2,?3)"));
            insert.bind(1, favicon->key).bind(2, favicon->data).bind(3, now);
            TRY(insert.run());
            tab.favicon = favicon->key;
        } else {
            // Clears this tab's reference only. The image row stays, since other tabs may share
            // the same key.
            tab.favicon.reset();
        }
    }
    if (fields.contains("parked")) {
        TRY_ASSIGN(tab.parked, read_bool_field(fields, "parked"));
    }
    if (fields.contains("openedAt")) {
        TRY_ASSIGN(tab.opened_at, read_opened_at(fields));
    }
    TRY_ASSIGN(auto update,
        conn.cached("UPDATE browser_tabs SET url=?2,title=?3,favicon=?4,parked=?5,opened_at=?6,updated_at=?7 WHERE "
                    "id=?1"));
    update.bind(1, id)
        .bind(2, tab.url)
        .bind(3, tab.title)
        .bind(4, tab.favicon)
        .bind(5, tab.parked)
        .bind(6, tab.opened_at)
        .bind(7, now);
    TRY(update.run());
    change.changed_tabs.insert(id);
    return read_tab_json(conn, id);
}

// Removes one tab, not its subtree: its direct children move up to its parent, and deeper tabs
// keep theirs. With A above B above C, removing B puts C under A, while removing A makes B a
// top-level tab.
Result<json> tab_remove(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change)
{
    TRY_ASSIGN(auto id, read_uuid_field(request, "tabId"));
    TRY_ASSIGN(auto tab, read_browser_tab(conn, id));
    std::vector<std::string> children;
    {
        // The child ids are collected before the lift, because afterwards no row names this tab as
        // its parent and the changed tabs could not be found.
        TRY_ASSIGN(auto stmt, conn.cached("SELECT id FROM browser_tabs WHERE parent_id=?1"));
        stmt.bind(1, id);
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            children.push_back(stmt.text(0));
        }
    }
    {
        // Runs before the delete so that no child is left pointing at a removed row. An empty
        // parent_id is bound as the new parent when the removed tab was at top level.
        TRY_ASSIGN(auto lift, conn.cached("UPDATE browser_tabs SET parent_id=?1,updated_at=?2 WHERE parent_id=?3"));
        lift.bind(1, tab.parent_id).bind(2, now).bind(3, id);
        TRY(lift.run());
    }
    change.changed_tabs.insert(children.begin(), children.end());
    {
        TRY_ASSIGN(auto remove, conn.cached("DELETE FROM browser_tabs WHERE id=?1"));
        remove.bind(1, id);
        TRY(remove.run());
    }
    change.removed_tab_ids.push_back(id);
    TRY(repair_selected_tab(conn, tab.task_id, change));
    return json(nullptr);
}

// Moves a tab with everything below it, within a task or into another one. All checks on the
// request come before the first write. No transaction is opened here, so undoing earlier writes
// after a late failure rests with the caller.
Result<json> tab_move(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change)
{
    TRY_ASSIGN(auto id, read_uuid_field(request, "tabId"));
    TRY_ASSIGN(auto source, read_browser_tab(conn, id));
    TRY_ASSIGN(auto task, read_uuid_field(request, "taskId"));
    TRY(read_browser_task(conn, task));
    TRY_ASSIGN(auto parent, read_optional_uuid_field(request, "parentId"));
    TRY_ASSIGN(auto subtree, tab_subtree(conn, id));
    // The set serves the checks on parent and `before` and is handed to place_between; the vector
    // keeps the order for spread_subtree.
    const std::set<std::string> moved(subtree.begin(), subtree.end());
    TRY(check_tab_parent(conn, parent, task, moved));
    TRY_ASSIGN(auto before, read_optional_uuid_field(request, "before"));
    if (before && moved.contains(*before))
        return fail(invalid_error("Cannot move a tab before its own subtree"));
    {
        // Only the root of the subtree gets a new parent. The tabs below keep their parent_id, so
        // the shape of the subtree survives the move.
        TRY_ASSIGN(auto reparent, conn.cached("UPDATE browser_tabs SET parent_id=?1 WHERE id=?2"));
        reparent.bind(1, parent).bind(2, id);
        TRY(reparent.run());
    }
    TRY_ASSIGN(double p, place_between(conn, task, before, false, moved, change));
    // All moved tabs first share the position p in the target task; spread_subtree then receives
    // them in their old order.
    for (const auto& tab : subtree) {
        TRY_ASSIGN(auto write, conn.cached("UPDATE browser_tabs SET task_id=?1,position=?2,updated_at=?3 WHERE id=?4"));
        write.bind(1, task).bind(2, p).bind(3, now).bind(4, tab);
        TRY(write.run());
        change.changed_tabs.insert(tab);
    }
    TRY(spread_subtree(conn, task, p, subtree));
    // After a move to another task the source may have lost its selected tab. Within one task the
    // selected tab is still there and this changes nothing.
    TRY(repair_selected_tab(conn, source.task_id, change));
    TRY(select_if_none(conn, task, id));
    change.changed_tasks.insert(task);
    return read_tab_json(conn, id);
}

} // namespace vindo::browser
