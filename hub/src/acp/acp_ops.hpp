#pragma once
// Client operations on outside ACP agents: "acp.list", "acp.save", "acp.test", "acp.remove",
// "acp.permission".

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

Result<json> handle_acp_request(Hub& hub, const std::string& op, const json& request);

// Registers the "acp." operations with the client API.
void register_acp_operations();

} // namespace vindo
