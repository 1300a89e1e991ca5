#pragma once
// The six agent tools: spawn_agent starts a sub-agent; send_message, followup_task,
// interrupt_agent, wait_agent and list_agents let the members of a team work together. Each acts
// on the team of the caller's team root and answers an AgentToolReply or a refusal.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/agents/team.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_owners.hpp"

namespace vindo {
class DbConn;
}

namespace vindo::agents {

Result<AgentToolReply> run_spawn_agent(const ToolContext& ctx, const json& args);
Result<AgentToolReply> run_send_message(const ToolContext& ctx, const json& args);
Result<AgentToolReply> run_followup_task(const ToolContext& ctx, const json& args);
Result<AgentToolReply> run_interrupt_agent(const ToolContext& ctx, const json& args);
Result<AgentToolReply> run_list_agents(const ToolContext& ctx, const json& args);

// The fork point of a spawn that inherits the root's history.
Result<std::int64_t> query_last_done_assistant_seq(DbConn& conn, const std::string& chat_id);
Result<std::int64_t> query_fork_seq_before(DbConn& conn, const std::string& chat_id, std::int64_t before_seq);

// The "agents" family of the turn's tools (the engine's wait_agent included) and the team
// section of the instructions.
engine::ToolOwner agent_tool_owner();

} // namespace vindo::agents
