/*
 * Reads and writes the rows of the tasks and task_events tables and announces task changes on the
 * hub's bus. Task reads share one column list and one checked conversion from row to BoardTask, so
 * the list and the conversion have to change together. Inserts and updates go through the writer,
 * then load the row again and publish that copy, so subscribers get what the table holds. Events
 * are added and deleted without any publishing.
 */
#include "tasks/board.hpp"

#include "engine/chat_events.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::tasks {

namespace {

// The order is a contract with task_from_row, which reads by position: id is 0, done_at is 14. A
// column put in the middle shifts the later indexes there and in checked_task.
constexpr std::string_view kColumns = "id, root_id, owner_id, title, body, state, pending, note, question, options, "
                                      "result, origin, created_at, updated_at, done_at";

// Expects a statement built by select_where that stands on a row. Options text that cannot be
// parsed becomes an empty list and does not make the row unreadable.
BoardTask task_from_row(const Statement& s)
{
    BoardTask t;
    t.id = s.int64(0);
    t.root_id = s.text(1);
    t.owner_id = s.opt_text(2);
    t.title = s.text(3);
    t.body = s.text(4);
    t.state = s.text(5);
    t.pending = s.opt_text(6);
    t.note = s.text(7);
    t.question = s.opt_text(8);
    t.options = parse_task_options(s.opt_text(9));
    t.result = s.opt_text(10);
    t.origin = s.text(11);
    t.created_at = s.int64(12);
    t.updated_at = s.int64(13);
    t.done_at = s.opt_int64(14);
    return t;
}

// Columns declared NOT NULL that hold NULL mean a damaged row, reported rather than read as "".
Result<BoardTask> checked_task(const Statement& s)
{
    // The indexes left out (2, 6, 8, 9, 10, 14) are owner_id, pending, question, options, result
    // and done_at, where NULL is a normal value.
    for (int col : { 0, 1, 3, 4, 5, 7, 11, 12, 13 })
        if (s.is_null(col))
            return fail(storage_error("a task row has an empty required column"));
    return task_from_row(s);
}

// One failed step or damaged row fails the whole call, so a caller gets the complete list or an
// error, not a part of it.
Result<std::vector<BoardTask>> collect_board_tasks(Statement& stmt)
{
    std::vector<BoardTask> out;
    for (;;) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row)
            return out;
        TRY_ASSIGN(BoardTask t, checked_task(stmt));
        out.push_back(std::move(t));
    }
}

// The condition goes into the SQL as it stands, so it must be fixed text with ?n placeholders
// whose values are bound later. It ends the statement and may therefore carry an ORDER BY.
std::string select_where(std::string_view condition)
{
    std::string sql = "SELECT ";
    sql += kColumns;
    sql += " FROM tasks WHERE ";
    sql += condition;
    return sql;
}

void publish_task_updated(Hub& hub, const BoardTask& task)
{
    const std::string board = "tasks:" + task.root_id;
    publish_event(*hub.bus, { board, "inbox" }, "task.updated", json { { "task", board_task_to_json(task) } });
}

// A negative clock reading becomes 0, so the times stamped through this helper do not go below
// zero.
std::int64_t clock_ms()
{
    const std::int64_t now = now_ms();
    return now < 0 ? 0 : now;
}

} // namespace

// Open is defined by exclusion, so a state not known here counts as open. The SQL in
// list_owner_open_tasks repeats the same two closed states and must change with this.
bool is_open(const BoardTask& task)
{
    return task.state != "done" && task.state != "dropped";
}

// No options are stored as NULL, not as "[]", and parse_task_options turns NULL back into an empty
// list. Two options a and b become ["a","b"].
std::optional<std::string> encode_task_options(const std::vector<std::string>& options)
{
    if (options.empty())
        return std::nullopt;
    json arr = json::array();
    for (const auto& o : options)
        arr.push_back(o);
    return dump_json(arr);
}

