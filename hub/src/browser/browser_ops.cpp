#include "browser/browser_ops.hpp"

#include "browser/import.hpp"
#include "browser/operations.hpp"
#include "browser/state.hpp"
#include "store/db.hpp"
#include "engine/chat_events.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "util/log.hpp"
#include "server/run_blocking.hpp"
#include "store/chats.hpp"

namespace vindo::browser {

namespace asio = boost::asio;

namespace {

Result<json> favicons(Hub& hub, const json& request)
{
    std::vector<std::string> keys;
    if (const json* list = find_field(request, "keys"); list && list->is_array())
        for (const auto& key : *list)
            if (key.is_string())
                keys.push_back(key.get<std::string>());
    return with_reader(*hub.db, [&keys](DbConn& conn) { return load_favicon(conn, keys); });
}

} // namespace

Result<json> run_browser_write(Hub& hub, const std::string& op, const json& request)
{
    json item;
    {
        auto lease = lease_writer(*hub.db);
        if (!lease)
            return fail(std::move(lease).error());
        DbConn& conn = lease->conn();
        TRY_ASSIGN(auto tx, Transaction::begin(conn));
        TRY_ASSIGN(auto applied, apply_browser_op(conn, op, request));
        TRY(tx.commit());
        item = std::move(applied.first);
        json change = std::move(applied.second);
        mark_waiting_task_chats(hub, item);
        mark_waiting_task_chats(hub, change);
        // Published under the writer lock, so events go out in the order of the commits.
        publish_event(*hub.bus, { "browser" }, "browser.changed", std::move(change));
    }
    if (op == "browser.task.agent") {
        // The task and its chat are committed: a failed read here must not turn the reply into an
        // error, or a retry would meet "This task already has an agent".
        const json* chat_id = find_field(item, "chatId");
        if (chat_id && chat_id->is_string()) {
            auto chat = get_chat(hub, chat_id->get<std::string>());
            if (chat)
                publish_chat_updated(hub, *chat);
            else
                log_line("browser", "the new agent chat could not be read for its event: " + chat.error().message);
        }
    }
    return item;
}

asio::awaitable<Result<json>> handle_browser_request(std::shared_ptr<Hub> hub, std::string op, json request)
{
    if (op == "browser.state") {
        bool archived = false;
        if (find_field(request, "archived")) {
            CO_TRY_ASSIGN(archived, read_bool_field(request, "archived"));
        }
        auto running = server::run_blocking_result([hub, archived] { return browser_state(*hub->db, archived); });
        auto state = co_await std::move(running);
        if (!state)
            co_return fail("internal", "Browser state read stopped");
        if (!*state)
            co_return fail(state->error());
        json value = std::move(**state);
        mark_waiting_task_chats(*hub, value);
        co_return value;
    }
    if (op == "browser.favicons")
        co_return favicons(*hub, request);
    if (op == "browser.import.vtabs") {
        auto snapshot = std::make_shared<json>(
            request.is_object() && request.contains("snapshot") ? std::move(request["snapshot"]) : json(nullptr));
        auto running
            = server::run_blocking_result([hub, snapshot] { return import_tab_snapshot(*hub->db, *snapshot); });
        auto imported = co_await std::move(running);
        if (!imported)
            co_return fail("internal", "Import stopped");
        if (!*imported)
            co_return fail(imported->error());
        publish_event(*hub->bus, { "browser" }, "browser.changed", json { { "reload", true } });
        co_return std::move(**imported);
    }
    co_return run_browser_write(*hub, op, request);
}

} // namespace vindo::browser
