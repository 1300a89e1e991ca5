// MCP end to end through the built service: servers configured and tested over the API, and a
// scripted model that lists, describes and invokes their tools through the one "mcp" tool.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "sandbox/policy.hpp"
#include "support/fake_provider.hpp"
#include "support/sandbox_probe.hpp"

namespace vindo::test {
namespace {

const std::string kToken = "tok-acceptance-51c2e9";

std::string peers()
{
    return std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers";
}
std::string everything_js()
{
    return peers() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

std::vector<std::string> offered_tool_names(const json& request_body)
{
    std::vector<std::string> names;
    if (request_body.contains("tools"))
        for (const auto& t : request_body["tools"])
            names.push_back(t.value("name", ""));
    return names;
}

class McpEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            auto sandbox = build_sandbox_policy(
                hub.home().str(), { { "HOME", std::getenv("HOME") ? std::getenv("HOME") : "/" } }, {});
            ASSERT_TRUE(sandbox) << sandbox.error().message;
            VINDO_REQUIRE_SANDBOX(*sandbox);
        }
        if (!std::filesystem::exists(everything_js()))
            GTEST_SKIP() << "npm peers are not installed (scripts/setup)";
        ASSERT_TRUE(hub.started());
        const std::string token = hub.sign_in();
        ASSERT_EQ(token.size(), 64u) << hub.diagnostics();
        api = std::make_unique<ApiSession>(hub.port(), token);
        ASSERT_TRUE(api->ok()) << api->handshake();
        ASSERT_TRUE(api->call("subscribe", { { "topics", { "sidebar" } } }).is_object());
        json saved = api->call("connections.save",
            { { "connection",
                  { { "name", "Scripted" }, { "api", "responses" }, { "baseUrl", fake.base_url() },
                      { "model", "test-model" } } },
                { "key", "sk-test" } });
        ASSERT_TRUE(saved.is_object()) << hub.diagnostics();
        connection_id = saved["id"];
        project = std::filesystem::canonical(projects.path()).string();
        json added = api->call("projects.add", { { "path", project } });
        ASSERT_TRUE(added.is_object());
        project_id = added["id"];
    }

    std::string open_chat(const std::string& title)
    {
        json chat = api->call(
            "chat.create", { { "projectId", project_id }, { "connectionId", connection_id }, { "title", title } });
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        api->call("subscribe", { { "topics", { "chat:" + id } } });
        return id;
    }

    bool send_and_wait(const std::string& chat_id, const std::string& text)
    {
        const std::size_t from = api->events().size();
        json sent = api->request("chat.send", { { "chatId", chat_id }, { "text", text } });
        EXPECT_EQ(sent["ok"], true) << sent.dump();
        auto status = [&](const std::string& s) {
            return [&, s](const json& e) {
                return is_event(e, "chat.updated") && e["chat"]["id"] == chat_id && e["chat"]["status"] == s;
            };
        };
        auto working = api->wait_event_index(from, status("running"));
        if (!working)
            return false;
        return api->wait_event_index(*working, status("idle"), std::chrono::seconds(90)).has_value();
    }

    std::vector<json> tool_rows(const std::string& chat_id)
    {
        json page = api->call("chat.page", { { "chatId", chat_id } });
        std::vector<json> rows;
        if (page.is_object())
            for (auto& r : page["rows"])
                if (r["kind"] == "tool")
                    rows.push_back(r);
        return rows;
    }

    static FakeAnswer mcp_call(const std::string& call_id, const json& args)
    {
        return sse_answer(ResponseEvents().function_call(call_id, "mcp", args.dump()).completed());
    }

    FakeProvider fake;
    TempHome projects;
    HubProcess hub;
    std::unique_ptr<ApiSession> api;
    std::string connection_id, project_id, project;
};

