#include "api/dispatcher.hpp"

#include <array>
#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "acp/acp_ops.hpp"
#include "browser/browser_ops.hpp"
#include "api/connection_ops.hpp"
#include "api/engine_ops.hpp"
#include "store/hub.hpp"
#include "import/import_ops.hpp"
#include "mcp/mcp_ops.hpp"
#include "memory/memory_ops.hpp"
#include "server/client_connection.hpp"
#include "api/operations.hpp"
#include "server/run_blocking.hpp"
#include "server/sessions.hpp"
#include "store/rows.hpp"
#include "tasks/task_ops.hpp"
#include "terminal/terminal_ops.hpp"
#include "util/unavailable.hpp"

namespace vindo::server {

namespace asio = boost::asio;

namespace {

bool is_terminal_op(const std::string& op)
{
    return op == "terminal.open" || op == "terminal.input" || op == "terminal.close" || op == "terminal.attach"
        || op == "terminal.resize";
}

// Group one names served by the engine and its neighbours once their own subsystems exist.
constexpr std::array<std::string_view, 7> kEngineOps = {
    "chat.stop",
    "chat.resume",
    "chat.compact",
    "chat.context",
    "chat.queue",
    "chat.unqueue",
    "skills.list",
};

bool is_engine_op(const std::string& op)
{
    for (auto name : kEngineOps)
        if (op == name)
            return true;
    return false;
}

constexpr std::array<std::string_view, 5> kAcpOps
    = { "acp.list", "acp.save", "acp.test", "acp.remove", "acp.permission" };
constexpr std::array<std::string_view, 5> kMcpOps
    = { "mcp.list", "mcp.save", "mcp.test", "mcp.remove", "mcp.acknowledge" };
constexpr std::array<std::string_view, 5> kImportOps
    = { "import.check", "import.status", "import.cancel", "import.run", "import.scan" };

template <std::size_t N> bool one_of(const std::array<std::string_view, N>& names, const std::string& op)
{
    for (auto n : names)
        if (op == n)
            return true;
    return false;
}

std::optional<std::string> login_home(Hub& hub)
{
    for (const auto& [name, value] : hub.child_env)
        if (name == "HOME")
            return value;
    return std::nullopt;
}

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

Result<json> unknown(const std::string& op)
{
    return fail("unknown_op", "Unknown operation " + op);
}

// Runs a blocking read on the blocking pool; a task that ends without a result fails with `stopped`.
asio::awaitable<Result<json>> blocking(std::function<Result<json>()> work, std::string stopped)
{
    auto outcome = co_await run_blocking_result(std::move(work));
    if (!outcome)
        co_return fail("internal", std::move(stopped));
    co_return std::move(*outcome);
}

// Full-text searches may take a while on a large history. At most two run at once, so the other
// threads of the blocking pool (and the other database readers) stay free for quick reads such as
// a chat page or a static file.
Permits& search_lane()
{
    static Permits lane(2);
    return lane;
}

asio::awaitable<Result<json>> search_blocking(std::function<Result<json>()> work)
{
    auto& lane = search_lane();
    if (!co_await lane.acquire())
        co_return fail("internal", "Search stopped");
    struct Release {
        Permits& lane;
        ~Release() { lane.release(); }
    } release { lane };
    co_return co_await blocking(std::move(work), "Search stopped");
}

} // namespace

namespace {

asio::awaitable<Result<json>> dispatch_inner(
    std::shared_ptr<ServerState> state, std::shared_ptr<ClientConnection> connection, std::string op, json request)
{
    auto hub = state->hub;

    if (op.starts_with("browser.")) {
        if (op == "browser.favicons")
            CO_TRY(check_favicon_keys(request));
        if (op == "browser.import.vtabs" && (!request.is_object() || !request.contains("snapshot")))
            co_return fail("invalid", "Missing snapshot");
        auto running = browser::handle_browser_request(hub, op, std::move(request));
        co_return co_await std::move(running);
    }

    if (op == "hello")
        co_return op_hello(*hub);
    if (op == "state")
        co_return op_state(*hub);
    if (op == "subscribe" || op == "unsubscribe")
        co_return op_subscribe(*connection, request, op == "subscribe");
    if (op == "fs.folders")
        co_return op_fs_folders(request, login_home(*hub));
    if (op == "chats.list")
        co_return op_chats_list(*hub, request);
    if (op == "chat.get")
        co_return op_chat_get(*hub, request);
    if (op == "chat.create")
        co_return op_chat_create(*hub, request);
    if (op == "chat.update")
        co_return op_chat_update(*hub, request);
    if (op == "chat.delete")
        co_return op_chat_delete(*hub, request);
    if (op == "chat.fork")
        co_return op_chat_fork(*hub, request);
    if (op == "chat.reference")
        co_return op_chat_reference(*hub, request);
    if (op == "chat.search") {
        std::function<Result<json>()> work = [hub, request] { return op_chat_search(hub, request); };
        auto running = search_blocking(std::move(work));
        co_return co_await std::move(running);
    }
    if (op == "search.all") {
        std::function<Result<json>()> work = [hub, request] { return op_search_all(hub, request); };
        auto running = search_blocking(std::move(work));
        co_return co_await std::move(running);
    }
    if (op == "projects.add")
        co_return op_projects_add(*hub, request);
    if (op == "projects.remove")
        co_return op_projects_remove(*hub, request);
    if (op == "skills.list")
        co_return op_skills_list(*hub, request);
    if (op == "chat.send") {
        auto checked = check_chat_send(*hub, request);
        if (!checked)
            co_return fail(checked.error());
        co_return handle_engine_request(*hub, op, request, *checked);
    }
    if (is_terminal_op(op)) {
        auto tab = required_string_field(request, "tabId");
        if (!tab)
            co_return fail(tab.error());
        if (!terminal::valid_tab_id(*tab))
            co_return fail("invalid", "Invalid terminal tabId");
        if (op == "terminal.open" || op == "terminal.attach") {
            std::lock_guard lock(connection->mutex);
            connection->topics.insert("terminal");
        }
        std::function<Result<json>()> work = [hub, op, request] {
            return terminal::handle_terminal_request(*hub->terminals, op, request, hub->child_env, hub->bus);
        };
        auto running = blocking(std::move(work), "Terminal worker failed");
        co_return co_await std::move(running);
    }
    if (op.starts_with("connections.") || op == "catalog.models" || op.starts_with("retries.")) {
        auto connection_op = engine::handle_connection_request(hub, op, request);
        auto served = co_await std::move(connection_op);
        if (served)
            co_return std::move(*served);
    }
    if (is_engine_op(op)) {
        CO_TRY(required_string_field(request, "chatId"));
        if (op == "chat.unqueue" && !signed_field(request, "id"))
            co_return fail("invalid", "Missing id");
        if (op == "chat.context") {
            std::function<Result<json>()> work
                = [hub, op, request] { return handle_engine_request(*hub, op, request, json::object()); };
            auto running = blocking(std::move(work), "The context count stopped");
            co_return co_await std::move(running);
        }
        co_return handle_engine_request(*hub, op, request, json::object());
    }
    if (op.starts_with("acp.")) {
        if (!one_of(kAcpOps, op))
            co_return fail("unknown_op", "Unknown ACP operation");
        co_return handle_acp_request(*hub, op, request);
    }
    if (op == "agents.list")
        co_return handle_engine_request(*hub, op, request, json::object());
    if (op.size() >= 6 && op.starts_with("tasks."))
        co_return handle_task_request(*hub, op, request);
    if (auto served = handle_memory_request(*hub, op, request))
        co_return std::move(*served);
    if (one_of(kImportOps, op)) {
        if (op == "import.scan") {
            std::function<Result<json>()> work = [hub, op, request] { return handle_import_request(hub, op, request); };
            auto running = blocking(std::move(work), "The scan stopped unexpectedly");
            co_return co_await std::move(running);
        }
        co_return handle_import_request(hub, op, request);
    }
    if (op.starts_with("mcp.") && one_of(kMcpOps, op))
        co_return handle_mcp_request(*hub, op, request);
    co_return unknown(op);
}

} // namespace

asio::awaitable<Result<ordered_json>> dispatch_operation(
    std::shared_ptr<ServerState> state, std::shared_ptr<ClientConnection> connection, std::string op, json request)
{
    if (state->intercept) {
        if (auto handled = co_await state->intercept(op, request)) {
            if (!*handled)
                co_return fail(handled->error());
            co_return ordered_json(std::move(**handled));
        }
    }
    if (!state->hub)
        co_return fail("internal", "The hub is not open");
    // Rows keep their wire field order, so the page is built as ordered JSON.
    if (op == "chat.page") {
        auto hub = state->hub;
        std::function<Result<ordered_json>()> read = [hub, request] { return op_chat_page(hub, request); };
        auto reading = run_blocking_result(std::move(read));
        auto page = co_await std::move(reading);
        if (!page)
            co_return fail("internal", "The page read stopped unexpectedly");
        co_return std::move(*page);
    }
    const bool sends = op == "chat.send";
    auto result = co_await dispatch_inner(std::move(state), std::move(connection), std::move(op), std::move(request));
    if (!result)
        co_return fail(result.error());
    // A row in a reply keeps its wire field order, as everywhere else.
    std::optional<Row> row;
    if (sends && result->is_object() && result->contains("row"))
        if (auto read = deserialize_row((*result)["row"]))
            row = std::move(*read);
    ordered_json reply(std::move(*result));
    if (row)
        reply["row"] = serialize_row(*row);
    co_return reply;
}

} // namespace vindo::server
