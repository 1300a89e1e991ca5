#include "acp/knowledge_access.hpp"

#include "sandbox/policy.hpp"
#include "store/chats.hpp"
#include "util/util.hpp"

namespace vindo::acp {

// Until the memory's grant table is part of the hub, a session gets a token that the knowledge
// endpoint refuses: the agent still starts its knowledge server and works without the memory.
struct KnowledgeGrant {
    std::string digest;
};

Result<KnowledgeAccess> grant_session_knowledge(
    Hub& hub, const std::string& chat_id, const std::string& label, const std::string& base_url)
{
    TRY(get_chat(hub, chat_id));
    (void)label;
    TRY_ASSIGN(auto exe, work_tool_exe());
    std::string endpoint = base_url;
    while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.pop_back();
    endpoint += "/knowledge";
    KnowledgeAccess access;
    access.token = random_hex(32);
    access.server_entry = json { { "args", json::array({ "knowledge-mcp", "--endpoint", endpoint }) }, { "command", exe },
        { "env", json::array({ json { { "name", "VINDO_KNOWLEDGE_TOKEN" }, { "value", access.token } } }) },
        { "name", "vindo-knowledge" } };
    access.grant = std::make_shared<KnowledgeGrant>(KnowledgeGrant { sha256_hex(access.token) });
    return access;
}

void attach_grant_secrets(KnowledgeGrant& grant, const SecretList& secrets)
{
    (void)grant;
    (void)secrets;
}

} // namespace vindo::acp
