#include "engine/run_mail.hpp"

#include <mutex>

#include "db.hpp"
#include "engine/chat_events.hpp"
#include "engine/registry.hpp"
#include "events.hpp"
#include "hub.hpp"
#include "store/chats.hpp"
#include "util.hpp"

namespace vindo::run_mail {

namespace {

// The type lists are fixed words placed into the statement text, never outside data.
Result<bool> pending_of_types(DbConn& conn, const std::string& chat_id, const char* types)
{
    std::string sql = "SELECT EXISTS(SELECT 1 FROM mail WHERE recipient=?1 AND delivered_at IS NULL AND type IN (";
    sql += types;
    sql += "))";
    TRY_ASSIGN(Statement stmt, conn.cached(sql));
    stmt.bind(1, chat_id);
    TRY(stmt.step_row());
    return stmt.int64(0) != 0;
}

json parse_body_or_text(const std::string& text)
{
    auto parsed = parse_json(text);
    if (parsed)
        return std::move(*parsed);
    return json(text);
}

} // namespace

bool has_wake_mail(Engine& engine, const std::string& chat_id)
{
    {
        std::lock_guard lock(engine.held_mutex);
        if (engine.held.count(chat_id))
            return false;
    }
    auto hub = engine.hub.lock();
    if (!hub)
        return false;
    auto chat = get_chat(*hub, chat_id);
    if (!chat)
        return false;
    const char* types = chat->parent_id ? "'INPUT','FOLLOWUP','NEW_TASK'" : "'INPUT','FOLLOWUP','FINAL_ANSWER'";
    auto found = with_reader(*hub->db, [&](DbConn& conn) { return pending_of_types(conn, chat_id, types); });
    return found && *found;
}

Result<std::vector<std::string>> list_mail_recipients(Hub& hub)
{
    return with_reader(*hub.db, [](DbConn& conn) -> Result<std::vector<std::string>> {
        TRY_ASSIGN(Statement stmt, conn.cached("SELECT DISTINCT recipient FROM mail WHERE delivered_at IS NULL"));
        std::vector<std::string> out;
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            out.push_back(stmt.text(0));
        }
        return out;
    });
}

Result<void> queue_owner_mail(Hub& hub, const std::string& chat_id, const json& body, const std::string& type)
{
    TRY_ASSIGN(Chat chat, get_chat(hub, chat_id));
    const std::string root = chat.parent_id ? *chat.parent_id : chat.id;
    return with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("INSERT INTO mail(root_id, sender, recipient, type, body, created_at) "
                        "VALUES (?1, 'owner', ?2, ?3, ?4, ?5)"));
        stmt.bind(1, root).bind(2, chat_id).bind(3, type).bind(4, dump_json(body)).bind(5, now_ms());
        return stmt.run();
    });
}

Result<json> list_queued_input(Hub& hub, const std::string& chat_id)
{
    return with_reader(*hub.db, [&](DbConn& conn) -> Result<json> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("SELECT id, type, body, created_at FROM mail WHERE recipient=?1 AND delivered_at IS NULL "
                        "AND type IN ('INPUT','FOLLOWUP') ORDER BY id"));
        stmt.bind(1, chat_id);
        json out = json::array();
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            out.push_back(json { { "id", stmt.int64(0) }, { "mode", stmt.text(1) == "FOLLOWUP" ? "followup" : "steer" },
                { "body", parse_body_or_text(stmt.text(2)) }, { "createdAt", stmt.int64(3) } });
        }
        return out;
    });
}

Result<bool> delete_queued_input(Hub& hub, const std::string& chat_id, std::int64_t id)
{
    return with_writer(*hub.db, [&](DbConn& conn) -> Result<bool> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("DELETE FROM mail WHERE id=?1 AND recipient=?2 AND delivered_at IS NULL "
                        "AND type IN ('INPUT','FOLLOWUP')"));
        stmt.bind(1, id).bind(2, chat_id);
        TRY(stmt.run());
        return conn.changes() > 0;
    });
}

