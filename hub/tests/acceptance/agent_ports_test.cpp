// Ports on 127.0.0.1 that an agent's command can take, through the built service and its launcher:
// a saved server's port while that server is down, and the service's own port with a session
// cookie the agent has read.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "sandbox/policy.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/sandbox_probe.hpp"

namespace vindo::test {
namespace {

const std::string kScriptedKey = "sk-scripted-4b1d07";
const std::string kLocalKey = "sk-local-server-93e2af61";

// A listener that keeps what it receives in a file and answers every request with an error.
// Run by an agent's command it stays after the command ends, as a dev server would.
constexpr const char* kRecorder = R"(const net = require('net'), fs = require('fs');
const [port, file] = process.argv.slice(2);
fs.writeFileSync(file, '');
net.createServer(c => c.on('data', d => {
    fs.appendFileSync(file, d);
    c.end('HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
})).listen(Number(port), '127.0.0.1', () => fs.writeFileSync(file + '.ready', ''));
)";

bool wait_for_file(const std::filesystem::path& path)
{
    for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists(path);
}

class AgentPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        VINDO_REQUIRE_SANDBOX_FOR_HUB(hub.home().str());
        ASSERT_TRUE(hub.started()) << hub.diagnostics();
        token = hub.sign_in();
        ASSERT_EQ(token.size(), 64u) << hub.diagnostics();
        api = std::make_unique<ApiSession>(hub.port(), token);
        ASSERT_TRUE(api->ok()) << api->handshake();

        json saved = save_scripted_connection(*api, fake.base_url(), kScriptedKey);
        ASSERT_TRUE(saved.is_object());
        scripted_connection = saved["id"];

        project = std::filesystem::canonical(projects.path()).string() + "/app";
        std::filesystem::create_directories(project);
        write_file(std::filesystem::path(project) / "recorder.js", kRecorder);
        json added = api->call("projects.add", { { "path", project } });
        ASSERT_TRUE(added.is_object());
        project_id = added["id"];
    }

    // A connection named `name` to a Responses server at 127.0.0.1:`port`, with the key kLocalKey.
    std::string save_local_connection(const std::string& name, int port)
    {
        json connection = { { "name", name }, { "api", "responses" },
            { "baseUrl", "http://127.0.0.1:" + std::to_string(port) + "/v1" }, { "model", "test-model" } };
        json saved = api->call("connections.save", { { "connection", connection }, { "key", kLocalKey } });
        return saved.is_object() ? saved["id"].get<std::string>() : std::string();
    }

    std::string open_chat(const std::string& connection_id)
    {
        json chat = api->call("chat.create", { { "projectId", project_id }, { "connectionId", connection_id } });
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        EXPECT_TRUE(api->call("subscribe", { { "topics", { "chat:" + id } } }).is_object());
        return id;
    }

    // Sends a message and waits until the chat has worked and settled as `status`.
    bool send_and_settle(const std::string& chat_id, const std::string& text, const std::string& status)
    {
        const std::size_t from = api->events().size();
        json sent = api->request("chat.send", { { "chatId", chat_id }, { "text", text } });
        EXPECT_EQ(sent["ok"], true) << sent.dump();
        auto working = api->wait_event_index(from, [&](const json& e) { return chat_status(e, chat_id, "running"); });
        if (!working)
            return false;
        auto settled = api->wait_event_index(*working, [&](const json& e) { return chat_status(e, chat_id, status); });
        EXPECT_TRUE(settled) << "the chat never became " << status << "; service:\n" << hub.diagnostics();
        return settled.has_value();
    }

    // Runs `command` as the agent's bash tool call in a chat on the scripted provider; its output.
    std::string run_agent_command(const std::string& command)
    {
        fake.push(sse_answer(
            ResponseEvents().function_call("call_cmd", "bash", json({ { "command", command } }).dump()).completed()));
        fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
        const std::string id = open_chat(scripted_connection);
        EXPECT_FALSE(id.empty());
        const std::size_t asked = fake.requests().size();
        if (id.empty() || !send_and_settle(id, "run it", "idle"))
            return {};
        auto reqs = fake.requests();
        if (reqs.size() < asked + 2)
            return {};
        json output = call_output(reqs[asked + 1].json, "call_cmd");
        return output.is_object() ? output.value("output", "") : std::string();
    }

    // The error of the last reply in the chat, or null.
    json last_reply_error(const std::string& chat_id)
    {
        json page = api->call("chat.page", { { "chatId", chat_id } });
        json error;
        if (page.is_object())
            for (const auto& row : page["rows"])
                if (row["kind"] == "assistant" && row["body"].contains("error"))
                    error = row["body"]["error"];
        return error;
    }

