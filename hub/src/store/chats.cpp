/*
 * Keeps chats as rows of one SQLite table and turns them into Chat values and JSON. Functions that
 * take a Hub borrow a reader, the writer or a transaction for themselves; those that take a DbConn
 * run on the connection the caller already holds, so they can join a larger transaction. Full rows
 * are selected with one shared column list and read back by position. Most edits finish with a
 * fresh read of the chat, while the status changes that return a chat take it from the UPDATE
 * itself.
 */
#include "store/chats.hpp"
#include "store/chat_status.hpp"

#include "store/context.hpp"
#include "store/engine_word.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

// The order is a contract: chat_from_sql reads by position and ChatColumn numbers the same
// positions, so engine is 22 in all three. A column added in the middle shifts every one after it
// in each of them.
constexpr const char* kChatColumns
    = "id, project_id, parent_id, task_name, title, connection_id, model, effort, mode, status, created_at, "
      "updated_at, activity_at, last_seq, read_seq, archived, pinned, draft, spend_micros, limit_micros, "
      "title_state, usage, engine";

// Reads the row the statement stands on without stepping it, so the caller must have stepped
// first, on a query that selects exactly kChatColumns.
Chat chat_from_sql(const Statement& s)
{
    Chat c;
    c.id = s.text(0);
    c.project_id = s.opt_text(1);
    c.parent_id = s.opt_text(2);
    c.task_name = s.opt_text(3);
    c.title = s.text(4);
    c.connection_id = s.opt_text(5);
    c.model = s.opt_text(6);
    c.effort = s.opt_text(7);
    c.mode = s.text(8);
    c.status = s.text(9);
    c.created_at = s.int64(10);
    c.updated_at = s.int64(11);
    c.activity_at = s.int64(12);
    c.last_seq = s.int64(13);
    c.read_seq = s.int64(14);
    c.archived = s.int64(15) != 0;
    c.pinned = s.int64(16) != 0;
    c.draft = s.text(17);
    c.spend_micros = s.int64(18);
    c.limit_micros = s.opt_int64(19);
    c.title_state = s.text(20);
    // Text that does not parse, or parses to something other than an object, becomes {}, so one
    // bad value neither fails a whole list nor reaches callers that expect an object.
    auto usage = parse_json(s.text(21));
    c.usage = usage && usage->is_object() ? std::move(*usage) : json::object();
    c.engine = s.text(22);
    return c;
}

// Binds the one parameter as text at ?1 and collects rows until the statement ends. A step that
// fails partway returns the error and drops the rows gathered so far.
Result<std::vector<Chat>> list_where(Hub& hub, const std::string& sql, const std::string& param)
{
    return with_reader(*hub.db, [&](DbConn& conn) -> Result<std::vector<Chat>> {
        TRY_ASSIGN(Statement stmt, conn.cached(sql));
        stmt.bind(1, param);
        std::vector<Chat> chats;
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return chats;
            chats.push_back(chat_from_sql(stmt));
        }
    });
}

ApiError chat_gone()
{
    return ApiError { "not_found", "That chat no longer exists" };
}

// An absent value becomes an explicit null, so the key stays in the object whether or not the
// column is set.
json opt(const std::optional<std::string>& v)
{
    return v ? json(*v) : json(nullptr);
}

// Accepts a limit from 1 micro-dollar to $1,000,000, or null (no limit).
Result<std::optional<std::int64_t>> parse_limit(const json& value)
{
    if (value.is_null())
        return std::optional<std::int64_t> {};
    auto n = json_int64(value);
    // Both ends are included: 1 and 1'000'000'000'000 pass, while 0, negatives and values
    // json_int64 finds no integer in are refused.
    if (!n || *n < 1 || *n > kMaxLimitMicros)
        return fail("invalid", "A cost limit must be a positive amount of dollars, at most $1,000,000");
    return std::optional<std::int64_t>(*n);
}

// The SQL must use ?1 for the id, ?2 for the value and ?3 for the time. Updates that leave
// updated_at alone, such as the draft, prepare and bind their own statement instead.
Result<void> run_update(DbConn& tx, const char* sql, const std::string& id, auto value, std::int64_t t)
{
    TRY_ASSIGN(Statement stmt, tx.cached(sql));
    stmt.bind(1, id).bind(2, value).bind(3, t);
    return stmt.run();
}

} // namespace

