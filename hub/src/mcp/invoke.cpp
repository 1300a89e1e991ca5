// One call of one MCP tool. Its effects may be outside the hub and beyond undoing, so the call is
// recorded before it is sent, a failure after sending is reported as of unknown outcome, and
// nothing is ever sent again unless it certainly never reached the server.
#include <algorithm>
#include <cstdio>

#include "mcp/mcp.hpp"
#include "mcp/outcomes.hpp"
#include "mcp/tool.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::mcp {

namespace {

// Keeps the invocation in the manager's table of running calls from the moment its arguments are
// accepted until its outcome is known.
struct RunningEntry {
    McpManager& manager;
    std::string key;
    bool held = true;
    RunningEntry(McpManager& m, std::string k, const std::string& workspace)
        : manager(m)
        , key(std::move(k))
    {
        std::lock_guard lock(manager.running_m);
        manager.running_invocations[key] = workspace;
    }
    void release()
    {
        if (!held)
            return;
        held = false;
        std::lock_guard lock(manager.running_m);
        manager.running_invocations.erase(key);
    }
    ~RunningEntry() { release(); }
};

struct Attempt {
    bool recorded = false;
    bool dispatched = false;
    Result<json> result = json {};
    // The secret values the call was started with: its entry's, and those of every connection it
    // used.
    std::vector<std::string> secrets;
};

void add_secrets(std::vector<std::string>& to, const std::vector<std::string>& values)
{
    for (const auto& v : values)
        if (std::find(to.begin(), to.end(), v) == to.end())
            to.push_back(v);
}

// The entry of an enabled server named `name`, as enabled_mcp_servers and
// find_enabled_mcp_server would find it, taken from the shared list without copying the others.
Result<McpServer> enabled_server(Hub& hub, const std::string& name)
{
    TRY_ASSIGN(auto servers, mcp_servers_snapshot(hub));
    for (const auto& s : *servers)
        if (s.enabled && s.name == name)
            return s;
    return fail("mcp_server", "Unknown or disabled MCP server");
}

awaitable<Attempt> attempt(ToolContext context, std::string workspace, Marker marker, json call_arguments)
{
    Attempt a;
    auto& hub = *context.hub;
    auto fail_with = [&](ApiError e) {
        a.result = fail(std::move(e));
        return std::move(a);
    };
    // Markers whose calls have finished are dropped by the commit that records this call; only
    // orphans, which may block this very call, are settled at once.
    auto found = review_mcp_outcomes(hub, *hub.mcp);
    if (!found)
        co_return fail_with(found.error());
    if (!found->orphans.empty()) {
        if (auto r = apply_reconciliation(hub, *found); !r)
            co_return fail_with(r.error());
        *found = Reconciliation {};
    }
    auto saved = current_mcp_outcomes(hub);
    if (!saved)
        co_return fail_with(saved.error());
    if (auto it = saved->unknown.find(workspace); it != saved->unknown.end())
        co_return fail_with(ApiError { "mcp_outcome_unknown",
            "A previous invocation has an unknown outcome. The user must verify it and acknowledge before another "
            "invocation. ("
                + it->second.server + " \u203A " + it->second.tool
                + "; the owner acknowledges it in Settings \u203A MCP servers.)" });
    if (dump_json(call_arguments).size() > kMaxArgumentsBytes)
        co_return fail_with(ApiError { "mcp_arguments", "The arguments are larger than 4 MiB" });
    auto server = enabled_server(hub, marker.server);
    if (!server)
        co_return fail_with(server.error());
    a.secrets = mcp_server_secrets(hub, *server);
    McpCallContext call { context.hub, std::move(*server), workspace, context.stop, 1 };
    auto offered = co_await mcp_catalog_offers(call, marker.tool);
    if (!offered)
        co_return fail_with(offered.error());
    if (!*offered)
        co_return fail_with(ApiError { "mcp_tool", "Unknown or disallowed MCP tool" });
    if (auto r = record_mcp_invocation(hub, marker, *found); !r)
        co_return fail_with(r.error());
    a.recorded = true;
    for (;;) {
        auto connection = co_await live_mcp_connection(call);
        if (!connection) {
            a.dispatched = false;
            co_return fail_with(connection.error());
        }
        a.dispatched = true;
        add_secrets(a.secrets, (*connection)->secret_values);
        json params { { "arguments", call_arguments }, { "name", marker.tool } };
        a.result = co_await request_with_timeout(*connection, "tools/call", std::move(params), context.stop);
        if (a.result)
            co_return std::move(a);
        const auto& code = a.result.error().code;
        if ((code == "mcp_unavailable" || code == "mcp_session_expired") && !mcp_connection_alive(**connection)
            && call.restarts > 0) {
            // The request never reached a server that could run it: one fresh connection, once.
            a.dispatched = false;
            continue;
        }
        co_return std::move(a);
    }
}

} // namespace

