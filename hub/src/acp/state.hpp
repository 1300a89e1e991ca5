#pragma once
// The hub's ACP tables: prepared sessions, running agents, capability records, chat locks, the
// registry of agent processes and the registrations of agent starts, with the rules for what a
// settings change, a chat deletion and the shutdown clean up.
//
// Lock order: `config_lock` before `turn_m`; under `turn_m` the locks of the other tables may be
// taken one at a time, each released before the next. `config_lock` is asynchronous.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acp/client.hpp"
#include "acp/config.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
struct Chat;
}

namespace vindo::acp {

// A chat's prepared session between two of its turns. Whoever holds it owns the connection;
// dropping it kills the agent.
struct AcpSession {
    AcpAgent agent;
    std::string session_id;
    std::string working_folder;
    AcpConnectionPtr connection;
    SecretList secrets;
    bool answered_after_stop = false;
};

// An agent process started for a chat outside a turn, kept for the chat's next turn.
struct RunningAgent {
    AcpAgent agent;
    std::string working_folder;
    AcpConnectionPtr connection;
};

// An agent start that runs outside a chat run, so a settings change, a deletion or the shutdown can
// cut it short. Compared by identity.
struct TurnRegistration {
    std::string agent_id;
    StopSignalPtr stop;
};

struct CapabilityRecord {
    std::string agent_id;
    std::string fingerprint;
    std::string working_folder;
    bool image = false;
};

// One permission request of an agent that waits for the user's answer.
struct PermissionRequest {
    std::string chat_id;
    // Per option in the agent's order: the id shown to the user, and the agent's own id.
    std::vector<std::pair<std::string, std::string>> option_ids;
    json rpc_id;
    AgentInputPtr input;
    std::int64_t row_seq = 0;
};

struct AcpState {
    std::mutex sessions_m;
    std::map<std::string, std::shared_ptr<AcpSession>> sessions;
    std::mutex working_m;
    std::set<std::string, std::less<>> working_chats;
    std::mutex agents_m;
    std::map<std::string, std::shared_ptr<RunningAgent>> agents;
    std::mutex capabilities_m;
    std::map<std::string, CapabilityRecord> capabilities;
    std::mutex chat_locks_m;
    std::map<std::string, std::shared_ptr<Permits>> chat_locks;
    std::shared_ptr<AgentRegistry> connections = std::make_shared<AgentRegistry>();
    // Guards no data: `acp.save` and `acp.remove` hold it, so two changes never interleave.
    Permits config_lock { 1 };

    // Under turn_m, which is held across reads of the chat and of the agents' entries (a reader,
    // the vault): taken on the blocking pool only.
    WaitMutex turn_m;
    std::set<std::string> deleted_chats;
    std::map<std::string, std::shared_ptr<TurnRegistration>> turns;
    bool stopping = false;

    // Requests that wait for the user's answer, by request id. Its lock is taken with no other lock
    // of the state held.
    std::mutex permissions_m;
    std::map<std::string, PermissionRequest> permissions;
};

std::shared_ptr<AcpState> new_acp_state();

// "permission" while a permission request of the chat waits for the user, else none.
std::optional<std::string> acp_permission_status(AcpState& state, std::string_view chat_id);

// The chat's asynchronous lock, made unlocked on first use.
std::shared_ptr<Permits> acp_chat_lock(AcpState& state, const std::string& chat_id);
// The canonical working folder: the project's folder, else HOME of the child environment, else
// the hub's home.
Result<std::string> acp_working_folder(Hub& hub, const Chat& chat);
// With `turn_m` held by the caller: whether an agent start made for `chat` may still be used.
Result<void> confirm_chat_unchanged(Hub& hub, const Chat& chat);
// After a turn: keeps the session for the chat's next turn, or drops it (ending the agent).
awaitable<void> keep_acp_session(
    std::shared_ptr<Hub> hub, std::string chat_id, std::shared_ptr<AcpSession> session, Result<void> result);
// With `config_lock` and `turn_m` held by the caller.
void remember_agent_capabilities(AcpState& state, const Chat& chat, const AcpAgent& agent,
    const std::string& working_folder, const json& initialize);
// With `config_lock` held by the caller: cuts short the agent's starts and ends its processes.
void retire_agent(AcpState& state, const std::string& agent_id);
void forget_acp_chat(AcpState& state, const std::string& chat_id);
void close_acp_turn_waits(AcpState& state);
// Ends every agent process; returns when all are ended. Called once at shutdown.
void stop_all_agents(AcpState& state);
void unregister_acp_turn(
    AcpState& state, const std::string& chat_id, const std::shared_ptr<TurnRegistration>& registration);

// Permission kinds an agent may not be allowed in a chat whose mode is "read": they change files.
bool mode_forbids_tool_kind(std::string_view chat_mode, std::string_view tool_kind);
// The answer the hub gives on the chat's behalf when its mode forbids the tool: the agent's first
// reject option (once before always), or "cancelled" when it offered none. None when the user
// must be asked.
std::optional<json> answer_for_mode(std::string_view chat_mode, std::string_view tool_kind, const json& options);

} // namespace vindo::acp
