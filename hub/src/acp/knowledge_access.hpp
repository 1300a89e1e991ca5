#pragma once
// An agent session's access to the shared memory: the grant that the knowledge endpoint honours,
// held by the agent's process record, and the MCP server entry through which the agent reaches it.

#include <memory>
#include <string>

#include "acp/config.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::acp {

// Ends the token when dropped.
struct KnowledgeGrant;

struct KnowledgeAccess {
    json server_entry; // the "vindo-knowledge" stdio MCP server entry, token in its "env"
    std::string token;
    std::shared_ptr<KnowledgeGrant> grant;
};

// A grant for the chat under the agent's label, reached through the hub's base URL.
Result<KnowledgeAccess> grant_session_knowledge(
    const std::shared_ptr<Hub>& hub, const std::string& chat_id, const std::string& label, const std::string& base_url);
// Gives the grant the session's secrets, so that its label and what it stores are kept clean of
// them. Nothing happens once the grant has ended.
void attach_grant_secrets(KnowledgeGrant& grant, const SecretList& secrets);

} // namespace vindo::acp
