// Knowledge grants against real hubs: the server entry a grant yields, the token checks, revocation
// by the handle, the issuing hub instance, the agent name rules, and the endpoint address check.

#include <gtest/gtest.h>

#include "acp/redact.hpp"
#include "memory/knowledge_grants.hpp"
#include "sandbox/policy.hpp"
#include "support/test_hub.hpp"
#include "util/util.hpp"

namespace vindo::memory {
namespace {

using test::TestHub;

// The grant tests make a hub and a chat, ask for a grant, and look at it from two sides: the
// server entry handed to the agent, and the hub's answer to the token inside it. The token is read
// from the first env pair of that entry, so a test must first assert that the grant succeeded. A
// grant lasts no longer than its handle, so the access object, or a handle moved out of it, must
// stay in scope while the token is expected to work. The endpoint cases need no hub: they run a
// table of URLs through the address check.
std::string token_of(const KnowledgeAccess& access)
{
    return access.server["env"][0]["value"].get<std::string>();
}

// Digits stay as they are, so the result differs from the input only in its letters.
std::string upper(std::string s)
{
    // std::toupper is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast to unsigned char first.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(KnowledgeGrants, EntryTokenAndRevocation)
{
    TestHub t;
    std::string chat = t.make_chat();
    // The two slashes at the end are deliberate: the args below expect a single "/knowledge" after
    // the port, so trailing slashes of the base must go before the path is added.
    auto access = grant_knowledge_access(t.shared(), chat, "Coder", "http://127.0.0.1:47100//");
    ASSERT_TRUE(access) << access.error().message;
    const json& server = access->server;
    EXPECT_EQ(server["name"], "vindo-knowledge");
    EXPECT_EQ(server["command"], *hub_program_exe());
    EXPECT_EQ(server["args"], json::array({ "knowledge-mcp", "--endpoint", "http://127.0.0.1:47100/knowledge" }));
    // The token travels in the environment, while the args carry nothing but the endpoint.
    ASSERT_EQ(server["env"].size(), 1u);
    EXPECT_EQ(server["env"][0]["name"], "VINDO_KNOWLEDGE_TOKEN");
    std::string token = token_of(*access);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The handle carries the SHA-256 of the token, not the token. This digest is also the key by
    // which set_grant_redactor finds a grant.
    EXPECT_EQ(access->handle.digest(), sha256_hex(token));

    auto grant = authorize_knowledge_token(t.hub(), token);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->chat_id, chat);
    EXPECT_EQ(grant->agent_name, "Coder");

    // Puts the same string through both entry points, so the yes-or-no check and the full one have
    // to agree. An unexpected success comes back as "accepted" and fails the comparison.
    auto refusal = [&](std::string_view presented) {
        auto r = authorize_knowledge_token(t.hub(), presented);
        EXPECT_FALSE(knowledge_token_valid(t.hub(), presented));
        return r ? std::string("accepted") : r.error().code + ": " + r.error().message;
    };
    // Another letter case hashes to another digest.
    EXPECT_EQ(refusal(upper(token)), "unauthorized: Invalid or revoked knowledge token");
    // Here the form is wrong: 63 characters, then 65, then 64 with a letter that is not hex, then
    // none. These get the shorter message; a well-formed token that matches no grant gets "Invalid
    // or revoked".
    EXPECT_EQ(refusal(token.substr(1)), "unauthorized: Invalid knowledge token");
    EXPECT_EQ(refusal(token + "0"), "unauthorized: Invalid knowledge token");
    EXPECT_EQ(refusal(token.substr(1) + "g"), "unauthorized: Invalid knowledge token");
    EXPECT_EQ(refusal(""), "unauthorized: Invalid knowledge token");

    // A second hub does not honour the first one's token.
    TestHub other;
    // The token is well formed and its grant is still live, so the refusal can only come from
    // which hub is asked.
    EXPECT_FALSE(knowledge_token_valid(other.hub(), token));

    // A copy taken for a call outlives the drop; the next call is refused.
    drop_knowledge_grant(access->handle);
    EXPECT_FALSE(access->handle);
    EXPECT_EQ(grant->chat_id, chat);
    EXPECT_EQ(refusal(token), "unauthorized: Invalid or revoked knowledge token");
    drop_knowledge_grant(access->handle); // already gone: nothing happens
}

TEST(KnowledgeGrants, HandleEndsGrantWhenDestroyedOrReplaced)
{
    TestHub t;
    std::string chat = t.make_chat();
    std::string first, second;
    {
        auto a = grant_knowledge_access(t.shared(), chat, "A", "http://127.0.0.1:5000");
        auto b = grant_knowledge_access(t.shared(), chat, "B", "http://127.0.0.1:5000");
        ASSERT_TRUE(a && b);
        first = token_of(*a);
        second = token_of(*b);
        // The move must leave the source empty. Otherwise two handles would own one grant, and the
        // first to be destroyed would end it for the other.
        KnowledgeGrantHandle held = std::move(a->handle);
        EXPECT_FALSE(a->handle);
        EXPECT_TRUE(knowledge_token_valid(t.hub(), first));
        // Both a and b are still in scope here, so it is the assignment that ends the first grant,
        // not a destructor.
        held = std::move(b->handle); // the replaced grant ends
        EXPECT_FALSE(knowledge_token_valid(t.hub(), first));
        EXPECT_TRUE(knowledge_token_valid(t.hub(), second));
    }
    // The block's end destroyed held, the last owner of the second grant; b's own handle had been
    // emptied by the move.
    EXPECT_FALSE(knowledge_token_valid(t.hub(), second));
}

TEST(KnowledgeGrants, GrantOfAHubThatIsGoneIsRefused)
{
    // Held by pointer so that the hub can be destroyed in mid-test. The access object outlives it,
    // so its handle is destroyed when the issuing hub is already gone and has to cope with that.
    auto t = std::make_unique<TestHub>();
    std::string chat = t->make_chat();
    auto access = grant_knowledge_access(t->shared(), chat, "Coder", "http://127.0.0.1:47100");
    ASSERT_TRUE(access);
    std::string token = token_of(*access);
    t.reset();
    // Made after the first hub was freed, so it may reuse the same memory. A grant tied to a bare
    // address could then pass for one of this hub's.
    TestHub next;
    EXPECT_FALSE(knowledge_token_valid(next.hub(), token));
}

TEST(KnowledgeGrants, RedactorRedactsTheAgentName)
{
    TestHub t;
    std::string chat = t.make_chat();
    auto access = grant_knowledge_access(t.shared(), chat, "agent sk-live-42", "http://127.0.0.1:47100");
    ASSERT_TRUE(access);
    // The list is attached after the grant was made, yet the name comes back redacted below:
    // "agent sk-live-42" turns into "agent [redacted]".
    set_grant_redactor(access->handle.digest(), acp::make_secret_list({ "sk-live-42" }));
    auto grant = authorize_knowledge_token(t.hub(), token_of(*access));
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->agent_name, "agent [redacted]");
    ASSERT_TRUE(grant->redactor);
    EXPECT_EQ(*grant->redactor, std::vector<std::string> { "sk-live-42" });
    set_grant_redactor(std::string(64, '0'), acp::make_secret_list({ "x" })); // no such grant: nothing happens
}

TEST(KnowledgeGrants, RefusedGrants)
{
    TestHub t;
    std::string chat = t.make_chat();
    // A grant that succeeds here ends when the lambda returns, because its handle is destroyed
    // with r.
    auto error = [&](const std::string& chat_id, const std::string& name, const std::string& base) {
        auto r = grant_knowledge_access(t.shared(), chat_id, name, base);
        return r ? std::string("granted") : r.error().code + ": " + r.error().message;
    };
    const std::string short_name = "An ACP agent needs a short name";
    EXPECT_EQ(error(chat, std::string(80, 'a'), "http://127.0.0.1:1"), "granted");
    // 80 characters of two bytes each are still 80 characters.
    EXPECT_EQ(error(
                  chat,
                  std::string(40, 'a') +
                      [] {
                          std::string s;
                          // Forty one-byte letters and forty two-byte ones make 80 characters in
                          // 120 bytes, so a limit counted in bytes would refuse this name.
                          for (int i = 0; i < 40; ++i)
                              s += "\xC3\xA9";
                          return s;
                      }(),
                  "http://127.0.0.1:1"),
        "granted");
    EXPECT_EQ(error(chat, std::string(81, 'a'), "http://127.0.0.1:1"), "invalid: " + short_name);
    EXPECT_EQ(error(chat, "   ", "http://127.0.0.1:1"), "invalid: " + short_name);
    EXPECT_EQ(error(chat, "", "http://127.0.0.1:1"), "invalid: " + short_name);
    // The literal is split because a hex escape takes in as many hex digits as follow: "\x01der"
    // would read "de" as part of the escape.
    EXPECT_EQ(error(chat,
                  "Co\x01"
                  "der",
                  "http://127.0.0.1:1"),
        "invalid: " + short_name);
    // The bytes C2 85 are U+0085, a control character outside ASCII, so a check for bytes below
    // 0x20 would miss it.
    EXPECT_EQ(error(chat,
                  "Co\xC2\x85"
                  "der",
                  "http://127.0.0.1:1"),
        "invalid: " + short_name);
    EXPECT_EQ(error("0000000000000000000ff", "Coder", "http://127.0.0.1:1"), "not_found: That chat no longer exists");
    EXPECT_EQ(error(chat, "Coder", "http://localhost:1"), "invalid: Knowledge uses a 127.0.0.1 service endpoint");
    EXPECT_EQ(error(chat, "Coder", "no address"), "invalid: Invalid knowledge endpoint");
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct EndpointCase {
    const char* name;
    const char* url;
    const char* result; // the serialized endpoint, or the error message
};

class KnowledgeEndpoint : public ::testing::TestWithParam<EndpointCase> { };

TEST_P(KnowledgeEndpoint, Check)
{
    auto r = check_knowledge_endpoint(GetParam().url);
    // One comparison covers both outcomes: a URL accepted by mistake yields its address, which
    // never equals an error message.
    EXPECT_EQ(r ? *r : r.error().message, GetParam().result);
    if (!r) {
        EXPECT_EQ(r.error().code, "invalid");
    }
}

// For URLs that parse but are not the exact address wanted; kUnparsed is for text that does not
// parse as a URL at all.
constexpr const char* kLocal = "Knowledge uses a 127.0.0.1 service endpoint";
constexpr const char* kUnparsed = "Invalid knowledge endpoint";

INSTANTIATE_TEST_SUITE_P(Cases, KnowledgeEndpoint,
    ::testing::Values(EndpointCase { "Plain", "http://127.0.0.1:47100/knowledge", "http://127.0.0.1:47100/knowledge" },
        EndpointCase { "Localhost", "http://localhost:47100/knowledge", kLocal },
        EndpointCase { "Https", "https://127.0.0.1:47100/knowledge", kLocal },
        EndpointCase { "NoPort", "http://127.0.0.1/knowledge", kLocal },
        EndpointCase { "DefaultPort", "http://127.0.0.1:80/knowledge", kLocal },
        EndpointCase { "EmptyPort", "http://127.0.0.1:/knowledge", kLocal },
        EndpointCase { "TrailingSlash", "http://127.0.0.1:47100/knowledge/", kLocal },
        EndpointCase { "Query", "http://127.0.0.1:47100/knowledge?x=1", kLocal },
        EndpointCase { "EmptyQuery", "http://127.0.0.1:47100/knowledge?", kLocal },
        EndpointCase { "Fragment", "http://127.0.0.1:47100/knowledge#top", kLocal },
        EndpointCase { "User", "http://me@127.0.0.1:47100/knowledge", kLocal },
        EndpointCase { "Password", "http://:pw@127.0.0.1:47100/knowledge", kLocal },
        EndpointCase { "OtherPath", "http://127.0.0.1:47100/Knowledge", kLocal },
        EndpointCase { "OtherAddress", "http://127.0.0.2:47100/knowledge", kLocal },
        EndpointCase { "Ipv6", "http://[::1]:47100/knowledge", kLocal },
        // What the URL rules make of these is the same address.
        EndpointCase { "UpperScheme", "HTTP://127.0.0.1:47100/knowledge", "http://127.0.0.1:47100/knowledge" },
        EndpointCase { "ShortIpv4", "http://127.1:047100/knowledge", "http://127.0.0.1:47100/knowledge" },
        EndpointCase { "HexIpv4", "http://0x7f.0.0.1:9/knowledge", "http://127.0.0.1:9/knowledge" },
        EndpointCase { "DotSegments", "http://127.0.0.1:9/a/../knowledge", "http://127.0.0.1:9/knowledge" },
        EndpointCase { "Backslashes", "http:\\\\127.0.0.1:9\\knowledge", "http://127.0.0.1:9/knowledge" },
        EndpointCase { "Spaces", "  http://127.0.0.1:9/knowledge\n", "http://127.0.0.1:9/knowledge" },
        EndpointCase { "NoScheme", "127.0.0.1:9/knowledge", kUnparsed },
        EndpointCase { "PortTooLarge", "http://127.0.0.1:65536/knowledge", kUnparsed },
        EndpointCase { "PortNotNumber", "http://127.0.0.1:9a/knowledge", kUnparsed },
        EndpointCase { "BadIpv4", "http://127.0.0.256:9/knowledge", kUnparsed },
        EndpointCase { "SlashesOnly", "http:///knowledge", kLocal },
        EndpointCase { "NoHost", "http://:9/knowledge", kUnparsed }, EndpointCase { "Empty", "", kUnparsed }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vindo::memory
