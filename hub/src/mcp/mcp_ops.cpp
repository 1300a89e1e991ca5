#include "mcp/mcp_ops.hpp"

#include "api/operation_table.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_mcp_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("The MCP client"));
}

void register_mcp_operations()
{
    for (const char* name : { "mcp.list", "mcp.save", "mcp.test", "mcp.remove", "mcp.acknowledge" })
        server::register_operation(name, server::inline_operation(handle_mcp_request));
}

} // namespace vindo
