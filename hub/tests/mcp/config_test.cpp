/*
 * Checks the MCP server configuration from input to storage. The first tests feed JSON bodies and
 * addresses to the parser and the URL rule, where the exact error text and the order of the checks
 * matter. The later ones save, rename and delete servers in a TestHub, following secret values
 * into the vault and out through listings and masking. The save test is one sequence: each step
 * relies on the servers left by the steps before it.
 */
#include <gtest/gtest.h>

#include "mcp/config.hpp"
#include "store/vault.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::mcp;

namespace {

// Flattens a result to "ok" or "code: message", so one string comparison covers success, code and
// text.
std::string error_of(const Result<McpServer>& r)
{
    return r ? std::string("ok") : r.error().code + ": " + r.error().message;
}

} // namespace

TEST(McpConfig, ValidationOrderAndMessages)
{
    struct Case {
        json body;
        std::string expected;
    };
    // Shared by the missing name, the leading dot and the name of 129 characters, one over the
    // limit.
    const std::string name_msg
        = "mcp_config: A server name uses up to 128 letters, digits, . _ : or -, and does not start with a dot";
    // Unknown fields are reported before anything else: the body with zz, a bad name and aa fails
    // on aa, though zz was written first. With neither transport nor address the server is taken
    // as stdio and needs a command, but a disabled one passes without it. Timeouts of 0, 2.5 and
    // "30" share one message, since only a whole number in range is accepted.
    std::vector<Case> cases {
        { json::array(), "mcp_config: Expected a server object" },
        { json { { "x", 1 } }, "mcp_config: Unsupported MCP configuration field x" },
        { json { { "zz", 1 }, { "name", ".bad" }, { "aa", 2 } }, "mcp_config: Unsupported MCP configuration field aa" },
        { json::object(), name_msg },
        { json { { "name", ".hidden" } }, name_msg },
        { json { { "name", std::string(129, 'a') } }, name_msg },
        { json { { "name", "a" } }, "mcp_config: A stdio MCP server needs a command and no address" },
        { json { { "name", "a" }, { "command", "x" }, { "timeoutSeconds", 0 } },
            "mcp_config: The timeout must be 1–300 seconds" },
        { json { { "name", "a" }, { "command", "x" }, { "timeoutSeconds", 2.5 } },
            "mcp_config: The timeout must be 1–300 seconds" },
        { json { { "name", "a" }, { "command", "x" }, { "timeoutSeconds", "30" } },
            "mcp_config: The timeout must be 1–300 seconds" },
        { json { { "name", "a" }, { "command", 5 } }, "mcp_config: command must be a short string" },
        { json { { "name", "a" }, { "command", "x" }, { "args", { 1 } } },
            "mcp_config: args must be a list of up to 256 short strings" },
        { json { { "name", "a" }, { "command", "x" }, { "env", { { "1X", "v" } } } },
            "mcp_config: Invalid environment variable 1X" },
        { json { { "name", "a" }, { "url", "https://x.example/mcp" }, { "headers", { { "Host", "v" } } } },
            "mcp_config: Invalid header Host" },
        { json { { "name", "a" }, { "url", "https://x.example/mcp" }, { "headers", { { "X-A", "a\tb" } } } },
            "mcp_config: Invalid header X-A" },
        { json { { "name", "a" }, { "url", "https://x.example/mcp" }, { "headers", { { "X_A", "v" } } } },
            "mcp_config: Invalid header X_A" },
        { json { { "name", "a" }, { "transport", "ws" }, { "command", "x" } },
            "mcp_config: MCP servers use stdio or HTTP" },
        { json { { "name", "a" }, { "enabled", false } }, "ok" },
        { json { { "name", " a " }, { "url", "http://localhost:8080/mcp" } }, "ok" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(parse_mcp_server(c.body, nullptr)), c.expected) << c.body.dump();
    auto s = parse_mcp_server(json { { "name", " a " }, { "url", "http://localhost:8080/mcp" } }, nullptr);
    ASSERT_TRUE(s);
    // The surrounding spaces are trimmed before the name is checked and kept.
    EXPECT_EQ(s->name, "a");
    // No transport was given; the address alone selects http.
    EXPECT_EQ(s->transport, "http");
}

TEST(McpConfig, AddressRule)
{
    // Plain http is accepted only for the local machine, in whatever letter case; other hosts need
    // https.
    for (const char* ok : { "http://localhost:3000/mcp", "http://127.0.0.1/x", "http://LOCALHOST/", "http://[::1]:9/m",
             "https://example.com/mcp" })
        EXPECT_TRUE(usable_mcp_url(ok)) << ok;
    for (const char* bad : { "http://example.com/mcp", "https://u:p@example.com/", "https://example.com/?",
             "https://example.com/#", "https://example.com/a b", "ftp://example.com/", "/relative", "",
             "http://127.0.0.2/mcp", "http://127.1.1.1.1/mcp", "http://0x80.0.0.1/mcp", "http://127.0.0.1.example/",
             "http://127.0.0.1.evil.example:80/mcp", "http://localhost.example/", "http://127.0.0.1:x/" })
        EXPECT_FALSE(usable_mcp_url(bad)) << bad;
    // The loopback address in the other forms a URL may give it is read as 127.0.0.1, and the
    // requests go there.
    struct Form {
        // In 127.1 the last number fills the remaining bytes; 0x7f and 0177 are 127 in hexadecimal
        // and octal; 2130706433 is 127 * 16777216 + 1; %6C is the letter l.
        const char* url;
        // Port and path are kept and the scheme is lowered, while an https host keeps its
        // capitals.
        const char* request_url;
    } forms[] = {
        { "http://127.1:3000/mcp", "http://127.0.0.1:3000/mcp" },
        { "http://0x7f.0.0.1:3000/mcp", "http://127.0.0.1:3000/mcp" },
        { "http://0177.0.0.1/mcp", "http://127.0.0.1/mcp" },
        { "http://2130706433/mcp", "http://127.0.0.1/mcp" },
        { "http://127.0.0.1./mcp", "http://127.0.0.1/mcp" },
        { "http://%6Cocalhost:9/", "http://localhost:9/" },
        { "HTTP://[::1]:9/m", "http://[::1]:9/m" },
        { "http://localhost:3000/mcp", "http://localhost:3000/mcp" },
        { "https://Example.com/mcp", "https://Example.com/mcp" },
    };
    for (const auto& f : forms) {
        EXPECT_TRUE(usable_mcp_url(f.url)) << f.url;
        // Checked beside the rule so that the two agree: an accepted address must also yield the
        // one that requests use.
        EXPECT_EQ(mcp_request_url(f.url), std::optional<std::string>(f.request_url)) << f.url;
    }
}

TEST(McpConfig, SaveRenameSecretsAndLimits)
{
    test::TestHub th;
    auto& hub = th.hub();
    json body { { "name", "one" }, { "command", "srv" },
        { "env", { { "TOKEN", "abcd" }, { "SHORT", "abc" }, { "UNSET", nullptr } } } };
    ASSERT_TRUE(store_mcp_server(hub, body, std::nullopt));
    // No earlier name is passed, so this is a second creation and not an update, and the taken
    // name is refused.
    auto dup = store_mcp_server(hub, body, std::nullopt);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "An MCP server named one already exists");

    auto loaded = find_mcp_server(hub, "one");
    ASSERT_TRUE(loaded);
    // SHORT is left out because three characters are too few to count as a secret to mask, and
    // UNSET has no value. TOKEN, with four, is just long enough.
    EXPECT_EQ(mcp_secret_values(*loaded, {}), std::vector<std::string> { "abcd" });
    auto listing = mcp_server_listing_json(*loaded);
    EXPECT_EQ(listing["timeoutSeconds"], 60);
    // The entry holds a name and a flag, with no value in it. UNSET was saved as null with nothing
    // earlier to keep, so it is not set.
    EXPECT_EQ(listing["env"][2], (json { { "name", "UNSET" }, { "set", false } }));
    // Four characters become three bullets, so the mask doesn't follow the secret's length. The
    // shorter "abc" stays readable.
    EXPECT_EQ(mask_secret_values("x abcd y abc", mcp_secret_values(*loaded, {})), "x \u2022\u2022\u2022 y abc");

    // Rename keeping TOKEN through null; SHORT left out loses its value.
    json renamed { { "name", "two" }, { "command", "srv" }, { "env", { { "TOKEN", nullptr } } } };
    ASSERT_TRUE(store_mcp_server(hub, renamed, std::string("one")));
    // Vault entries are keyed by "mcp:" and the server name, so a rename must also clear the old
    // key.
    EXPECT_FALSE(get_vault_value(hub.vault, "mcp:one"));
    auto two = find_mcp_server(hub, "two");
    ASSERT_TRUE(two);
    // The null was resolved against the values saved under the old name, which therefore have to
    // be read before that entry goes.
    EXPECT_EQ(two->env.at("TOKEN"), std::optional<std::string>("abcd"));
    EXPECT_EQ(find_mcp_server(hub, "one").error().message, "No MCP server is named one");

    // "two" is already stored, so 31 more servers bring the list to exactly 32.
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(
            store_mcp_server(hub, json { { "name", "s" + std::to_string(i) }, { "command", "x" } }, std::nullopt));
    // The name is new, so only the count can be the reason for the refusal.
    auto over = store_mcp_server(hub, json { { "name", "s99" }, { "command", "x" } }, std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "MCP configuration must contain up to 32 servers and fit within 256 KiB");

    ASSERT_TRUE(delete_mcp_server(hub, "two"));
    // Deleting a server takes its vault entry along, leaving no secrets under the name.
    EXPECT_FALSE(get_vault_value(hub.vault, "mcp:two"));
    EXPECT_EQ(delete_mcp_server(hub, "two").error().message, "No MCP server is named two");
}

TEST(McpConfig, SizeLimit)
{
    test::TestHub th;
    std::vector<McpServer> list(2);
    list[0].name = "a";
    // 16 strings of 16384 characters make 262144 bytes, exactly 256 KiB, so the names and JSON
    // punctuation push the total over.
    list[0].args = std::vector<std::string>(16, std::string(16384, 'x'));
    list[1].name = "b";
    // With two servers the count is well within bounds, which leaves size as the cause. The
    // structs are written directly, without going through parse_mcp_server first.
    auto r = write_mcp_servers(th.hub(), list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "MCP configuration must contain up to 32 servers and fit within 256 KiB");
}
