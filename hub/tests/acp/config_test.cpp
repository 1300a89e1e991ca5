// Agent settings: validation of what the interface sends, the stored and listed forms, the vault
// values and the secret values of an agent.
#include <gtest/gtest.h>

#include "acp/config.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::acp;

namespace {

// Saves agents as the interface would and checks what is refused, what is stored and what comes
// back. One agent lives in two places: the "acp.agents" setting holds the list with just the names
// of its environment variables, and the vault holds their values under "acp:" and the id; loading
// joins the two. The tests start from this smallest body and change one field at a time with the
// two helpers below. Each test makes its own hub, so no saved agent carries over.
json base_agent()
{
    return json { { "id", "a1" }, { "name", "Agent" }, { "command", "agent-bin" } };
}

// Takes the body by value and returns the changed copy, so calls can be nested and the caller's
// object stays as it was.
json with(json body, const std::string& key, json value)
{
    body[key] = std::move(value);
    return body;
}

json without(json body, const std::string& key)
{
    body.erase(key);
    return body;
}

// One body that must be refused, with the exact message expected for it. The name becomes part of
// the test's name.
struct Bad {
    const char* name;
    json body;
    const char* message;
};

std::vector<Bad> bad_cases()
{
    // One entry over the limit of 64; the names are valid, so the count alone is at fault.
    json env65 = json::object();
    for (int i = 0; i < 65; ++i)
        env65["V" + std::to_string(i)] = "x";
    // Most bodies break a single rule. The unknown field comes without an id, name or command, and
    // its message shows that field names are checked before missing fields. The limits are passed
    // by one: 129 characters for an id, 257 arguments, 16385 characters in an argument. The wide
    // space U+3000 counts as blank, and the string with a zero byte needs its length of 3 given,
    // or it would end after the first letter.
    return {
        { "NotObject", json::array(), "Expected an agent object" },
        { "NullBody", nullptr, "Expected an agent object" },
        { "UnknownFirst", json { { "zzz", 1 } }, "Unknown agent field" },
        { "IdNotText", with(base_agent(), "id", 5), "Agent fields must be short strings" },
        { "IdTooLong", with(base_agent(), "id", std::string(129, 'a')), "Agent ids use 1–128 letters, digits, _ or -" },
        { "IdDot", with(base_agent(), "id", "a.b"), "Agent ids use 1–128 letters, digits, _ or -" },
        { "IdSpace", with(base_agent(), "id", "a b"), "Agent ids use 1–128 letters, digits, _ or -" },
        { "NameBlank", with(base_agent(), "name", "   "), "An agent needs a name and a command" },
        { "NoCommand", without(base_agent(), "command"), "Agent fields must be short strings" },
        { "CommandBlank", with(base_agent(), "command", "\u3000"), "An agent needs a name and a command" },
        { "ArgsNull", with(base_agent(), "args", nullptr), "Arguments must be a list of up to 256 strings" },
        { "Args257", with(base_agent(), "args", std::vector<std::string>(257, "a")),
            "Arguments must be a list of up to 256 strings" },
        { "ArgLong", with(base_agent(), "args", { std::string(16385, 'a') }), "Agent fields must be short strings" },
        { "ArgNul", with(base_agent(), "args", { std::string("a\0b", 3) }), "Agent fields must be short strings" },
        { "EnvNull", with(base_agent(), "env", nullptr), "Environment must map up to 64 names to values" },
        { "Env65", with(base_agent(), "env", env65), "Environment must map up to 64 names to values" },
        { "EnvEmptyName", with(base_agent(), "env", { { "", "x" } }), "Invalid environment name" },
        { "EnvDigit", with(base_agent(), "env", { { "1X", "x" } }), "Invalid environment name" },
        { "EnvDash", with(base_agent(), "env", { { "A-B", "x" } }), "Invalid environment name" },
        { "EnvNumber", with(base_agent(), "env", { { "A", 1 } }), "Agent fields must be short strings" },
        { "SandboxText", with(base_agent(), "sandbox", "on"), "Run in Vindo's sandbox must be on or off" },
        { "SandboxNull", with(base_agent(), "sandbox", nullptr), "Run in Vindo's sandbox must be on or off" },
    };
}

class BadAgent : public ::testing::TestWithParam<Bad> { };

TEST_P(BadAgent, IsRefusedAndNothingIsWritten)
{
    vindo::test::TestHub th;
    auto r = save_acp_agent(th.hub(), GetParam().body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError { "invalid", GetParam().message }));
    // The star opens the read itself; what must be empty is the value inside, so the setting was
    // not created at all.
    EXPECT_FALSE(*get_setting(th.hub(), "acp.agents"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadAgent, ::testing::ValuesIn(bad_cases()), [](const auto& info) { return info.param.name; });

// Follows one agent through its four forms: the stored list, the vault entry, the form for the
// interface and the fingerprint. Values may appear in the vault and the fingerprint, but not in
// the other two.
TEST(AcpConfig, SavedFormsKeepValuesOutOfTheList)
{
    vindo::test::TestHub th;
    auto body = base_agent();
    body["name"] = "  Agent  ";
    body["args"] = { "", "--x" };
    // Three kinds of value: a normal one, an empty one, which still counts as set, and null, which
    // keeps the name without a value.
    body["env"] = { { "API_KEY", "k" }, { "EMPTY", "" }, { "_X1", nullptr } };
    auto saved = save_acp_agent(th.hub(), body);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->name, "Agent");
    EXPECT_TRUE(saved->sandbox);
    auto stored = get_setting(th.hub(), "acp.agents");
    EXPECT_EQ(dump_json(**stored),
        R"([{"args":["","--x"],"command":"agent-bin","env":["API_KEY","EMPTY","_X1"],"id":"a1","name":"Agent","sandbox":true}])");
    // The null entry is left out of the vault, and the list above still has its name; this is how
    // a later load knows the variable exists but is not set.
    EXPECT_EQ(get_vault_value(th.hub().vault, "acp:a1"), std::string(R"({"API_KEY":"k","EMPTY":""})"));
    EXPECT_EQ(dump_json(acp_agent_json(*saved)),
        R"({"args":["","--x"],"command":"agent-bin","env":[{"name":"API_KEY","set":true},{"name":"EMPTY","set":true},{"name":"_X1","set":false}],"id":"a1","name":"Agent","sandbox":true})");
    // The fingerprint does contain the values, so a changed value changes it even when the list
    // stays the same.
    EXPECT_EQ(acp_agent_fingerprint(*saved),
        R"([{"args":["","--x"],"command":"agent-bin","env":["API_KEY","EMPTY","_X1"],"id":"a1","name":"Agent","sandbox":true},{"API_KEY":"k","EMPTY":"","_X1":null}])");

    // Null keeps a stored value, a missing name drops it, a missing sandbox keeps the flag.
    body = base_agent();
    body["env"] = { { "API_KEY", nullptr }, { "NEW", "v" } };
    // This save has no environment, so it drops the stored API_KEY, and it turns the sandbox off.
    // The next save sends null for API_KEY and finds nothing to keep, and says nothing of the
    // sandbox, which stays off.
    ASSERT_TRUE(save_acp_agent(th.hub(), with(base_agent(), "sandbox", false)));
    auto edited = save_acp_agent(th.hub(), body);
    ASSERT_TRUE(edited);
    EXPECT_FALSE(edited->sandbox);
    EXPECT_EQ(edited->env.size(), 2u);
    EXPECT_EQ(edited->env.at("NEW"), std::optional<std::string>("v"));
    EXPECT_EQ(edited->env.at("API_KEY"), std::nullopt); // the previous save dropped it
    auto loaded = find_acp_agent(th.hub(), "a1");
    ASSERT_TRUE(loaded);
    // The loaded agent is put together from the list and the vault, so equal fingerprints show
    // that both parts were written and joined correctly.
    EXPECT_EQ(acp_agent_fingerprint(*loaded), acp_agent_fingerprint(*edited));
}

TEST(AcpConfig, NewIdsEditsMoveToTheEndAndRemoval)
{
    vindo::test::TestHub th;
    auto fresh = save_acp_agent(th.hub(), without(base_agent(), "id"));
    ASSERT_TRUE(fresh);
    // A body without an id is given a new one, 21 characters long.
    EXPECT_EQ(fresh->id.size(), 21u);
    ASSERT_TRUE(save_acp_agent(th.hub(), with(base_agent(), "id", "b")));
    ASSERT_TRUE(save_acp_agent(th.hub(), with(base_agent(), "id", "c")));
    // Saving an existing agent removes its old entry and appends the new one: the order new, b, c
    // becomes b, c, new, and the count stays at three.
    ASSERT_TRUE(save_acp_agent(th.hub(), with(base_agent(), "id", fresh->id)));
    auto list = load_acp_agents(th.hub());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, "b");
    EXPECT_EQ((*list)[2].id, fresh->id);

