#pragma once
// The user's MCP servers: one list in the settings row "mcp.servers", the values of their
// environment variables and headers kept apart in the vault under "mcp:<name>". The list as last
// read is kept with the MCP manager and read again after any write of the row or change of the
// vault, so no caller ever sees an entry older than the last save.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/secret_masking.hpp"
#include "process/child_env.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::mcp {

inline constexpr std::size_t kMaxServers = 32;
inline constexpr std::size_t kMaxConfigBytes = 262144;

struct McpServer {
    std::string name;
    bool enabled = true;
    std::string transport = "stdio";
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::optional<std::vector<std::string>> allowed_tools;
    std::optional<std::uint64_t> timeout_seconds;
    // Sorted by name; an absent value is a name listed as not set.
    std::map<std::string, std::optional<std::string>> env;
    std::map<std::string, std::optional<std::string>> headers;
};

using McpServerList = std::shared_ptr<const std::vector<McpServer>>;

// The loaded list, as `load_mcp_servers` last read it, and the writes it was read after.
struct McpServersCache {
    std::mutex m;
    // Moves after every write of the settings row.
    std::uint64_t writes = 0;
    std::uint64_t loaded_writes = 0;
    std::uint64_t loaded_vault = 0;
    McpServerList servers;
};

Result<std::vector<McpServer>> load_mcp_servers(Hub& hub);
// The same list, shared: read from the row and the vault only when either changed since the last
// read.
Result<McpServerList> mcp_servers_snapshot(Hub& hub);
// Whether load_mcp_servers would list an enabled server.
Result<bool> any_mcp_server_enabled(Hub& hub);
Result<McpServer> find_mcp_server(Hub& hub, const std::string& name);
// Validates `body` and saves it, replacing `previous_name` when given; returns the saved server.
Result<McpServer> store_mcp_server(Hub& hub, const json& body, const std::optional<std::string>& previous_name);
Result<void> delete_mcp_server(Hub& hub, const std::string& name);
Result<void> write_mcp_servers(Hub& hub, const std::vector<McpServer>& list);

// Validation of one submitted server; `existing` lends the values of names sent with null.
Result<McpServer> parse_mcp_server(const json& body, const McpServer* existing);
Result<void> validate_mcp_transport(const McpServer& server);
bool usable_mcp_url(std::string_view text);
// The address to send requests to for a usable text: the text itself, or for http the text with
// its host written as the parser reads it ("http://127.1/" becomes "http://127.0.0.1/"); none
// when the text is not usable.
std::optional<std::string> mcp_request_url(std::string_view text);
bool valid_mcp_header_name(std::string_view name);

// Shared with the ACP agent configuration, whose lists follow the same rules.
// A JSON text that can be kept: at most 16384 bytes, no NUL byte.
bool is_short_text(const std::string& text);
// 1 to 128 ASCII letters, digits and "_", not starting with a digit.
bool is_env_name(std::string_view name);
// Every variable as {"name", "set"}, in name order; values are never shown.
json write_env_presence(const std::map<std::string, std::optional<std::string>>& vars);

json mcp_server_stored_json(const McpServer& server);
std::optional<json> mcp_server_secrets_json(const McpServer& server);
json mcp_server_listing_json(const McpServer& server);
std::string mcp_server_fingerprint(const McpServer& server);
// Every text masked in what comes from the server or its process, answers and errors alike: the
// secrets of its variables and headers and, for a stdio server, those of the owner's `login`
// environment it starts from (the masking rule's `add_variable_secrets` and `add_header_secrets`),
// each with its encoded forms (`secret_forms`). Settings such as LOG_LEVEL=info or X-Api-Version:
// 2026 are left alone, so an answer that mentions "info" or "2026" comes through untouched.
std::vector<std::string> mcp_secret_values(const McpServer& server, const ChildEnvironment& login);

} // namespace vindo::mcp