// Checks the input first, inserts on the writer, then reads the row back, so the result carries
// the column defaults the INSERT leaves to the table, such as status and last_seq.
Result<Chat> create_chat(Hub& hub, const NewChat& input)
{
    if (input.mode != "read" && input.mode != "edit")
        return fail("invalid", "Mode must be read or edit");
    const std::string engine = input.engine.value_or("vindo");
    TRY(validate_engine(engine));
    // Parent and child must both run on "vindo". A parent that cannot be read ends the call here
    // with get_chat's not_found, before anything is written.
    if (input.parent_id) {
        if (engine != "vindo")
            return fail("invalid", "ACP chats have no sub-agents");
        TRY_ASSIGN(Chat parent, get_chat(hub, *input.parent_id));
        if (parent.engine != "vindo")
            return fail("invalid", "ACP chats have no sub-agents");
    }
    const std::string id = new_id();
    const std::int64_t t = now_ms();
    TRY(with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        // ?10 is used three times, so a new chat starts with created_at, updated_at and
        // activity_at equal.
        TRY_ASSIGN(Statement stmt,
            conn.cached("INSERT INTO chats(id, project_id, parent_id, task_name, title, connection_id, model, effort, "
                        "mode, created_at, updated_at, activity_at, engine) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?10, ?11)"));
        stmt.bind(1, id)
            .bind(2, input.project_id)
            .bind(3, input.parent_id)
            .bind(4, input.task_name)
            .bind(5, input.title)
            .bind(6, input.connection_id)
            .bind(7, input.model)
            .bind(8, input.effort)
            .bind(9, input.mode)
            .bind(10, t)
            .bind(11, engine);
        return stmt.run();
    }));
    return get_chat(hub, id);
}

// Passes its failure on unchanged; get_chat is what replaces it with the not_found error. Inside a
// transaction use this one with the transaction's connection, since get_chat reads through a
// reader of its own.
Result<Chat> read_chat(DbConn& conn, const std::string& id)
{
    static const std::string sql = std::string("SELECT ") + kChatColumns + " FROM chats WHERE id=?1";
    TRY_ASSIGN(Statement stmt, conn.cached(sql));
    stmt.bind(1, id);
    TRY(stmt.step_row());
    return chat_from_sql(stmt);
}

Result<Chat> get_chat(Hub& hub, const std::string& id)
{
    auto r = with_reader(*hub.db, [&](DbConn& conn) { return read_chat(conn, id); });
    if (!r)
        return fail(chat_gone());
    return r;
}

const std::string& chat_list_statement()
{
    // The chats_list index holds this order, so no sort runs however many chats there are.
    static const std::string sql = std::string("SELECT ") + kChatColumns
        + " FROM chats WHERE archived=?1 ORDER BY pinned DESC, activity_at DESC";
    return sql;
}

// Calls `visit` while the reader is held and the statement is in mid-scan. The next step moves the
// statement on, so the callback must copy what it wants to keep. If a step fails, earlier rows
// have already been visited, and the caller has to discard whatever it made of them.
Result<void> scan_chats(Hub& hub, bool archived, const std::function<void(const Statement&)>& visit)
{
    return with_reader(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt, conn.cached(chat_list_statement()));
        stmt.bind(1, static_cast<std::int64_t>(archived ? 1 : 0));
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return {};
            visit(stmt);
        }
    });
}

Result<std::vector<Chat>> list_chats(Hub& hub, bool archived)
{
    std::vector<Chat> chats;
    TRY(scan_chats(hub, archived, [&](const Statement& stmt) { chats.push_back(chat_from_sql(stmt)); }));
    return chats;
}

// There is no filter on archived, so archived children are listed too.
Result<std::vector<Chat>> list_sub_agents(Hub& hub, const std::string& parent_id)
{
    return list_where(
        hub, std::string("SELECT ") + kChatColumns + " FROM chats WHERE parent_id=?1 ORDER BY created_at", parent_id);
}

