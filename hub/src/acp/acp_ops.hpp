#pragma once
// Client operations on outside ACP agents: "acp.list", "acp.save", "acp.test", "acp.remove",
// "acp.permission".

#include <memory>
#include <string>

#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::acp {

// What `acp.test` shows of an agent's capabilities: "loadSession" and "promptCapabilities"."image"
// when they are booleans.
json agent_capability_summary(const json& agent_capabilities);

// Starts the agent once, initialises it and ends it: {"capabilities", "name", "version"}.
awaitable<Result<json>> acp_test(std::shared_ptr<Hub> hub, std::string id);

// Registers the "acp." operations with the client API.
void register_acp_operations();

} // namespace vindo::acp
