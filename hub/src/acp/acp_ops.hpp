#pragma once
// Client operations on outside ACP agents: "acp.list", "acp.save", "acp.test", "acp.remove",
// "acp.permission".

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

Result<json> handle_acp_request(Hub& hub, const std::string& op, const json& request);

} // namespace vindo
