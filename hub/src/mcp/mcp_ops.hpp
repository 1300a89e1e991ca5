#pragma once
// Client operations on MCP servers: "mcp.list", "mcp.save", "mcp.test", "mcp.remove",
// "mcp.acknowledge".

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

Result<json> handle_mcp_request(Hub& hub, const std::string& op, const json& request);

// Registers the "mcp." operations with the client API.
void register_mcp_operations();

} // namespace vindo
