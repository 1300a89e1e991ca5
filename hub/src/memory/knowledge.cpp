#include "memory/knowledge.hpp"

namespace vindo {

// Knowledge grants are handed out by the ACP client; until an agent has been granted one, no token
// is live and every call is refused.
bool knowledge_token_valid(Hub&, std::string_view)
{
    return false;
}

Result<json> handle_knowledge_call(Hub&, std::string_view, const json&)
{
    return fail("unauthorized", "Invalid or revoked knowledge token");
}

} // namespace vindo
