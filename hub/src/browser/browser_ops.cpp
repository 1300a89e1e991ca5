#include "browser/browser_ops.hpp"
#include "api/operation_table.hpp"

#include "browser/import.hpp"
#include "browser/operations.hpp"
#include "browser/state.hpp"
#include "engine/chat_events.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "util/async.hpp"
#include "util/log.hpp"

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
        TRY_ASSIGN(auto tx, Transaction::write(conn));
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
        std::function<Result<json>()> read = [hub, archived] { return browser_state(*hub->db, archived); };
        auto running = run_blocking(std::move(read));
        auto state = co_await std::move(running);
        if (!state)
            co_return fail("internal", "Browser state read stopped");
        if (!*state)
            co_return fail(state->error());
        json value = std::move(**state);
        mark_waiting_task_chats(*hub, value);
        co_return value;
    }
    if (op == "browser.favicons") {
        // A read that may wait for a reader: on the blocking pool.
        auto reading = run_blocking([&hub, &request] { return favicons(*hub, request); });
        auto read = co_await std::move(reading);
        if (!read)
            co_return fail("internal", "Favicon read stopped");
        co_return std::move(*read);
    }
    if (op == "browser.import.vtabs") {
        auto snapshot = std::make_shared<json>(
            request.is_object() && request.contains("snapshot") ? std::move(request["snapshot"]) : json(nullptr));
        std::function<Result<json>()> importing = [hub, snapshot] {
            // Taken here, so that its tens of thousands of entries are freed on the blocking pool
            // too, not on the lane that serves every connection once the reply is ready.
            const json taken = std::move(*snapshot);
            return import_tab_snapshot(*hub->db, taken);
        };
        auto running = run_blocking(std::move(importing));
        auto imported = co_await std::move(running);
        if (!imported)
            co_return fail("internal", "Import stopped");
        if (!*imported)
            co_return fail(imported->error());
        publish_event(*hub->bus, { "browser" }, "browser.changed", json { { "reload", true } });
        co_return std::move(**imported);
    }
    // A write waits for the writer whenever another holds it (an import, a chat's run): on the
    // blocking pool, never on the thread that serves the connection and others.
    auto writing = run_blocking([&hub, &op, &request] { return run_browser_write(*hub, op, request); });
    auto written = co_await std::move(writing);
    if (!written)
        co_return fail("internal", "The browser change stopped");
    co_return std::move(*written);
}

namespace {

bool is_favicon_key(const json& key)
{
    if (!key.is_string())
        return false;
    const auto& text = key.get_ref<const std::string&>();
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

Result<void> check_favicon_keys(const json& request)
{
    auto it = request.is_object() ? request.find("keys") : request.end();
    if (!request.is_object() || it == request.end() || !it->is_array() || it->size() > 1000)
        return fail("invalid", "Expected at most 1000 favicon keys");
    for (const auto& key : *it)
        if (!is_favicon_key(key))
            return fail("invalid", "Invalid favicon key");
    return {};
}

} // namespace

void register_browser_operations()
{
    server::register_operation_family(
        "browser.", [](server::OperationCall call) -> boost::asio::awaitable<Result<json>> {
            if (call.op == "browser.favicons")
                CO_TRY(check_favicon_keys(call.request));
            if (call.op == "browser.import.vtabs" && (!call.request.is_object() || !call.request.contains("snapshot")))
                co_return fail("invalid", "Missing snapshot");
            auto running = handle_browser_request(call.hub, std::move(call.op), std::move(call.request));
            co_return co_await std::move(running);
        });
}

} // namespace vindo::browser
