#pragma once
// The /knowledge endpoint that knowledge-mcp processes of outside agents call with a bearer token.

#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

// True when the token names a live knowledge grant.
bool knowledge_token_valid(Hub& hub, std::string_view token);

// Serves one request {"name", "arguments"}; an error with code "unauthorized" becomes HTTP 401.
Result<json> handle_knowledge_call(Hub& hub, std::string_view token, const json& request);

} // namespace vindo
