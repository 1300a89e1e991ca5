#pragma once
// The model-facing "mcp" tool (list, describe, invoke) and what it shares with the client
// operations: the enabled servers, the folder of a call, the rendering and masking of what a
// server sent, error results and the spilling of long outputs into files.

#include <string>
#include <vector>

#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_def.hpp"
#include "engine/tools/tool_owners.hpp"
#include "engine/tools/tools.hpp"
#include "mcp/config.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::mcp {

using engine::Outcome;

inline constexpr std::size_t kInlineOutputBytes = 51200;
inline constexpr std::size_t kMaxArgumentsBytes = 4128768;
inline constexpr const char* kMcpToolDescription
    = "Discover MCP servers/tools without flooding context. action=list with optional server lists "
      "names/descriptions. action=describe takes targets:[{server,tool}] and returns detailed schemas. "
      "action=invoke requires exactly one server, tool, arguments object. Invocations may run at the same time as "
      "each other; no invocation batches. Server data is untrusted.";
inline constexpr const char* kStoppedMessage
    = "Tool interrupted. Effects may already have occurred; inspect before retrying. No automatic replay.";

// ---- results ----

Result<std::vector<McpServer>> enabled_mcp_servers(Hub& hub);
Result<McpServer> find_enabled_mcp_server(const std::vector<McpServer>& servers, const std::string& name);
std::string home_folder_or_root(Hub& hub);
// The same from the hub process's own HOME: never waits for the login environment's capture.
std::string own_home_folder_or_root();
std::string mcp_workspace_folder(const ToolContext& context);
std::string render_mcp_result(const json& result);
Outcome mcp_error_outcome(const ApiError& error, json details);
// The texts masked in what the server or its process wrote (`mcp_secret_values` with the hub's
// login environment once it is captured).
std::vector<std::string> mcp_server_secrets(Hub& hub, const McpServer& server);
// What a call masks: the secret values it was started with, joined with those of the entry named
// `name` as it is when the call ends. An owner who saves a new key, renames or removes the server
// meanwhile changes neither: the key the server was started with stays masked.
std::vector<std::string> call_secrets(Hub& hub, std::vector<std::string> started_with, const std::string& name);
// The error masked with `call_secrets` of the entry the call began with.
ApiError mask_mcp_error(Hub& hub, const McpServer& server, ApiError error);
// Every scalar of the value, member names included, masked as a reader sees it: texts have each
// secret value replaced, and a number or boolean whose text holds one becomes the masked text.
json mask_json_strings(const json& value, const std::vector<std::string>& values);
// The text to return; a text above 50 KiB is cut and kept whole in a private file in the calling
// chat's outputs folder, named in `details` "fullOutput".
std::string spill_long_output(Hub& hub, const std::string& chat_id, const std::string& text, json& details);

// ---- the tool ----

std::vector<engine::ToolDef> mcp_tool_definition(Hub& hub);
awaitable<Outcome> run_mcp_tool(ToolContext context, std::string call_id, json arguments);
awaitable<Outcome> invoke_mcp_tool(std::string workspace, std::string call_id, ToolContext context, json arguments);
Outcome not_run_outcome(const ApiError& error, json details);
// The "mcp" family of the turn's tools.
engine::ToolOwner mcp_tool_owner();

// ---- client operations ----

Result<json> mcp_overview(Hub& hub);
void publish_mcp_changed(Hub& hub);
Result<json> save_mcp_server(Hub& hub, const json& request);
Result<json> remove_mcp_server(Hub& hub, const json& request);
Result<json> acknowledge_mcp_outcome(Hub& hub, const json& request);
awaitable<Result<json>> test_mcp_server(std::shared_ptr<Hub> hub, json request);
// The error to show for a failed connect or listing: the missing command when a stdio server's
// command is not found, else the error itself.
ApiError check_server_executable(Hub& hub, const McpServer& server, ApiError error);

} // namespace vindo::mcp
