#pragma once
// The agent team of a main chat: `/root` and its sub-agents `/root/<task_name>`, one level deep.
// What every agent tool and the turn share: agent paths and how a typed name finds a member, the
// status word of a member, the six agent tool definitions, the team section of the instructions
// and the form every agent tool answers in.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool_def.hpp"
#include "engine/tools/tools.hpp"
#include "store/chats.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
struct Engine;
}

namespace vindo::agents {

// What an agent tool answers when it succeeds; a refusal is an ApiError instead.
struct AgentToolReply {
    std::string text;
    json details; // an object, or null
};

// The most sub-agents of one team that may work at once.
inline constexpr std::size_t kMaxWorkingAgents = 16;

// "/root/<task_name>" for a chat with a parent and a task name, else "/root".
std::string agent_path_of(const Chat& chat);
// The team root of a calling chat: its parent when it has one, else itself.
std::string team_root_of(const Chat& chat);
// The member of R's team named by `target` ("root", "/root", "tests", "/root/tests").
Result<Chat> resolve_agent(Hub& hub, const std::string& team_root_id, std::string_view target);
// "running", "interrupted", "stopped_by_user", "paused", "errored" or "idle".
std::string agent_status_word(Engine& engine, const Chat& chat);
// The working sub-agents of a team, in creation order.
Result<std::vector<Chat>> list_working_agents(Hub& hub, Engine& engine, const std::string& team_root_id);

json bounded_text_schema(unsigned max);
// spawn_agent, send_message, followup_task, wait_agent, interrupt_agent, list_agents.
std::vector<engine::ToolDef> agent_tool_definitions();
// The names of agent_tool_definitions(), in its order, without building the definitions.
const std::vector<std::string_view>& agent_tool_names();
bool is_agent_tool(std::string_view name);
// The team section of a turn's instructions; never fails.
std::string team_instructions(Hub& hub, const Chat& chat);

// The refusal every tool with required arguments gives for arguments off the contract.
ApiError contract_error();
// A required text argument: present, a string, not blank after trimming.
const std::string* required_text_arg(const json& args, std::string_view name);

// The tool row's form of an answer: the reply, or the refusal with {"code"} and the error flag.
engine::Outcome reply_outcome(const Result<AgentToolReply>& reply);

} // namespace vindo::agents
