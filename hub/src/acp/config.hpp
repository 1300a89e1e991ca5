#pragma once
// The user's ACP agents: one list in the settings row "acp.agents", the values of their
// environment variables kept apart in the vault under "acp:<id>". Nothing is cached: every call
// reads the row and the vault again.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/child_env.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::acp {

inline constexpr std::size_t kMaxAgents = 32;
inline constexpr std::size_t kMaxAgentBytes = 262144;

struct AcpAgent {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    // Sorted by name; an absent value is a name listed as not set, which passes nothing.
    std::map<std::string, std::optional<std::string>> env;
    bool sandbox = true;
};

// Texts that must never leave an agent unmasked: sorted by length in bytes, longest first, none
// empty. Shared read-only by a connection and its redactors.
using SecretList = std::shared_ptr<const std::vector<std::string>>;

Result<std::vector<AcpAgent>> load_acp_agents(Hub& hub);
// ("not_found", "That ACP agent is not configured") when no agent has this id.
Result<AcpAgent> find_acp_agent(Hub& hub, const std::string& id);
// Validates the interface's agent object, stores it (moved to the end of the list) and returns it.
// The caller holds the ACP state's configuration lock.
Result<AcpAgent> save_acp_agent(Hub& hub, const json& body);
// The id is checked first, without the lock (`check_agent_id_for_removal`); the rest runs under it.
Result<void> check_agent_id_for_removal(const std::string& id);
Result<void> remove_acp_agent(Hub& hub, const std::string& id);
Result<void> save_acp_agents(Hub& hub, const std::vector<AcpAgent>& list);

json acp_agent_stored_json(const AcpAgent& agent);
json acp_agent_vault_json(const AcpAgent& agent);
// The listing form: the stored form with each variable as {"name", "set"}.
json acp_agent_json(const AcpAgent& agent);
// Changes whenever any field or any value changes; its length is what the list's size limit adds.
std::string acp_agent_fingerprint(const AcpAgent& agent);

// Empty texts dropped; longest first by bytes, keeping the order among equal lengths; a text
// equal to the one just before it dropped.
std::vector<std::string> sort_secret_values(std::vector<std::string> values);

// Whether the name marks a credential: the masking rule MCP servers share (`mcp::credential_name`).
bool is_sensitive_env_name(std::string_view name);
// Every text to redact of what the agent process can see, by the masking rule MCP servers share:
// the secrets of the agent's own variables, and those of the environment it starts from that it
// does not set itself, each with its encoded forms; sorted as `sort_secret_values` sorts.
std::vector<std::string> sensitive_env_values(const AcpAgent& agent, const ChildEnvironment& base);

} // namespace vindo::acp
