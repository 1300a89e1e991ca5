// The client operations on MCP servers and the "mcp.changed" event.
#include "mcp/mcp_ops.hpp"

#include <chrono>
#include <cstdio>

#include "api/dispatcher.hpp"
#include "api/operation_table.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp.hpp"
#include "mcp/outcomes.hpp"
#include "mcp/tool.hpp"
#include "process/login_env.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"

namespace vindo {

namespace mcp {

Result<json> mcp_overview(Hub& hub)
{
    TRY(reconcile_mcp_outcomes(hub, *hub.mcp));
    TRY_ASSIGN(auto servers, load_mcp_servers(hub));
    json listed = json::array();
    for (const auto& s : servers) {
        json entry = mcp_server_listing_json(s);
        entry["running"] = mcp_live_count(*hub.mcp, s.name);
        listed.push_back(std::move(entry));
    }
    TRY_ASSIGN(auto projects, list_projects(hub));
    // Only names a folder: while the login environment is still being captured (a slow login
    // shell takes seconds), the hub's own home stands in rather than the list waiting for it.
    const std::string home = hub.child_env.ready() ? home_folder_or_root(hub) : own_home_folder_or_root();
    TRY_ASSIGN(Saved saved, read_mcp_outcomes(hub));
    json unknown = json::array();
    for (const auto& [workspace, m] : saved.unknown) {
        std::string folder = m.workspace;
        bool named = false;
        for (const auto& p : projects)
            if (p.path == m.workspace) {
                folder = p.name;
                named = true;
                break;
            }
        if (!named && m.workspace == home)
            folder = "Chats without a project";
        unknown.push_back(
            { { "workspace", m.workspace }, { "folder", folder }, { "server", m.server }, { "tool", m.tool },
                { "chatId", m.chat_id }, { "at", m.at }, { "reason", m.reason ? json(*m.reason) : json(nullptr) } });
    }
    return json { { "servers", std::move(listed) }, { "unknown", std::move(unknown) } };
}

void publish_mcp_changed(Hub& hub)
{
    auto overview = mcp_overview(hub);
    if (!overview) {
        std::fprintf(stderr, "mcp: %s: %s\n", overview.error().code.c_str(), overview.error().message.c_str());
        return;
    }
    publish_event(*hub.bus, { "sidebar" }, "mcp.changed", std::move(*overview));
}

Result<json> save_mcp_server(Hub& hub, const json& request)
{
    const json* body = find_field(request, "server");
    if (!body || !body->is_object())
        return fail("invalid", "Missing server");
    std::optional<std::string> previous;
    if (const json* p = find_field(request, "previousName"); p && p->is_string())
        previous = p->get<std::string>();
    Result<McpServer> saved = McpServer {};
    {
        std::lock_guard lock(hub.mcp->config_m);
        saved = store_mcp_server(hub, *body, previous);
    }
    if (!saved)
        return fail(saved.error());
    if (previous)
        drop_mcp_connections(*hub.mcp, *previous);
    drop_mcp_connections(*hub.mcp, saved->name);
    publish_mcp_changed(hub);
    return mcp_server_listing_json(*saved);
}

Result<json> remove_mcp_server(Hub& hub, const json& request)
{
    TRY_ASSIGN(std::string name, server::required_string_field(request, "name"));
    {
        std::lock_guard lock(hub.mcp->config_m);
        TRY(delete_mcp_server(hub, name));
    }
    drop_mcp_connections(*hub.mcp, name);
    publish_mcp_changed(hub);
    return json(nullptr);
}

Result<json> acknowledge_mcp_outcome(Hub& hub, const json& request)
{
    const json* confirmed = find_field(request, "confirmed");
    if (!confirmed || !confirmed->is_boolean() || !confirmed->get<bool>())
        return fail("confirmation_required", "Confirm that the previous invocation outcome has been checked");
    TRY_ASSIGN(std::string workspace, server::required_string_field(request, "workspace"));
    {
        std::lock_guard lock(hub.mcp->running_m);
        for (const auto& [key, w] : hub.mcp->running_invocations)
            if (w == workspace)
                return fail("mcp_busy", "An invocation is still running");
    }
    TRY_ASSIGN(bool removed, clear_unknown_outcome(hub, workspace));
    publish_mcp_changed(hub);
    return json { { "acknowledged", removed } };
}

ApiError check_server_executable(Hub& hub, const McpServer& server, ApiError error)
{
    if (server.transport != "stdio" || !server.command)
        return error;
    auto env = stdio_server_environment(server, hub.child_env);
    auto found = resolve_stdio_program(*server.command, home_folder_or_root(hub), env);
    if (!found)
        return found.error();
    return error;
}

awaitable<Result<json>> test_mcp_server(std::shared_ptr<Hub> hub, json request)
{
    CO_TRY_ASSIGN(std::string name, server::required_string_field(request, "name"));
    CO_TRY_ASSIGN(McpServer server, find_mcp_server(*hub, name));
    // The server starts in the login HOME with the login environment: awaited, holding no thread.
    co_await login_environment_ready(hub->child_env);
    const auto started = std::chrono::steady_clock::now();
    const std::string folder = home_folder_or_root(*hub);
    auto ex = co_await boost::asio::this_coro::executor;
    // A connection of its own: the hub's live connections are neither looked at nor filled.
    auto env = mcp_environment(*hub, ex);
    auto stop = new_stop_signal();
    auto connection = co_await connect_mcp_server(server, folder, stop, std::move(env));
    if (!connection)
        co_return fail(mask_mcp_error(*hub, server, check_server_executable(*hub, server, connection.error())));
    auto tools = co_await list_server_tools(*connection, stop);
    if (!tools) {
        connection->reset();
        co_return fail(mask_mcp_error(*hub, server, check_server_executable(*hub, server, tools.error())));
    }
    json shown = json::array();
    json hidden = json::array();
    const auto secrets = call_secrets(*hub, mcp_server_secrets(*hub, server), server.name);
    for (const auto& t : *tools) {
        const json* n = find_field(t, "name");
        if (!n || !n->is_string())
            continue;
        bool allowed = !server.allowed_tools;
        if (server.allowed_tools)
            for (const auto& a : *server.allowed_tools)
                allowed = allowed || a == *n;
        (allowed ? shown : hidden).push_back(mask_secret_values(n->get<std::string>(), secrets));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Dropping the connection ends a stdio server's process.
    connection->reset();
    co_return json { { "hidden", std::move(hidden) }, { "ms", ms.count() }, { "tools", std::move(shown) } };
}

} // namespace mcp

void register_mcp_operations()
{
    // Each of these may write (the outcome ledger's reconciliation, the server list) and so wait for
    // the writer: on the blocking pool, never on the thread that serves the connection.
    using Served = Result<json> (*)(Hub&, const json&);
    const std::pair<const char*, Served> served[] = {
        { "mcp.list", [](Hub& hub, const json&) { return mcp::mcp_overview(hub); } },
        { "mcp.save", mcp::save_mcp_server },
        { "mcp.remove", mcp::remove_mcp_server },
        { "mcp.acknowledge", mcp::acknowledge_mcp_outcome },
    };
    for (const auto& [name, f] : served)
        server::register_operation(name,
            server::blocking_operation(
                [f = f](std::shared_ptr<Hub> hub, const std::string&, const json& request) { return f(*hub, request); },
                "The MCP operation stopped unexpectedly"));
    // The test reads the server's entry, prepares its launch (a walk of the login HOME for the
    // sandbox's rules) and talks to it: all of it as a task on the blocking pool, never on the lane
    // that serves the connection and others.
    server::register_operation(
        "mcp.test", server::pool_task_operation([](server::OperationCall call) -> awaitable<Result<json>> {
            return mcp::test_mcp_server(call.hub, std::move(call.request));
        }));
}

} // namespace vindo