    // An id that breaks the rules for ids and a well-formed one that is not in the list give
    // different errors.
    EXPECT_EQ(remove_acp_agent(th.hub(), "x.y").error().message, "Invalid agent id");
    EXPECT_EQ(
        remove_acp_agent(th.hub(), "nope").error(), (ApiError { "not_found", "That ACP agent is not configured" }));
    ASSERT_TRUE(remove_acp_agent(th.hub(), "b"));
    EXPECT_FALSE(get_vault_value(th.hub().vault, "acp:b"));
    EXPECT_EQ(find_acp_agent(th.hub(), "b").error().message, "That ACP agent is not configured");
}

TEST(AcpConfig, ListLimits)
{
    vindo::test::TestHub th;
    // The ids run from a0 to a31, which fills the list; a32 would be the 33rd agent.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(save_acp_agent(th.hub(), with(base_agent(), "id", "a" + std::to_string(i))));
    EXPECT_EQ(
        save_acp_agent(th.hub(), with(base_agent(), "id", "a32")).error().message, "Keep up to 32 agents in 256 KiB");

    vindo::test::TestHub big;
    auto huge = base_agent();
    // 15 arguments of 16000 characters make 240000 bytes, under the 262144 of 256 KiB, and each is
    // within the limit for one argument. A second such agent brings the list to about 480000, so
    // the size refuses it long before the count does.
    huge["args"] = std::vector<std::string>(15, std::string(16000, 'a'));
    ASSERT_TRUE(save_acp_agent(big.hub(), with(huge, "id", "h1")));
    EXPECT_EQ(save_acp_agent(big.hub(), with(huge, "id", "h2")).error().message, "Keep up to 32 agents in 256 KiB");
}