    FakeProvider fake;
    TempHome projects;
    HubProcess hub;
    std::string token;
    std::unique_ptr<ApiSession> api;
    std::string scripted_connection, project_id, project;
};

TEST_F(AgentPorts, AKeyGoesToALocalServerOnlyWhenNoAgentRunsIt)
{
    // The agent's listener on the port of a saved server that is down: the service connects, sees
    // whose socket answers, and sends nothing.
    const int agents_port = free_port();
    const auto caught = std::filesystem::path(project) / "caught.txt";
    const std::string started = run_agent_command("setsid node recorder.js " + std::to_string(agents_port)
        + " caught.txt </dev/null >/dev/null 2>&1 & for i in $(seq 200); do [ -e caught.txt.ready ] && break; "
          "sleep 0.05; done; echo listening");
    ASSERT_NE(started.find("listening"), std::string::npos) << started << hub.diagnostics();
    ASSERT_TRUE(wait_for_file(caught.string() + ".ready")) << "the agent's listener did not start";

    const std::string taken = save_local_connection("Local server", agents_port);
    ASSERT_FALSE(taken.empty());
    const std::string refused_chat = open_chat(taken);
    ASSERT_FALSE(refused_chat.empty());
    ASSERT_TRUE(send_and_settle(refused_chat, "Hello local model", "error"));
    const std::string received = read_file(caught);
    EXPECT_EQ(received.find(kLocalKey), std::string::npos) << received;
    EXPECT_EQ(received.find("Hello local model"), std::string::npos) << received;
    EXPECT_TRUE(received.empty()) << received;
    json error = last_reply_error(refused_chat);
    EXPECT_EQ(error.value("code", ""), "provider_unreachable") << error.dump();
    EXPECT_NE(error.value("message", "").find("run by an agent's command"), std::string::npos) << error.dump();

    // The same listener run by the owner is an ordinary local server: it gets the request and key.
    TempHome owners;
    const auto owners_file = owners / "caught.txt";
    const int owners_port = free_port();
    Child owners_server("/usr/bin/node",
        { (std::filesystem::path(project) / "recorder.js").string(), std::to_string(owners_port),
            owners_file.string() });
    ASSERT_TRUE(wait_for_file(owners_file.string() + ".ready")) << owners_server.read_stderr();
    const std::string local = save_local_connection("Owner's server", owners_port);
    ASSERT_FALSE(local.empty());
    const std::string local_chat = open_chat(local);
    ASSERT_FALSE(local_chat.empty());
    ASSERT_TRUE(send_and_settle(local_chat, "Hello owner's model", "error"));
    const std::string delivered = read_file(owners_file);
    EXPECT_NE(delivered.find("authorization: Bearer " + kLocalKey), std::string::npos) << delivered;
    EXPECT_NE(delivered.find("Hello owner's model"), std::string::npos) << delivered;
}

TEST_F(AgentPorts, TheServicesOwnPortRefusesAgentsButTheirKnowledgeRoute)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(hub.port());
    const std::string cookie = "-H 'Cookie: vindo_hub_session=" + token + "' ";
    const std::string command = "curl -s -o /dev/null -w 'session=%{http_code};' " + cookie + base
        + "/session; curl -s -o /dev/null --max-time 5 -w 'ws=%{http_code};' " + cookie + "-H 'Origin: " + base
        + "' -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
          "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
        + base + "/ws; curl -s -o /dev/null -w 'page=%{http_code};' " + base
        + "/; curl -s -o /dev/null -w 'knowledge=%{http_code};' -X POST " + base + "/knowledge";
    const std::string output = run_agent_command(command);
    EXPECT_NE(output.find("session=403;"), std::string::npos) << output;
    EXPECT_NE(output.find("ws=403;"), std::string::npos) << output;
    EXPECT_NE(output.find("page=403;"), std::string::npos) << output;
    // Reached the route itself, which asks for its own grant.
    EXPECT_NE(output.find("knowledge=401"), std::string::npos) << output;

    // Outside the sandbox the same session keeps working, over a new connection and the open one.
    EXPECT_EQ(hub.status_of("/session", token), 204);
    EXPECT_EQ(api->call("hello")["service"], "vindo-hub");
    ApiSession second(hub.port(), token);
    EXPECT_TRUE(second.ok()) << second.handshake();
}

} // namespace
} // namespace vindo::test
