/*
 * Answers questions about undelivered mail and sub-agents by combining the mailbox's queries with
 * the chats table and the registry of running chats. Most reads borrow a reader connection from
 * the hub, but the check made while a reply is being stored runs on the caller's own connection,
 * so it sees that transaction's state. Storage errors go back to the caller as failed results,
 * except in that check, which can only say yes or no.
 */
#include "engine/run_mail.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "engine/chat_events.hpp"
#include "engine/mailbox.hpp"
#include "engine/registry.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::run_mail {

Result<std::vector<std::string>> list_mail_recipients(Hub& hub)
{
    return with_reader(*hub.db, [](DbConn& conn) { return engine::list_mail_recipients(conn); });
}

Result<json> list_queued_input(Hub& hub, const std::string& chat_id)
{
    TRY_ASSIGN(auto queue, engine::list_queued_input(hub, chat_id));
    return engine::queued_input_json(queue);
}

Result<std::vector<std::string>> list_working_agents(Hub& hub, Engine& engine, const std::string& root_id)
{
    // Asked at the end of every root turn: a chat without agents needs no look at the mail.
    TRY_ASSIGN(std::vector<Chat> subs, list_sub_agents(hub, root_id));
    if (subs.empty())
        return std::vector<std::string> {};
    // Mail not yet delivered keeps an idle agent counted: its run is about to start.
    TRY_ASSIGN(auto tasked, with_reader(*hub.db, [&](DbConn& conn) -> Result<std::set<std::string>> {
        // One query collects the recipients for the whole family, so the loop over the agents
        // below needs only a set lookup for each.
        TRY_ASSIGN(Statement stmt,
            conn.cached("SELECT DISTINCT recipient FROM mail WHERE root_id=?1 AND type='NEW_TASK' AND "
                        "delivered_at IS NULL"));
        stmt.bind(1, root_id);
        std::set<std::string> out;
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                return out;
            out.insert(stmt.text(0));
        }
    }));
    std::vector<std::string> out;
    for (const Chat& sub : subs) {
        // This comes before the mail check, so a paused or failed agent is left out even when a
        // new task waits for it.
        if (sub.id == root_id || sub.status == "paused" || sub.status == "error")
            continue;
        if (is_chat_running(engine, sub.id) || tasked.contains(sub.id))
            out.push_back(sub.id);
    }
    return out;
}

namespace {

// Takes a connection rather than the hub, so that it serves both a plain reader and a transaction
// already open. EXISTS yields one row whether or not there is a match, hence step_row.
Result<bool> sub_agents_in(DbConn& conn, const std::string& root_id)
{
    TRY_ASSIGN(Statement stmt, conn.cached("SELECT EXISTS(SELECT 1 FROM chats WHERE parent_id=?1)"));
    stmt.bind(1, root_id);
    TRY(stmt.step_row());
    return stmt.int64(0) != 0;
}

} // namespace

Result<bool> has_sub_agents(Hub& hub, const std::string& root_id)
{
    return with_reader(*hub.db, [&](DbConn& conn) { return sub_agents_in(conn, root_id); });
}

bool ends_without_mail_or_agents(DbConn& conn, const Chat& chat)
{
    // The mail types that interrupt differ between a sub-agent and a root chat, so the parent
    // decides which list is asked for.
    auto interrupting = engine::query_mail_exists(
        conn, chat.parent_id ? engine::kAgentInterruptTypes : engine::kRootInterruptTypes, chat.id);
    if (!interrupting || *interrupting)
        return false;
    if (chat.parent_id)
        return true;
    auto agents = sub_agents_in(conn, chat.id);
    return agents && !*agents;
}

Result<std::vector<std::string>> list_agent_updates(Hub& hub, const std::string& chat_id)
{
    return with_reader(*hub.db, [&](DbConn& conn) -> Result<std::vector<std::string>> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("SELECT sender, type, body FROM mail WHERE recipient=?1 AND delivered_at IS NULL ORDER BY id"));
        stmt.bind(1, chat_id);
        std::vector<std::string> out;
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            const std::string sender = stmt.text(0);
            const std::string type = stmt.text(1);
            // Skipped before the sender is looked at, so these two types are left out even when
            // the owner sent them.
            if (type == "FOLLOWUP" || type == "OWNER_NOTE")
                continue;
            std::string name;
            if (type == "INPUT" || sender == "owner") {
                name = "owner";
            } else {
                // The sender's id stands in as the name when the body does not parse, is not an
                // object or has no string "senderName".
                name = sender;
                if (auto body = parse_json(stmt.text(2)); body && body->is_object()) {
                    if (const json* n = find_field(*body, "senderName"); n && n->is_string())
                        name = n->get<std::string>();
                }
            }
            // Compared by displayed name, in order of first mail: mail from A, the owner and A
            // again gives A, owner. Two senders that share a name appear once.
            if (std::find(out.begin(), out.end(), name) == out.end())
                out.push_back(std::move(name));
        }
        return out;
    });
}

Result<void> publish_queue_changed(Hub& hub, const std::string& chat_id)
{
    return engine::publish_queue_changed(hub, chat_id);
}

} // namespace vindo::run_mail
