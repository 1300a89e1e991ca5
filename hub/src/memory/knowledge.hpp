#pragma once
// The /knowledge endpoint that knowledge-mcp processes of outside agents call with a bearer token:
// one call {"name", "arguments"} runs as the grant's agent in the grant's chat.

#include <string_view>

#include "memory/knowledge_grants.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

// Serves one request {"name", "arguments"}; an error with code "unauthorized" becomes HTTP 401.
Result<json> handle_knowledge_call(Hub& hub, std::string_view token, const json& request);

} // namespace vindo::memory
