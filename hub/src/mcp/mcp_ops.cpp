#include "mcp/mcp_ops.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_mcp_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("The MCP client"));
}

} // namespace vindo
