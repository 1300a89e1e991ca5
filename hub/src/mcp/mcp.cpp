#include "mcp/mcp.hpp"

namespace vindo {

std::shared_ptr<McpManager> new_mcp_manager()
{
    return std::make_shared<McpManager>();
}

} // namespace vindo
