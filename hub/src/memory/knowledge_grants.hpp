#pragma once
// Knowledge grants: the per-session bearer tokens that let an outside ACP agent reach the shared
// memory through the hub's /knowledge endpoint. The hub keeps only each token's SHA-256 digest, in
// one process-wide map; a grant lives in memory only and ends when its handle is dropped.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "acp/redact.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

inline constexpr std::string_view kKnowledgeServerName = "vindo-knowledge";
inline constexpr std::string_view kKnowledgeTokenVariable = "VINDO_KNOWLEDGE_TOKEN";

struct KnowledgeGrant {
    std::string chat_id;
    // The agent's display name; its redacted form once the session's redactor is attached.
    std::string agent_name;
    // The hub instance that issued the grant: the grant counts only while it lives and only when
    // presented to it.
    std::weak_ptr<Hub> hub;
    // The secrets of the agent's session (empty until set_grant_redactor); shared, never copied.
    acp::SecretList redactor;
};

// The owner's side of one grant. Move-only: whoever holds it owns the grant, and the grant ends
// when the handle is dropped (explicitly or by destruction), so a lost handle cannot leave a live
// token behind.
class KnowledgeGrantHandle {
public:
    KnowledgeGrantHandle() = default;
    explicit KnowledgeGrantHandle(std::string digest)
        : digest_(std::move(digest))
    {
    }
    KnowledgeGrantHandle(KnowledgeGrantHandle&& other) noexcept
        : digest_(std::exchange(other.digest_, {}))
    {
    }
    KnowledgeGrantHandle& operator=(KnowledgeGrantHandle&& other) noexcept;
    KnowledgeGrantHandle(const KnowledgeGrantHandle&) = delete;
    KnowledgeGrantHandle& operator=(const KnowledgeGrantHandle&) = delete;
    ~KnowledgeGrantHandle();

    // The token's digest (64 lowercase hex digits); empty once dropped.
    const std::string& digest() const { return digest_; }
    explicit operator bool() const { return !digest_.empty(); }

private:
    friend void drop_knowledge_grant(KnowledgeGrantHandle& handle);
    std::string digest_;
};

struct KnowledgeAccess {
    // The stdio MCP server entry for the agent's session request: {"name", "command", "args",
    // "env": [{"name": "VINDO_KNOWLEDGE_TOKEN", "value": token}]}.
    json server;
    KnowledgeGrantHandle handle;
};

// Issues a grant for the chat and returns the MCP server entry with the grant's handle. Fails when
// the chat is gone, the agent name is not a short name, the base URL gives no 127.0.0.1 endpoint
// or the hub's executable cannot be found.
Result<KnowledgeAccess> grant_knowledge_access(const std::shared_ptr<Hub>& hub, const std::string& chat_id,
    const std::string& agent_name, std::string_view base_url);

// Attaches the session's secrets to the grant with this digest and redacts its agent name with
// them. Nothing happens when the grant is gone.
void set_grant_redactor(const std::string& digest, acp::SecretList redactor);

// Ends the grant at once (the next call with its token is refused) and empties the handle.
// Nothing happens when the grant is already gone.
void drop_knowledge_grant(KnowledgeGrantHandle& handle);

// A copy of the grant the token names, or ("unauthorized", ...).
Result<KnowledgeGrant> authorize_knowledge_token(Hub& hub, std::string_view token);
bool knowledge_token_valid(Hub& hub, std::string_view token);

// The base URL without its trailing slashes, followed by "/knowledge".
std::string knowledge_endpoint_url(std::string_view base_url);

// Checks the endpoint by the URL standard's parsing rules and gives its serialized form
// ("http://127.0.0.1:<port>/knowledge"): scheme http, host 127.0.0.1, an explicit port other than
// 80, path /knowledge, no user, password, query or fragment.
Result<std::string> check_knowledge_endpoint(std::string_view url);

} // namespace vindo::memory
