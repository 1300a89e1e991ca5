#pragma once
// Client operations on MCP servers: "mcp.list", "mcp.save", "mcp.test", "mcp.remove",
// "mcp.acknowledge".

namespace vindo {

// Registers the "mcp." operations with the client API.
void register_mcp_operations();

} // namespace vindo
