#include "memory/knowledge_grants.hpp"

#include <mutex>
#include <unordered_map>

#include "memory/rules.hpp"
#include "sandbox/policy.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::memory {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kAgentNameLimit = 80;

// The process-wide grant map. The lock is held only for single map operations, never across a
// database call or any other wait.
struct GrantMap {
    std::mutex m;
    std::unordered_map<std::string, KnowledgeGrant> grants; // by token digest
};

GrantMap& grant_map()
{
    static GrantMap map;
    return map;
}

bool is_hex_token(std::string_view token)
{
    if (token.size() != 2 * kTokenBytes)
        return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

void remove_grant(const std::string& digest)
{
    if (digest.empty())
        return;
    KnowledgeGrant removed;
    {
        auto& map = grant_map();
        std::lock_guard lock(map.m);
        auto it = map.grants.find(digest);
        if (it == map.grants.end())
            return;
        removed = std::move(it->second);
        map.grants.erase(it);
    }
    // The grant's shared parts are released here, outside the lock.
}

} // namespace

KnowledgeGrantHandle& KnowledgeGrantHandle::operator=(KnowledgeGrantHandle&& other) noexcept
{
    if (this != &other) {
        remove_grant(digest_);
        digest_ = std::exchange(other.digest_, {});
    }
    return *this;
}

KnowledgeGrantHandle::~KnowledgeGrantHandle()
{
    remove_grant(digest_);
}

std::string knowledge_endpoint_url(std::string_view base_url)
{
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    return std::string(base_url) + "/knowledge";
}

Result<KnowledgeAccess> grant_knowledge_access(const std::shared_ptr<Hub>& hub, const std::string& chat_id,
    const std::string& agent_name, std::string_view base_url)
{
    if (!hub)
        return fail("internal", "No hub to grant knowledge access");
    TRY(get_chat(*hub, chat_id));
    if (is_blank(agent_name) || char_count(agent_name) > kAgentNameLimit || has_control_character(agent_name))
        return fail("invalid", "An ACP agent needs a short name");
    TRY_ASSIGN(std::string endpoint, check_knowledge_endpoint(knowledge_endpoint_url(base_url)));
    std::string token = to_hex(random_bytes(kTokenBytes));
    std::string digest = sha256_hex(token);
    TRY_ASSIGN(std::string exe, hub_program_exe());
    // The agent runs the command as given; a path that is not text cannot be handed over intact.
    if (!is_utf8(exe))
        return fail("internal", "The path of Vindo Hub's executable is not UTF-8 text");
    {
        auto& map = grant_map();
        std::lock_guard lock(map.m);
        map.grants[digest] = KnowledgeGrant { chat_id, agent_name, hub, nullptr };
    }
    json server = json::object();
    server["name"] = kKnowledgeServerName;
    server["command"] = exe;
    server["args"] = json::array({ "knowledge-mcp", "--endpoint", endpoint });
    server["env"] = json::array({ json { { "name", kKnowledgeTokenVariable }, { "value", token } } });
    return KnowledgeAccess { std::move(server), KnowledgeGrantHandle(std::move(digest)) };
}

void set_grant_redactor(const std::string& digest, acp::SecretList redactor)
{
    auto& map = grant_map();
    std::lock_guard lock(map.m);
    auto it = map.grants.find(digest);
    if (it == map.grants.end())
        return;
    if (redactor)
        it->second.agent_name = acp::redact_text(redactor, it->second.agent_name);
    it->second.redactor = std::move(redactor);
}

void drop_knowledge_grant(KnowledgeGrantHandle& handle)
{
    remove_grant(std::exchange(handle.digest_, {}));
}

Result<KnowledgeGrant> authorize_knowledge_token(Hub& hub, std::string_view token)
{
    if (!is_hex_token(token))
        return fail("unauthorized", "Invalid knowledge token");
    // Hashed as presented: the same digits in another letter case are another token.
    std::string digest = sha256_hex(token);
    KnowledgeGrant copy;
    {
        auto& map = grant_map();
        std::lock_guard lock(map.m);
        auto it = map.grants.find(digest);
        if (it != map.grants.end())
            copy = it->second;
    }
    // Locking the weak reference proves the issuing hub still exists; comparing the address is
    // then safe, as a live hub's address cannot have been reused.
    auto issuer = copy.hub.lock();
    if (!issuer || issuer.get() != &hub)
        return fail("unauthorized", "Invalid or revoked knowledge token");
    return copy;
}

bool knowledge_token_valid(Hub& hub, std::string_view token)
{
    return authorize_knowledge_token(hub, token).has_value();
}

} // namespace vindo::memory