Outcome not_run_outcome(const ApiError& error, json details)
{
    details["outcome"] = "not_run";
    return mcp_error_outcome(error, std::move(details));
}

awaitable<Outcome> invoke_mcp_tool(std::string workspace, std::string call_id, ToolContext context, json arguments)
{
    auto member = [&](const char* key) -> json {
        const json* v = find_field(arguments, key);
        return v ? *v : json(nullptr);
    };
    json details { { "action", "invoke" }, { "server", member("server") }, { "tool", member("tool") } };
    if (context.chat.mode == "read")
        co_return not_run_outcome(
            ApiError {
                "read_only", "MCP invocation is disabled in read-only chats; annotations are not authorization" },
            std::move(details));
    const json* call_arguments = find_field(arguments, "arguments");
    if (!arguments.is_object() || arguments.size() != 4 || !arguments.contains("server") || !arguments.contains("tool")
        || !call_arguments || !call_arguments->is_object())
        co_return not_run_outcome(ApiError { "mcp_arguments",
                                      "Invoke requires exactly one server, tool and arguments object; batches are not "
                                      "supported" },
            std::move(details));
    auto server = require_string_param(arguments["server"], "server");
    if (!server)
        co_return not_run_outcome(server.error(), std::move(details));
    auto tool = require_string_param(arguments["tool"], "tool");
    if (!tool)
        co_return not_run_outcome(tool.error(), std::move(details));

    auto& hub = *context.hub;
    Marker marker { workspace, *server, *tool, context.chat.id, call_id, now_ms(), hub.started_at, std::nullopt };
    RunningEntry running(*hub.mcp, invocation_key(marker), workspace);
    Attempt a = co_await attempt(context, workspace, marker, *call_arguments);
    running.release();

    const std::vector<std::string> secrets = call_secrets(hub, std::move(a.secrets), *server);
    if (a.result) {
        (void)settle_mcp_marker(hub, marker, Settlement::Completed);
        const json& result = *a.result;
        const bool is_error = result.is_object() && result.contains("isError") && result["isError"] == true;
        details["isError"] = is_error;
        // A server may echo what it was configured with; its secrets never reach a row or the model.
        std::string text = render_mcp_result(mask_json_strings(result, secrets));
        text = spill_long_output(hub, context.chat.id, text, details);
        co_return Outcome { std::move(text), std::move(details), is_error };
    }
    ApiError error = a.result.error();
    error.message = mask_secret_values(std::move(error.message), secrets);
    if (!a.dispatched || error.code == "mcp_unavailable" || error.code == "mcp_session_expired"
        || error.code == "mcp_rejected") {
        if (a.recorded)
            (void)settle_mcp_marker(hub, marker, Settlement::NotRun);
        co_return not_run_outcome(error, std::move(details));
    }
    if (error.code == "stopped")
        error.message = kStoppedMessage;
    details["outcome"] = "unknown";
    if (auto r = settle_mcp_marker(hub, marker, Settlement::Unknown, error.message); !r)
        std::fprintf(stderr, "mcp: could not record an unknown outcome: %s: %s\n", r.error().code.c_str(),
            r.error().message.c_str());
    publish_mcp_changed(hub);
    co_return mcp_error_outcome(error, std::move(details));
}

} // namespace vindo::mcp