TEST_F(McpEndToEnd, AModelListsDescribesAndInvokesTheEverythingServer)
{
    // Without a server the turn offers no mcp tool.
    fake.push(sse_answer(ResponseEvents().text({ "No servers yet." }).completed()));
    const std::string id = open_chat("MCP");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "hello")) << hub.diagnostics();
    ASSERT_EQ(fake.request_count(), 1u);
    auto first = offered_tool_names(fake.requests()[0].json);
    EXPECT_EQ(std::count(first.begin(), first.end(), "mcp"), 0);

    json saved = api->call("mcp.save",
        { { "server",
            { { "name", "everything" }, { "command", "node" }, { "args", { everything_js(), "stdio" } } } } });
    ASSERT_TRUE(saved.is_object()) << api->last_reply_text();
    EXPECT_EQ(saved["name"], "everything");
    EXPECT_FALSE(api->wait_event([](const json& e) { return is_event(e, "mcp.changed"); }).is_null());

    json tested = api->call("mcp.test", { { "name", "everything" } });
    ASSERT_TRUE(tested.is_object()) << api->last_reply_text();
    EXPECT_NE(std::find(tested["tools"].begin(), tested["tools"].end(), "echo"), tested["tools"].end())
        << tested.dump();
    EXPECT_EQ(tested["hidden"], json::array());

    fake.push(mcp_call("c_list", { { "action", "list" }, { "server", "everything" } }));
    fake.push(mcp_call("c_describe",
        { { "action", "describe" }, { "targets", { { { "server", "everything" }, { "tool", "echo" } } } } }));
    fake.push(mcp_call("c_invoke",
        { { "action", "invoke" }, { "server", "everything" }, { "tool", "echo" },
            { "arguments", { { "message", "hello from the turn" } } } }));
    fake.push(sse_answer(ResponseEvents().text({ "Echoed." }).completed()));
    ASSERT_TRUE(send_and_wait(id, "use the echo tool")) << hub.diagnostics();

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 5u);
    auto offered = offered_tool_names(reqs[1].json);
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.back(), "mcp");

    auto rows = tool_rows(id);
    ASSERT_EQ(rows.size(), 3u) << hub.diagnostics();
    for (const auto& r : rows)
        EXPECT_EQ(r["status"], "done") << r.dump();
    json listed = json::parse(rows[0]["body"]["output"].get<std::string>());
    EXPECT_EQ(listed["server"], "everything");
    bool has_echo = false;
    for (const auto& t : listed["tools"]) {
        has_echo = has_echo || t["name"] == "echo";
        EXPECT_FALSE(t.contains("inputSchema"));
    }
    EXPECT_TRUE(has_echo);
    json described = json::parse(rows[1]["body"]["output"].get<std::string>());
    EXPECT_TRUE(described["tools"][0]["schema"].contains("inputSchema")) << described.dump();
    EXPECT_NE(rows[2]["body"]["output"].get<std::string>().find("hello from the turn"), std::string::npos)
        << rows[2].dump();
    EXPECT_EQ(rows[2]["body"]["details"]["isError"], false);

    // The list shows the live connection for the project's folder.
    json overview = api->call("mcp.list");
    ASSERT_TRUE(overview.is_object());
    EXPECT_EQ(overview["servers"][0]["running"], 1);
    EXPECT_EQ(overview["unknown"], json::array());

    json refused = api->request("mcp.acknowledge", { { "workspace", project }, { "confirmed", "true" } });
    EXPECT_EQ(refused["error"]["code"], "confirmation_required") << refused.dump();
    EXPECT_EQ(hub.stop(), 0);
}

TEST_F(McpEndToEnd, AServerEchoingItsTokenShowsBulletsInTheRow)
{
    json saved = api->call("mcp.save",
        { { "server",
            { { "name", "scripted" }, { "command", "node" },
                { "args", { peers() + "/mcp_scripted_server.mjs", "tools" } },
                { "env", { { "SECRET_TOKEN", kToken } } } } } });
    ASSERT_TRUE(saved.is_object()) << api->last_reply_text();
    EXPECT_EQ(saved.dump().find(kToken), std::string::npos);

    fake.push(mcp_call("c_secret",
        { { "action", "invoke" }, { "server", "scripted" }, { "tool", "secret" }, { "arguments", json::object() } }));
    fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
    const std::string id = open_chat("Secret");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "show the token")) << hub.diagnostics();

    auto rows = tool_rows(id);
    ASSERT_EQ(rows.size(), 1u);
    const std::string output = rows[0]["body"]["output"];
    EXPECT_EQ(output.find(kToken), std::string::npos) << output;
    EXPECT_NE(output.find("token is \u2022\u2022\u2022"), std::string::npos) << output;
    // Neither the events nor the next request to the model carried it.
    for (const auto& e : api->events())
        EXPECT_EQ(e.dump().find(kToken), std::string::npos) << e.dump();
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body.find(kToken), std::string::npos);
}

} // namespace
} // namespace vindo::test
