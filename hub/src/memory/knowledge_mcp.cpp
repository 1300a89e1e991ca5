#include "memory/knowledge_mcp.hpp"

namespace vindo {

Result<void> run_knowledge_mcp(const std::string&)
{
    return fail("unavailable", "The knowledge server is not available in this version of Vindo Hub");
}

} // namespace vindo
