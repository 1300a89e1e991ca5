#include "memory/knowledge.hpp"

namespace vindo::memory {

Result<json> handle_knowledge_call(Hub& hub, std::string_view token, const json&)
{
    TRY(authorize_knowledge_token(hub, token));
    return fail("invalid", "This token allows only knowledge search, read, save, confirm and comment");
}

} // namespace vindo::memory
