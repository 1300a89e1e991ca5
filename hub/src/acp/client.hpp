#pragma once
// One outside agent as a child process speaking JSON-RPC 2.0 over its standard input and output,
// one JSON text per line: starting it (under the sandbox when its flag says so), "initialize",
// reading and checking what it sends, writing to it, waiting for answers, and ending it with its
// whole process group.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "acp/config.hpp"
#include "acp/rpc_lines.hpp"
#include "process/process.hpp"
#include "sandbox/policy.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::acp {

inline constexpr std::size_t kInboundCapacity = 64;
inline constexpr auto kWriteLimit = std::chrono::seconds(2);
inline constexpr auto kAnswerLimit = std::chrono::seconds(30);
inline constexpr auto kExitPoll = std::chrono::milliseconds(50);

// The token an agent holds for the knowledge server while a session of it is open. The knowledge
// server's side makes and revokes grants; this client only holds one and drops it, which ends it.
struct KnowledgeGrant;

// One started agent process. The connection holds it strongly, its tasks weakly. Lock order: the
// process lock first; the group lock and the grant lock are never held together.
struct AgentProcess {
    // Held across the reaping of a killed agent, which may wait up to 2 s.
    WaitMutex process_m;
    Child child;
    std::mutex group_m;
    std::optional<pid_t> process_group; // none once the group has been killed
    std::mutex grant_m;
    std::shared_ptr<KnowledgeGrant> grant;

    ~AgentProcess();
};
using AgentProcessPtr = std::shared_ptr<AgentProcess>;

// Every agent process that was started, for the shutdown to end; never keeps one alive.
struct AgentRegistry {
    std::mutex m;
    std::vector<std::pair<std::string, std::weak_ptr<AgentProcess>>> list;
};

// The agent's standard input behind its writer lock; shared by whoever must write to the agent.
struct AgentInput;
using AgentInputPtr = std::shared_ptr<AgentInput>;

// Either a message the agent sent or the error that ended the reading.
using InboundQueue = Channel<Result<json>>;

struct AcpConnection {
    json initialize_result;
    AgentProcessPtr process;
    AgentInputPtr input;
    std::shared_ptr<InboundQueue> inbound;
    TaskHandle reader;
    TaskHandle watcher;
    SecretList secrets;
    std::uint64_t next_request_id = 0;

    // Aborts both tasks and ends the agent.
    ~AcpConnection();
};
using AcpConnectionPtr = std::shared_ptr<AcpConnection>;

// The command that starts the agent, not yet started: the base environment with the agent's set
// variables over it, wrapped by the sandbox when the agent's flag is on.
Result<ChildCommand> agent_command(
    const AcpAgent& agent, const ChildEnvironment& base, const std::string& working_folder, const Sandbox& sandbox);

awaitable<Result<AcpConnectionPtr>> start_agent_process(AcpAgent agent, ChildEnvironment base,
    std::string working_folder, StopSignalPtr stop, std::shared_ptr<AgentRegistry> registry, Sandbox sandbox);

void register_agent_connection(AgentRegistry& registry, const AgentProcessPtr& process, const std::string& agent_id);

awaitable<Result<void>> send_to_agent(AgentInputPtr input, json message);
awaitable<Result<std::uint64_t>> send_agent_request(AcpConnectionPtr connection, std::string method, json params);
awaitable<Result<json>> request_agent(AcpConnectionPtr connection, std::string method, json params, StopSignalPtr stop);
awaitable<Result<json>> read_agent_message(AcpConnectionPtr connection);
// What one inbound entry gives: none (the queue ended) is "The ACP agent exited", an error entry
// its error, anything but a JSON-RPC 2.0 object a protocol error.
Result<json> check_agent_message(std::optional<Result<json>> entry);

awaitable<Result<void>> refuse_agent_request(AcpConnectionPtr connection, json message);

// Idempotent; safe on any thread: the grant is released, the group killed once and the child
// reaped.
void kill_agent(AgentProcess& process);
void release_agent_grant(AgentProcess& process);
Result<void> install_knowledge_grant(AcpConnection& connection, std::shared_ptr<KnowledgeGrant> grant);
bool agent_holds_knowledge_grant(AcpConnection& connection);
// Reaps an ended child (after its group is killed); false once it has ended.
bool agent_process_alive(AgentProcess& process);

} // namespace vindo::acp
