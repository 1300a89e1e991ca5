/*
 * Obtains a knowledge grant for a chat and repackages it for an agent session: the MCP server
 * entry, the token read out of that entry, and a shared owner of the grant's handle.
 */
#include "acp/knowledge_access.hpp"

#include "memory/knowledge_grants.hpp"

namespace vindo::acp {

struct KnowledgeGrant {
    memory::KnowledgeGrantHandle handle;
};

Result<KnowledgeAccess> grant_session_knowledge(
    const std::shared_ptr<Hub>& hub, const std::string& chat_id, const std::string& label, const std::string& base_url)
{
    TRY_ASSIGN(auto granted, memory::grant_knowledge_access(hub, chat_id, label, base_url));
    const json& server = granted.server;
    // The token is taken from the first "env" entry, so the shape is checked step by step down to
    // its text value; any other shape fails.
    const json* env = server.is_object() && server.contains("env") ? &server["env"] : nullptr;
    if (!env || !env->is_array() || env->empty() || !(*env)[0].is_object() || !(*env)[0].contains("value")
        || !(*env)[0]["value"].is_string())
        return fail("internal", "The knowledge grant gave no token");
    KnowledgeAccess access;
    access.token = (*env)[0]["value"].get<std::string>();
    access.server_entry = server;
    access.grant = std::make_shared<KnowledgeGrant>(KnowledgeGrant { std::move(granted.handle) });
    return access;
}

void attach_grant_secrets(KnowledgeGrant& grant, const SecretList& secrets)
{
    if (grant.handle)
        memory::set_grant_redactor(grant.handle.digest(), secrets);
}

} // namespace vindo::acp