// Fields are handled one by one: an absent key leaves its column alone, and most values of the
// wrong type are skipped. A bad limitMicros is the exception, refused before the transaction
// starts, so {"title": "A", "limitMicros": 0} stores nothing. An id without a row shows up only in
// the final get_chat, as not_found.
Result<Chat> update_chat(Hub& hub, const std::string& id, const json& patch)
{
    if (!patch.is_object())
        return get_chat(hub, id);
    // Two levels tell three cases apart: outer empty means the key is absent and the limit stays,
    // outer set with inner empty means null and clears the limit, and both set gives the new
    // limit.
    std::optional<std::optional<std::int64_t>> limit;
    if (auto it = patch.find("limitMicros"); it != patch.end()) {
        TRY_ASSIGN(limit, parse_limit(*it));
    }
    const std::int64_t t = now_ms();
    auto field = [&](const char* key) -> const json* {
        auto it = patch.find(key);
        return it == patch.end() ? nullptr : &*it;
    };
    // The body may run again if the transaction is retried, so the time and the limit are worked
    // out before it, and it changes nothing but the database.
    TRY(with_transaction(*hub.db, [&](DbConn& tx) -> Result<void> {
        // A title set here also clears title_state, so a later swap_title_state that expects, say,
        // 'placeholder' no longer matches and cannot overwrite it.
        if (const json* v = field("title"); v && v->is_string()) {
            std::string title(trim_unicode_space(v->get<std::string>()));
            TRY(run_update(tx, "UPDATE chats SET title=?2, title_state='', updated_at=?3 WHERE id=?1", id, title, t));
        }
        if (limit)
            TRY(run_update(tx, "UPDATE chats SET limit_micros=?2, updated_at=?3 WHERE id=?1", id, *limit, t));
        // Saving a draft does not touch updated_at.
        if (const json* v = field("draft"); v && v->is_string()) {
            TRY_ASSIGN(Statement stmt, tx.cached("UPDATE chats SET draft=?2 WHERE id=?1"));
            stmt.bind(1, id).bind(2, v->get<std::string>());
            TRY(stmt.run());
        }
        if (const json* v = field("archived"); v && v->is_boolean())
            TRY(run_update(tx, "UPDATE chats SET archived=?2, updated_at=?3 WHERE id=?1", id, v->get<bool>(), t));
        if (const json* v = field("pinned"); v && v->is_boolean())
            TRY(run_update(tx, "UPDATE chats SET pinned=?2, updated_at=?3 WHERE id=?1", id, v->get<bool>(), t));
        static const std::pair<const char*, const char*> kOptionalTexts[] = {
            { "connectionId", "UPDATE chats SET connection_id=?2, updated_at=?3 WHERE id=?1" },
            { "model", "UPDATE chats SET model=?2, updated_at=?3 WHERE id=?1" },
            { "effort", "UPDATE chats SET effort=?2, updated_at=?3 WHERE id=?1" },
            { "projectId", "UPDATE chats SET project_id=?2, updated_at=?3 WHERE id=?1" },
        };
        for (const auto& [key, sql] : kOptionalTexts) {
            // For these four a present key always writes: a string is stored, and anything else,
            // null included, sets the column to NULL. That is how {"projectId": null} takes a chat
            // out of its project.
            if (const json* v = field(key)) {
                std::optional<std::string> value;
                if (v->is_string())
                    value = v->get<std::string>();
                TRY(run_update(tx, sql, id, value, t));
            }
        }
        if (const json* v = field("mode"); v && v->is_string()) {
            auto mode = v->get<std::string>();
            // Another mode is passed over without an error here, whereas create_chat refuses it.
            if (mode == "read" || mode == "edit")
                TRY(run_update(tx, "UPDATE chats SET mode=?2, updated_at=?3 WHERE id=?1", id, mode, t));
        }
        if (const json* v = field("readSeq")) {
            if (auto n = json_int64(*v)) {
                // The mark only moves forward and stops at the last row. With read_seq 6 and
                // last_seq 10, a request for 4 leaves 6, 8 gives 8, and 50 gives 10.
                TRY_ASSIGN(Statement stmt,
                    tx.cached("UPDATE chats SET read_seq=MAX(read_seq, MIN(?2, last_seq)) WHERE id=?1"));
                stmt.bind(1, id).bind(2, *n);
                TRY(stmt.run());
            }
        }
        // Steps the mark back to just before the last row: last_seq 10 gives 9, and an empty chat
        // stays at 0. It runs after readSeq, so it wins when a patch holds both.
        if (const json* v = field("unread"); v && v->is_boolean() && v->get<bool>()) {
            TRY_ASSIGN(Statement stmt, tx.cached("UPDATE chats SET read_seq=MAX(0, last_seq - 1) WHERE id=?1"));
            stmt.bind(1, id);
            TRY(stmt.run());
        }
        return {};
    }));
    return get_chat(hub, id);
}

// Does not look at how many rows changed, so a missing chat is not reported here;
// set_chat_status_in needs a row back and so does notice.
Result<void> change_chat_status(DbConn& conn, const std::string& id, const std::string& status)
{
    TRY_ASSIGN(Statement stmt, conn.cached("UPDATE chats SET status=?2 WHERE id=?1"));
    stmt.bind(1, id).bind(2, status);
    return stmt.run();
}

Result<void> update_chat_status(Hub& hub, const std::string& id, const std::string& status)
{
    return with_writer(*hub.db, [&](DbConn& conn) { return change_chat_status(conn, id, status); });
}

namespace {

// RETURNING must name kChatColumns, because chat_from_sql reads its row too.
const std::string kSetStatusReturning = std::string("UPDATE chats SET status=?2 WHERE id=?1 RETURNING ") + kChatColumns;

} // namespace