std::vector<std::string> parse_task_options(const std::optional<std::string>& text)
{
    if (!text)
        return {};
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<std::string> out;
    for (const auto& v : *parsed) {
        // One element of another type discards the whole list: ["a", 1] yields no options, not
        // just "a".
        if (!v.is_string())
            return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

Result<BoardTask> load_task(Db& db, std::int64_t id)
{
    auto loaded = with_reader(db, [&](DbConn& conn) -> Result<BoardTask> {
        TRY_ASSIGN(Statement stmt, conn.cached(select_where("id=?1")));
        stmt.bind(1, id);
        TRY(stmt.step_row());
        return checked_task(stmt);
    });
    // The reader's own error is replaced here, so a damaged row or a database failure looks to
    // callers like a missing task.
    if (!loaded)
        return fail("not_found", "That task no longer exists");
    return loaded;
}

Result<std::vector<BoardTask>> list_root_tasks(Db& db, const std::optional<std::string>& root_id)
{
    return with_reader(db, [&](DbConn& conn) -> Result<std::vector<BoardTask>> {
        if (root_id) {
            TRY_ASSIGN(Statement stmt, conn.cached(select_where("root_id=?1 ORDER BY id")));
            stmt.bind(1, *root_id);
            return collect_board_tasks(stmt);
        }
        TRY_ASSIGN(Statement stmt, conn.cached(select_where("state='pending' ORDER BY id")));
        return collect_board_tasks(stmt);
    });
}

Result<std::vector<BoardTask>> list_owner_open_tasks(Db& db, const std::string& owner_id)
{
    return with_reader(db, [&](DbConn& conn) -> Result<std::vector<BoardTask>> {
        // The id order matters to run_update_task, which takes the first entry as the caller's
        // default task.
        TRY_ASSIGN(
            Statement stmt, conn.cached(select_where("owner_id=?1 AND state NOT IN ('done','dropped') ORDER BY id")));
        stmt.bind(1, owner_id);
        return collect_board_tasks(stmt);
    });
}

Result<json> list_task_events(Db& db, std::int64_t task_id)
{
    return with_reader(db, [&](DbConn& conn) -> Result<json> {
        // Sorted by id and not by time, so events stamped in the same millisecond, or after the
        // clock was set back, keep the order they were inserted in.
        TRY_ASSIGN(
            Statement stmt, conn.cached("SELECT at, kind, by, text FROM task_events WHERE task_id=?1 ORDER BY id"));
        stmt.bind(1, task_id);
        json out = json::array();
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                return out;
            out.push_back(json {
                { "at", stmt.int64(0) }, { "kind", stmt.text(1) }, { "by", stmt.text(2) }, { "text", stmt.text(3) } });
        }
    });
}

Result<BoardTask> insert_task(Hub& hub, const std::string& root_id, const std::optional<std::string>& owner_id,
    const std::string& title, const std::string& body, const std::string& state, const std::string& origin)
{
    const std::int64_t now = clock_ms();
    TRY_ASSIGN(std::int64_t id, with_writer(*hub.db, [&](DbConn& conn) -> Result<std::int64_t> {
        // ?7 is used twice, so a new task starts with created_at equal to updated_at. The columns
        // not listed take the table's defaults; note must not come out NULL, or checked_task would
        // refuse the row on the load below.
        TRY_ASSIGN(Statement stmt,
            conn.cached("INSERT INTO tasks(root_id, owner_id, title, body, state, origin, created_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)"));
        stmt.bind(1, root_id)
            .bind(2, owner_id)
            .bind(3, title)
            .bind(4, body)
            .bind(5, state)
            .bind(6, origin)
            .bind(7, now);
        TRY(stmt.run());
        return conn.last_insert_rowid();
    }));
    TRY_ASSIGN(BoardTask task, load_task(*hub.db, id));
    publish_task_updated(hub, task);
    return task;
}

namespace {

// Overwrites the listed columns with the caller's copy, changed or not, so the copy should come
// from a fresh load. root_id, origin and created_at are not in the statement and stay as inserted.
Result<void> write_task(Hub& hub, const BoardTask& task, std::int64_t updated_at)
{
    const std::optional<std::string> options = encode_task_options(task.options);
    TRY(with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("UPDATE tasks SET owner_id=?2, title=?3, body=?4, state=?5, pending=?6, note=?7, question=?8, "
                        "options=?9, result=?10, updated_at=?11, done_at=?12 WHERE id=?1"));
        stmt.bind(1, task.id)
            .bind(2, task.owner_id)
            .bind(3, task.title)
            .bind(4, task.body)
            .bind(5, task.state)
            .bind(6, task.pending)
            .bind(7, task.note)
            .bind(8, task.question)
            .bind(9, options)
            .bind(10, task.result)
            .bind(11, updated_at)
            .bind(12, task.done_at);
        return stmt.run();
    }));
    TRY_ASSIGN(BoardTask stored, load_task(*hub.db, task.id));
    publish_task_updated(hub, stored);
    return {};
}

} // namespace

Result<void> save_task(Hub& hub, const BoardTask& task)
{
    return write_task(hub, task, clock_ms());
}

// Needs a copy taken before the change. If that copy has updated_at 1000 and the save stamped
// 2000, the row shows 1000 again.
Result<void> restore_task(Hub& hub, const BoardTask& task)
{
    return write_task(hub, task, task.updated_at);
}

Result<void> add_task_event(
    Db& db, std::int64_t task_id, const std::string& kind, const std::string& by, const std::string& text)
{
    TRY(record_task_event(db, task_id, kind, by, text));
    return {};
}

// The id lets the caller take the event back with remove_task_event when a later step fails, as
// tell_after_saving does.
Result<std::int64_t> record_task_event(
    Db& db, std::int64_t task_id, const std::string& kind, const std::string& by, const std::string& text)
{
    // Taken before the writer is asked for, so time spent waiting for it does not show in the
    // event.
    const std::int64_t now = clock_ms();
    return with_writer(db, [&](DbConn& conn) -> Result<std::int64_t> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("INSERT INTO task_events(task_id, at, kind, by, text) VALUES (?1, ?2, ?3, ?4, ?5)"));
        stmt.bind(1, task_id).bind(2, now).bind(3, kind).bind(4, by).bind(5, text);
        TRY(stmt.run());
        return conn.last_insert_rowid();
    });
}

Result<void> remove_task_event(Db& db, std::int64_t event_id)
{
    return with_writer(db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt, conn.cached("DELETE FROM task_events WHERE id=?1"));
        stmt.bind(1, event_id);
        return stmt.run();
    });
}

json board_task_to_json(const BoardTask& t)
{
    // An absent optional becomes JSON null, so its key is still present. Options go out as an
    // array even when empty, unlike their stored form.
    auto opt = [](const auto& v) { return v ? json(*v) : json(); };
    return json { { "id", t.id }, { "rootId", t.root_id }, { "ownerId", opt(t.owner_id) }, { "title", t.title },
        { "body", t.body }, { "state", t.state }, { "pending", opt(t.pending) }, { "note", t.note },
        { "question", opt(t.question) }, { "options", t.options }, { "result", opt(t.result) }, { "origin", t.origin },
        { "createdAt", t.created_at }, { "updatedAt", t.updated_at }, { "doneAt", opt(t.done_at) } };
}

} // namespace vindo::tasks
