// The one tool through which the model reaches every configured MCP server: list, describe and
// the hand-over of invoke.
#include <map>

#include "mcp/config.hpp"
#include "mcp/mcp.hpp"
#include "mcp/outcomes.hpp"
#include "mcp/tool.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "util/util.hpp"

namespace vindo::mcp {

namespace {

// Both names are required and no other member is admitted. describe_action checks the same shape
// again by hand for each target it reaches.
json target_schema()
{
    return json { { "type", "object" },
        { "properties", { { "server", { { "type", "string" } } }, { "tool", { { "type", "string" } } } } },
        { "required", { "server", "tool" } }, { "additionalProperties", false } };
}

// One schema serves all three actions, so only "action" can be required here. Which other members
// go with list or describe is checked in list_action and describe_action.
json tool_parameters()
{
    json properties { { "action", { { "type", "string" }, { "enum", { "list", "describe", "invoke" } } } },
        { "server", { { "type", "string" } } }, { "tool", { { "type", "string" } } },
        { "targets", { { "type", "array" }, { "maxItems", 32 }, { "items", target_schema() } } },
        { "arguments", { { "type", "object" } } } };
    return json { { "type", "object" }, { "properties", std::move(properties) }, { "required", { "action" } },
        { "additionalProperties", false } };
}

// Looks only for names outside `allowed`. A missing name is not reported, so callers test for
// required members themselves. With "action" and "server" allowed, an object that also holds
// "tool" fails. The value must be an object, because key() throws on the iterators of an array;
// run_mcp_tool checks that first.
bool only_keys(const json& args, std::initializer_list<const char*> allowed)
{
    for (auto it = args.begin(); it != args.end(); ++it) {
        bool ok = false;
        for (const char* a : allowed)
            ok = ok || it.key() == a;
        if (!ok)
            return false;
    }
    return true;
}

// The server's catalog (after its allowed-tools filter) with what the server wrote masked for its
// secret values.
awaitable<Result<std::vector<json>>> catalog_of(ToolContext context, McpServer server, std::string folder)
{
    McpCallContext call { context.hub, server, folder, context.stop, 1 };
    auto tools = co_await refresh_mcp_catalog(call);
    if (!tools)
        co_return fail(mask_mcp_error(*context.hub, server, tools.error()));
    // Gathered after the refresh has returned, so a key saved under this name while the coroutine
    // was suspended is masked along with the one in the `server` copy the call began with.
    const auto secrets = call_secrets(*context.hub, mcp_server_secrets(*context.hub, server), server.name);
    // The whole entry is masked, the tool name included. describe_action therefore matches a
    // requested name against the same masked form that list showed.
    for (auto& t : *tools)
        t = mask_json_strings(t, secrets);
    co_return std::move(*tools);
}

// Gives two different answers: with a server name, that server's tools, and without one, the
// enabled servers and their connection state for this folder. Either way "count" in `details`
// holds the number of entries.
awaitable<Result<json>> list_action(ToolContext context, json args, std::string folder, json* details)
{
    if (!only_keys(args, { "action", "server" }))
        co_return fail("mcp_arguments", "List accepts only an optional server");
    CO_TRY_ASSIGN(auto servers, enabled_mcp_servers(*context.hub));
    if (const json* name = find_field(args, "server"); name && name->is_string()) {
        CO_TRY_ASSIGN(McpServer server, find_enabled_mcp_server(servers, name->get<std::string>()));
        auto tools = co_await catalog_of(context, server, folder);
        if (!tools)
            co_return fail(tools.error());
        json shown = json::array();
        for (auto& t : *tools) {
            // Schemas are the bulky part of a catalog and are left to describe. Erasing a member
            // that a tool does not have does nothing.
            t.erase("inputSchema");
            t.erase("outputSchema");
            shown.push_back(std::move(t));
        }
        (*details)["count"] = shown.size();
        co_return json { { "server", server.name }, { "tools", std::move(shown) } };
    }
    // Has to come before read_mcp_outcomes below, so that "outcomeUnknown" reflects the saved
    // state after reconciling. An error here ends the list call.
    CO_TRY(reconcile_mcp_outcomes(*context.hub, *context.hub->mcp));
    json listed = json::array();
    for (const auto& s : servers)
        listed.push_back({ { "server", s.name }, { "connected", mcp_connected(*context.hub->mcp, s.name, folder) } });
    CO_TRY_ASSIGN(Saved saved, read_mcp_outcomes(*context.hub));
    (*details)["count"] = servers.size();
    // The flag belongs to the calling folder as a whole, not to one of the listed servers.
    co_return json { { "servers", std::move(listed) }, { "outcomeUnknown", saved.unknown.count(folder) > 0 } };
}

// Works all or nothing: the first malformed target, unknown server or unknown tool fails the call,
// and what was described before it is dropped. Answers keep the order of the targets, and a
// repeated target is answered twice.
awaitable<Result<json>> describe_action(ToolContext context, json args, std::string folder, json* details)
{
    const json* targets = find_field(args, "targets");
    // run_mcp_tool has already made sure "action" is present, so a size of two together with
    // "targets" means there is no further member.
    if (args.size() != 2 || !targets || !targets->is_array() || targets->empty() || targets->size() > 32)
        co_return fail("mcp_arguments", "Describe requires a list of 1–32 server/tool pairs");
    CO_TRY_ASSIGN(auto servers, enabled_mcp_servers(*context.hub));
    // Keyed by server name so that each server is refreshed once per call: five targets spread
    // over two servers cause two refreshes.
    std::map<std::string, std::vector<json>> catalogs;
    json described = json::array();
    for (const auto& target : *targets) {
        // Two members with both names present leave no room for a third. The test also guards the
        // lookups below, since operator[] on a const object must not be given a missing key.
        if (!target.is_object() || target.size() != 2 || !target.contains("server") || !target.contains("tool"))
            co_return fail("mcp_arguments", "Each target must contain exactly server and tool");
        CO_TRY_ASSIGN(std::string server_name, require_string_param(target["server"], "server"));
        CO_TRY_ASSIGN(std::string tool_name, require_string_param(target["tool"], "tool"));
        auto known = catalogs.find(server_name);
        if (known == catalogs.end()) {
            CO_TRY_ASSIGN(McpServer server, find_enabled_mcp_server(servers, server_name));
            auto tools = co_await catalog_of(context, server, folder);
            if (!tools)
                co_return fail(tools.error());
            known = catalogs.emplace(server_name, std::move(*tools)).first;
        }
        const json* found = nullptr;
        for (const auto& t : known->second)
            if (t["name"] == tool_name) {
                found = &t;
                break;
            }
        // A tool removed by the server's allowed-tools filter is absent from the catalog, so it
        // gets the same answer as one that does not exist.
        if (!found)
            co_return fail("mcp_tool", "Unknown or disallowed MCP tool");
        // The schema is copied rather than moved because a later target may name the same tool in
        // the cached catalog.
        described.push_back({ { "server", server_name }, { "tool", tool_name }, { "schema", *found } });
    }
    (*details)["count"] = described.size();
    co_return json { { "tools", std::move(described) } };
}

// The call id of the running tool row the dispatch made for this call.
std::string call_id_of(const engine::ToolCallInput& input)
{
    // The row is looked up by chat and sequence number. Without a row, or without a string
    // "callId" in it, the call still gets an id: sequence 17 becomes "seq-17".
    auto row = get_row(*input.context.hub->db, input.context.chat.id, input.seq);
    if (row)
        if (const json* id = find_field(row->body, "callId"); id && id->is_string())
            return id->get<std::string>();
    return "seq-" + std::to_string(input.seq);
}

} // namespace

std::vector<engine::ToolDef> mcp_tool_definition(Hub& hub)
{
    // A failed read is treated like having no enabled server: the tool is not offered and no error
    // is reported.
    auto servers = enabled_mcp_servers(hub);
    if (!servers || servers->empty())
        return {};
    return { engine::ToolDef { "mcp", kMcpToolDescription, tool_parameters() } };
}

awaitable<Outcome> run_mcp_tool(ToolContext context, std::string call_id, json arguments)
{
    std::string action;
    // Read before the arguments are validated so that the details of a refusal can name the action
    // too. It stays empty when the member is absent or not a string.
    if (const json* a = find_field(arguments, "action"); a && a->is_string())
        action = a->get<std::string>();
    json details { { "action", action } };
    // The object test comes first because only_keys needs an object. The names of all three
    // actions pass here; list and describe narrow them further.
    if (!arguments.is_object() || !arguments.contains("action")
        || !only_keys(arguments, { "action", "server", "tool", "targets", "arguments" }))
        co_return mcp_error_outcome(ApiError { "tool_arguments", "Missing or unsupported tool arguments" }, details);
    std::string folder = mcp_workspace_folder(context);
    // Invoke leaves here with an Outcome of its own, so the error mapping and the spilling below
    // apply to list and describe only.
    if (action == "invoke")
        co_return co_await invoke_mcp_tool(
            std::move(folder), std::move(call_id), std::move(context), std::move(arguments));
    Result<json> answer = json {};
    if (action == "list")
        answer = co_await list_action(context, std::move(arguments), folder, &details);
    else if (action == "describe")
        answer = co_await describe_action(context, std::move(arguments), folder, &details);
    else
        answer = fail("mcp_arguments", "Use list, describe, or invoke");
    if (!answer)
        co_return mcp_error_outcome(answer.error(), std::move(details));
    // Must run before `details` is moved into the Outcome, because a long text adds its
    // "fullOutput" member there.
    std::string text = spill_long_output(*context.hub, context.chat.id, dump_json(*answer), details);
    co_return Outcome { std::move(text), std::move(details), false };
}

engine::ToolOwner mcp_tool_owner()
{
    engine::ToolOwner owner;
    owner.name = "mcp";
    owner.order = 40;
    owner.handles = [](std::string_view name) { return name == "mcp"; };
    owner.definitions = [](const ToolContext& context) { return mcp_tool_definition(*context.hub); };
    // The one tool is offered exactly while a server is enabled.
    owner.definitions_key = [](const ToolContext& context) -> std::optional<std::string> {
        // The key depends only on whether some server is enabled: going from one server to three
        // keeps "on", just as the definition stays the same. An unreadable configuration gives no
        // key, which differs from "off".
        auto enabled = any_mcp_server_enabled(*context.hub);
        if (!enabled)
            return std::nullopt;
        return *enabled ? "on" : "off";
    };
    owner.call = [](engine::ToolCallInput input) -> awaitable<Outcome> {
        // The id is taken first because call_id_of reads the context that the next line moves
        // away.
        std::string call_id = call_id_of(input);
        co_return co_await run_mcp_tool(std::move(input.context), std::move(call_id), std::move(input.arguments));
    };
    return owner;
}

} // namespace vindo::mcp