Result<Chat> set_chat_status_in(DbConn& conn, const std::string& id, const std::string& status)
{
    TRY_ASSIGN(Statement stmt, conn.cached(kSetStatusReturning));
    stmt.bind(1, id).bind(2, status);
    TRY(stmt.step_row());
    Chat chat = chat_from_sql(stmt);
    // Runs the statement to its end, since outside an explicit transaction SQLite commits a write
    // only once its statement has finished. The chat is copied out first, because this moves the
    // statement off the row.
    TRY(stmt.run());
    return chat;
}

Result<Chat> update_chat_status_read(Hub& hub, const std::string& id, const std::string& status)
{
    return with_writer(*hub.db, [&](DbConn& conn) { return set_chat_status_in(conn, id, status); });
}

// The row goes in before the status changes, so the chat returned by the second statement already
// shows whatever the insert did to it. Changes made by `also` come later and are not in the
// returned values; it returns nothing, so it has no Result with which to fail the transaction.
Result<AppendedRow> append_row_set_status(Hub& hub, const std::string& chat_id, const std::string& kind,
    const std::string& row_status, const json& body, const std::string& chat_status,
    const std::function<void(DbConn&)>& also)
{
    return with_transaction(*hub.db, [&](DbConn& tx) -> Result<AppendedRow> {
        TRY_ASSIGN(Row row, insert_row(tx, chat_id, kind, row_status, body));
        TRY_ASSIGN(Chat chat, set_chat_status_in(tx, chat_id, chat_status));
        if (also)
            also(tx);
        return AppendedRow { std::move(row), std::move(chat) };
    });
}

// The test of the old state and the write are one UPDATE, so when two callers both try to move a
// chat from the same state to a different one, only the first gets true. updated_at moves only
// when a title is written.
Result<bool> swap_title_state(Hub& hub, const std::string& id, const std::string& from, const std::string& to,
    const std::optional<std::string>& title)
{
    return with_writer(*hub.db, [&](DbConn& conn) -> Result<bool> {
        if (title) {
            TRY_ASSIGN(Statement stmt,
                conn.cached("UPDATE chats SET title=?4, title_state=?3, updated_at=?5 WHERE id=?1 AND title_state=?2"));
            stmt.bind(1, id).bind(2, from).bind(3, to).bind(4, *title).bind(5, now_ms());
            TRY(stmt.run());
        } else {
            TRY_ASSIGN(Statement stmt, conn.cached("UPDATE chats SET title_state=?3 WHERE id=?1 AND title_state=?2"));
            stmt.bind(1, id).bind(2, from).bind(3, to);
            TRY(stmt.run());
        }
        // Must be asked on the same connection before another statement changes rows. Zero means
        // the state was not `from` or the chat is gone; the two are not told apart.
        return conn.changes() == 1;
    });
}

// An empty optional means nothing was written, because the chat already has a title or does not
// exist. The title='' test sits inside the UPDATE, so a title stored just before it is not
// overwritten.
Result<std::optional<Chat>> set_placeholder_title(Hub& hub, const std::string& id, const std::string& title)
{
    TRY_ASSIGN(bool changed, with_writer(*hub.db, [&](DbConn& conn) -> Result<bool> {
        TRY_ASSIGN(Statement stmt,
            conn.cached(
                "UPDATE chats SET title=?2, title_state='placeholder', updated_at=?3 WHERE id=?1 AND title=''"));
        stmt.bind(1, id).bind(2, title).bind(3, now_ms());
        TRY(stmt.run());
        return conn.changes() == 1;
    }));
    if (!changed)
        return std::optional<Chat> {};
    TRY_ASSIGN(Chat chat, get_chat(hub, id));
    return std::optional<Chat>(std::move(chat));
}

// The keys are those update_chat reads for the fields it can edit, so renaming one means changing
// both. Times go out as stored, in the milliseconds of now_ms, and money in micro-dollars.
json chat_to_json(const Chat& c)
{
    json out = json::object();
    out["id"] = c.id;
    out["projectId"] = opt(c.project_id);
    out["parentId"] = opt(c.parent_id);
    out["taskName"] = opt(c.task_name);
    out["title"] = c.title;
    out["connectionId"] = opt(c.connection_id);
    out["model"] = opt(c.model);
    out["effort"] = opt(c.effort);
    out["mode"] = c.mode;
    out["status"] = c.status;
    out["createdAt"] = c.created_at;
    out["updatedAt"] = c.updated_at;
    out["activityAt"] = c.activity_at;
    out["lastSeq"] = c.last_seq;
    out["readSeq"] = c.read_seq;
    out["archived"] = c.archived;
    out["pinned"] = c.pinned;
    out["draft"] = c.draft;
    out["spendMicros"] = c.spend_micros;
    out["limitMicros"] = c.limit_micros ? json(*c.limit_micros) : json(nullptr);
    out["titleState"] = c.title_state;
    out["usage"] = c.usage;
    out["engine"] = c.engine;
    return out;
}

} // namespace vindo