TEST(AcpConfig, StoredListProblems)
{
    vindo::test::TestHub th;
    ASSERT_TRUE(put_setting(th.hub(), "acp.agents", json::object()));
    EXPECT_EQ(load_acp_agents(th.hub()).error(), (ApiError { "internal", "Invalid ACP settings" }));
    ASSERT_TRUE(put_setting(th.hub(), "acp.agents",
        json::array({ { { "id", "a" }, { "name", "n" }, { "command", "c" }, { "sandbox", 1 } } })));
    EXPECT_EQ(load_acp_agents(th.hub()).error().message, "Run in Vindo's sandbox must be on or off");
    // A save reads the stored list first, so a list that cannot be read stops it with the same
    // error and is not overwritten.
    EXPECT_EQ(save_acp_agent(th.hub(), base_agent()).error().message, "Run in Vindo's sandbox must be on or off");
    // Some damage is tolerated: the number and the repeated name are dropped, which leaves one A;
    // a vault entry that is not JSON leaves that name without a value; a missing sandbox flag
    // reads as on.
    ASSERT_TRUE(put_setting(th.hub(), "acp.agents",
        json::array({ { { "id", "a" }, { "name", "n" }, { "command", "c" }, { "env", { "A", 3, "A" } } } })));
    ASSERT_TRUE(set_vault_value(th.hub().vault, "acp:a", "not json"));
    auto list = load_acp_agents(th.hub());
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)[0].sandbox);
    ASSERT_EQ((*list)[0].env.size(), 1u);
    EXPECT_FALSE((*list)[0].env.at("A"));
}

// The rule MCP servers share: credential words as whole words of the name, a credential-named
// value from 4 bytes, any other from 16 characters; of the base environment only credential-named
// values the agent does not set itself.
TEST(AcpConfig, SecretValues)
{
    EXPECT_TRUE(is_sensitive_env_name("github_token"));
    EXPECT_TRUE(is_sensitive_env_name("DB_PASS"));
    // The first three contain a credential word inside a longer word, which must not count.
    for (const char* plain : { "AUTHOR", "PASSPORT", "MONKEY", "HOME", "PATH" })
        EXPECT_FALSE(is_sensitive_env_name(plain)) << plain;

    AcpAgent a;
    // MY_KEY is too short at one byte, and API_KEY just long enough at four. For ordinary names
    // the line runs between 15 and 16 characters. The accented value takes more than 16 bytes but
    // has fewer than 16 characters, so it is left out.
    a.env = { { "MY_KEY", "k" }, { "API_KEY", "k3yz" }, { "EDITOR", "vim" }, { "LONGISH", "ééééééééééééééé" },
        { "LONGEST", "0123456789abcdef" }, { "LONGER", "0123456789abcde" }, { "GH_TOKEN", std::nullopt },
        { "EMPTY_KEY", "" } };
    // GH_TOKEN has no value in the agent, so the base value counts. MY_KEY is set by the agent, so
    // the base value is ignored although it is long enough. OTHER_TOKEN is one byte short.
    ChildEnvironment base { { "GH_TOKEN", "abcd" }, { "OTHER_TOKEN", "abc" }, { "HOME", "/home/someone" },
        { "MY_KEY", "base" } };
    auto values = sensitive_env_values(a, base);
    // The order is checked too: the longest value comes first, and of the two with four bytes the
    // agent's own precedes the one from the base.
    EXPECT_EQ(values, (std::vector<std::string> { "0123456789abcdef", "k3yz", "abcd" }));
}

} // namespace
