#pragma once
// How the agent team joins the hub: its tool family, the task board's, the hooks of a run's life
// and the "agents.list" operation.

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
struct Engine;
}

namespace vindo::agents {

// "agents.list" {"chatId"}: the sub-agents of the chat's family, each as its chat with
// "agentName" and "agentStatus" (without "running" and "waiting").
Result<json> list_family_agents(Hub& hub, const json& request);

void register_agent_operations();
// The agents and tasks tool families and the run hooks (board lifecycle, final reports, activity).
void register_agent_team(Engine& engine);

} // namespace vindo::agents