Result<std::vector<Row>> deliver_queued_input(Hub& hub, const std::string& chat_id, const std::string& mode)
{
    const char* type = mode == "followup" ? "FOLLOWUP" : "INPUT";
    TRY_ASSIGN(std::vector<Row> rows, with_transaction(*hub.db, [&](DbConn& tx) -> Result<std::vector<Row>> {
        std::vector<std::pair<std::int64_t, std::string>> items;
        {
            TRY_ASSIGN(Statement stmt,
                tx.cached("SELECT id, body FROM mail WHERE recipient=?1 AND delivered_at IS NULL AND type=?2 ORDER BY id"));
            stmt.bind(1, chat_id).bind(2, type);
            for (;;) {
                TRY_ASSIGN(bool row, stmt.step());
                if (!row)
                    break;
                items.emplace_back(stmt.int64(0), stmt.text(1));
            }
        }
        std::vector<Row> out;
        const std::int64_t t = now_ms();
        for (auto& [id, body] : items) {
            TRY_ASSIGN(Statement mark,
                tx.cached("UPDATE mail SET delivered_at=?2 WHERE id=?1 AND delivered_at IS NULL"));
            mark.bind(1, id).bind(2, t);
            TRY(mark.run());
            json parsed = parse_body_or_text(body);
            if (!parsed.is_object())
                parsed = json { { "text", parsed.is_string() ? parsed : json("") }, { "images", json::array() } };
            TRY_ASSIGN(Row row, insert_row(tx, chat_id, "user", "done", parsed));
            out.push_back(std::move(row));
        }
        return out;
    }));
    if (!rows.empty()) {
        for (const Row& row : rows)
            publish_row_event(hub, "row.added", row);
        (void)publish_queue_changed(hub, chat_id);
    }
    return rows;
}

Result<std::optional<Row>> deliver_agent_mail(Hub&, const std::string&)
{
    // Agent mail exists only once a chat has a team; without one nothing waits.
    return std::optional<Row> {};
}

Result<bool> has_interrupting_mail(Hub& hub, const Chat& chat)
{
    const char* types = chat.parent_id ? "'INPUT'" : "'INPUT','FINAL_ANSWER','MESSAGE'";
    return with_reader(*hub.db, [&](DbConn& conn) { return pending_of_types(conn, chat.id, types); });
}

Result<std::vector<std::string>> list_working_agents(Hub& hub, Engine& engine, const std::string& root_id)
{
    TRY_ASSIGN(std::vector<Chat> subs, list_sub_agents(hub, root_id));
    std::vector<std::string> out;
    for (const Chat& sub : subs) {
        bool working = is_chat_running(engine, sub.id);
        if (!working) {
            auto task = with_reader(*hub.db, [&](DbConn& conn) { return pending_of_types(conn, sub.id, "'NEW_TASK'"); });
            if (!task)
                return fail(task.error());
            working = *task;
        }
        if (working)
            out.push_back(sub.id);
    }
    return out;
}

Result<std::vector<std::string>> list_agent_updates(Hub& hub, const std::string& chat_id)
{
    return with_reader(*hub.db, [&](DbConn& conn) -> Result<std::vector<std::string>> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("SELECT sender, type FROM mail WHERE recipient=?1 AND delivered_at IS NULL "
                        "AND type NOT IN ('FOLLOWUP','OWNER_NOTE') ORDER BY id"));
        stmt.bind(1, chat_id);
        std::vector<std::string> out;
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            std::string sender = stmt.text(0);
            bool seen = false;
            for (const auto& s : out)
                seen = seen || s == sender;
            if (!seen)
                out.push_back(std::move(sender));
        }
        return out;
    });
}

Result<void> publish_queue_changed(Hub& hub, const std::string& chat_id)
{
    TRY_ASSIGN(json queue, list_queued_input(hub, chat_id));
    publish_event(*hub.bus, { chat_topic(chat_id) }, "queue.changed",
        json { { "chatId", chat_id }, { "queue", std::move(queue) } });
    return {};
}

} // namespace vindo::run_mail
