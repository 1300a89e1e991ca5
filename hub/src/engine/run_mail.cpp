#include "engine/run_mail.hpp"

#include <mutex>

#include "store/db.hpp"
#include "engine/chat_events.hpp"
#include "engine/mailbox.hpp"
#include "engine/registry.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/chats.hpp"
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
    TRY_ASSIGN(std::vector<Chat> subs, list_sub_agents(hub, root_id));
    std::vector<std::string> out;
    for (const Chat& sub : subs) {
        bool working = is_chat_running(engine, sub.id);
        if (!working) {
            auto task
                = with_reader(*hub.db, [&](DbConn& conn) { return engine::query_mail_exists(conn, "'NEW_TASK'", sub.id); });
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
    return engine::publish_queue_changed(hub, chat_id);
}

} // namespace vindo::run_mail
