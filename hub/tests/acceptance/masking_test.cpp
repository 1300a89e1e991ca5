// Masking through the built service with the secrets a call was started with: keys changed while
// a call runs, credentials handed back as JSON numbers, folders and sockets that are no secrets,
// a long stream against a short secret, and a provider that quotes the connection's key.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/sandbox_probe.hpp"

namespace vindo::test {
// Named apart: the scenario files are compiled together.
namespace masking_scenarios {
namespace {

const std::string kBullets = "\u2022\u2022\u2022";
const std::string kSocket = "/tmp/ssh-Qx81mAkeys/agent.4242";

std::string peers()
{
    return std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers";
}

// The service's own folder, socket and a credential in the environment every child starts from.
std::vector<std::string> login_env(const TempHome& folder)
{
    return { "PWD=" + folder.str(), "OLDPWD=" + folder.str() + "/previous", "SSH_AUTH_SOCK=" + kSocket,
        "SSH_AGENT_PID=4242", "GITHUB_TOKEN=ghp_ownerLogin0123456789abcd" };
}

// The first piece of 6 characters of any of `secrets` that `text` holds; empty when none does.
std::string leaked_piece(const std::string& text, const std::vector<std::string>& secrets)
{
    for (const auto& s : secrets)
        for (std::size_t at = 0; at + 6 <= s.size(); ++at)
            if (text.find(s.substr(at, 6)) != std::string::npos)
                return s.substr(at, 6);
    return {};
}

class Masking : public ::testing::Test {
protected:
    void SetUp() override
    {
        VINDO_REQUIRE_SANDBOX_FOR_HUB(hub.home().str());
        api = open_session(hub);
        ASSERT_TRUE(api);
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-test");
        ASSERT_TRUE(saved.is_object()) << hub.diagnostics();
        connection_id = saved["id"];
        json added = api->call("projects.add", { { "path", project.str() } });
        ASSERT_TRUE(added.is_object());
        project_id = added["id"];
    }

    std::string open_chat(json fields)
    {
        json chat = api->call("chat.create", std::move(fields));
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        api->call("subscribe", { { "topics", { "chat:" + id } } });
        return id;
    }
    std::string open_mcp_chat()
    {
        return open_chat({ { "projectId", project_id }, { "connectionId", connection_id }, { "title", "Keys" } });
    }
    std::string open_acp_chat(const std::string& id, json env)
    {
        json agent { { "id", id }, { "name", "Agent " + id }, { "command", "node" },
            { "args", { peers() + "/acp_sdk_agent.mjs" } }, { "env", std::move(env) }, { "sandbox", false } };
        EXPECT_TRUE(api->call("acp.save", { { "agent", agent } }).is_object()) << api->last_reply_text();
        return open_chat({ { "engine", "acp:" + id } });
    }

    // Sends `text` and waits until the chat has run and ended as `end`; `meanwhile` runs once the
    // chat is running.
    bool send_and_wait(const std::string& chat_id, const std::string& text, const std::function<void()>& meanwhile = {},
        const std::string& end = "idle")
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
        if (meanwhile)
            meanwhile();
        return api->wait_event_index(*working, status(end), std::chrono::seconds(60)).has_value();
    }

    std::vector<json> rows_of(const std::string& chat_id, const std::string& kind)
    {
        json page = api->call("chat.page", { { "chatId", chat_id } });
        std::vector<json> rows;
        if (page.is_object())
            for (auto& r : page["rows"])
                if (r["kind"] == kind)
                    rows.push_back(r);
        return rows;
    }

    static FakeAnswer invoke(const std::string& call_id, const std::string& server, const std::string& tool, json args)
    {
        json call { { "action", "invoke" }, { "server", server }, { "tool", tool }, { "arguments", std::move(args) } };
        return sse_answer(ResponseEvents().function_call(call_id, "mcp", call.dump()).completed());
    }
    void push_done() { fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed())); }

    // Waits until the server has the call (it creates `flag` + ".called"), then changes the servers
    // with `change` and lets the server answer by creating `flag`.
    static std::function<void()> while_running(std::function<void()> change, std::string flag)
    {
        return [change = std::move(change), flag = std::move(flag)] {
            bool called = false;
            for (int i = 0; i < 3000 && !called; ++i) {
                called = std::filesystem::exists(flag + ".called");
                if (!called)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(called) << "the server never had the call";
            change();
            std::ofstream(flag) << "go";
        };
    }

    json save_server(json server, const std::optional<std::string>& previous = std::nullopt)
    {
        json fields { { "server", std::move(server) } };
        if (previous)
            fields["previousName"] = *previous;
        json saved = api->call("mcp.save", fields);
        EXPECT_TRUE(saved.is_object()) << api->last_reply_text();
        return saved;
    }
    json keys_server(const std::string& name, json env)
    {
        return { { "name", name }, { "command", "node" }, { "args", { peers() + "/mcp_scripted_server.mjs", "keys" } },
            { "env", std::move(env) } };
    }

    // Nothing of `secrets` in any row of the chat, in what the model was sent, or in any event.
    void expect_nowhere(const std::string& chat_id, const std::vector<std::string>& secrets)
    {
        json page = api->call("chat.page", { { "chatId", chat_id } });
        EXPECT_EQ(leaked_piece(page.dump(), secrets), "") << "in the chat's rows";
        for (const auto& req : fake.requests())
            EXPECT_EQ(leaked_piece(req.body, secrets), "") << "in what the model was sent";
        for (const auto& e : api->events())
            EXPECT_EQ(leaked_piece(e.dump(), secrets), "") << e.dump().substr(0, 2000);
    }

    FakeProvider fake;
    TempHome project;
    HubProcess hub { login_env(project) };
    std::unique_ptr<ApiSession> api;
    std::string connection_id, project_id;
};

// The owner saves a new key, renames the server and removes it while one of its calls runs: each
// answer, and the error of the call that the server refuses, still reads the key the call started
// with as "•••", in the rows, to the model and in the events.
TEST_F(Masking, AKeyChangedWhileAStdioCallRunsIsStillMasked)
{
    const std::string first = "tok-1st-8Jd2kQ0wXz";
    const std::string second = "tok-2nd-5Rm1nV7yLp";
    const std::string third = "tok-3rd-2Wq7eR5tYu";
    save_server(keys_server("rot", { { "SECRET_TOKEN", first } }));
    const std::string id = open_mcp_chat();
    ASSERT_FALSE(id.empty());

    struct Step {
        const char* call;
        const char* server;
        bool refused;
        std::function<void()> change;
    };
    const Step steps[] = {
        { "c_saved", "rot", false,
            [&] {
                save_server(keys_server("rot", { { "SECRET_TOKEN", second } }), "rot");
            } },
        { "c_refused", "rot", true,
            [&] {
                save_server(keys_server("rot", { { "SECRET_TOKEN", third } }), "rot");
            } },
        { "c_renamed", "rot", false,
            [&] {
                save_server(keys_server("rot2", { { "SECRET_TOKEN", nullptr } }), "rot");
            } },
        { "c_removed", "rot2", false,
            [&] {
                EXPECT_EQ(api->request("mcp.remove", { { "name", "rot2" } })["ok"], true);
            } },
    };
    for (const auto& step : steps) {
        const std::string flag = project.str() + "/" + step.call;
        json args { { "file", flag } };
        if (step.refused)
            args["fail"] = true;
        fake.push(invoke(step.call, step.server, "late", args));
        push_done();
        ASSERT_TRUE(send_and_wait(id, step.call, while_running(step.change, flag))) << step.call << hub.diagnostics();
    }

    auto rows = rows_of(id, "tool");
    ASSERT_EQ(rows.size(), 4u) << hub.diagnostics();
    const std::string answer = "token is " + kBullets + "\nStructured content:\n{\"token\":\"" + kBullets + "\"}";
    for (int i : { 0, 2, 3 })
        EXPECT_EQ(rows[i]["body"]["output"], answer) << rows[i].dump();
    EXPECT_EQ(rows[1]["body"]["output"],
        "MCP server rejected the call (JSON-RPC -32602: bad key " + kBullets + "); it was not executed.")
        << rows[1].dump();
    expect_nowhere(id, { first, second, third });
}

TEST_F(Masking, AKeyChangedWhileAnHttpCallRunsIsStillMasked)
{
    const std::string first = "Bearer hdr-1st-3Kq9vB2mWc";
    const std::string second = "Bearer hdr-2nd-7Tn4xH1pQs";
    const int port = free_port();
    Child server("/usr/bin/node", { peers() + "/mcp_http_keys_server.mjs", std::to_string(port) });
    bool listening = false;
    for (int i = 0; i < 400 && !listening; ++i) {
        if (int fd = connect_local(static_cast<std::uint16_t>(port)); fd >= 0) {
            ::close(fd);
            listening = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(listening) << server.read_stderr();
    auto entry = [&](const std::string& auth) {
        return json { { "name", "web" }, { "url", "http://127.0.0.1:" + std::to_string(port) + "/mcp" },
            { "headers", { { "Authorization", auth } } } };
    };
    save_server(entry(first));
    const std::string id = open_mcp_chat();
    ASSERT_FALSE(id.empty());
    const std::string flag = project.str() + "/http-saved";
    fake.push(invoke("c_http", "web", "late", { { "file", flag } }));
    push_done();
    ASSERT_TRUE(send_and_wait(id, "rotate", while_running([&] { save_server(entry(second), "web"); }, flag)))
        << hub.diagnostics();

    auto rows = rows_of(id, "tool");
    ASSERT_EQ(rows.size(), 1u) << hub.diagnostics();
    EXPECT_EQ(rows[0]["body"]["output"], "called with " + kBullets) << rows[0].dump();
    expect_nowhere(id, { first.substr(7), second.substr(7) });
    server.kill(SIGKILL);
}

// A PIN handed back as a JSON number is masked as a text holding it would be; the other numbers
// and booleans beside it come through as they were.
TEST_F(Masking, ACredentialThatIsANumberIsMasked)
{
    const std::string pin = "48213907";
    save_server(keys_server("sim", { { "SIM_PIN", pin } }));
    const std::string mcp_chat = open_mcp_chat();
    ASSERT_FALSE(mcp_chat.empty());
    fake.push(invoke("c_pin", "sim", "pin", json::object()));
    push_done();
    ASSERT_TRUE(send_and_wait(mcp_chat, "set the pin")) << hub.diagnostics();
    auto tools = rows_of(mcp_chat, "tool");
    ASSERT_EQ(tools.size(), 1u) << hub.diagnostics();
    EXPECT_EQ(tools[0]["body"]["output"],
        "pin set\nStructured content:\n{\"count\":2,\"ok\":true,\"pin\":\"" + kBullets + "\"}")
        << tools[0].dump();
    expect_nowhere(mcp_chat, { pin });

    const std::string acp_chat = open_acp_chat("pinned", { { "AGENT_PIN", pin } });
    ASSERT_FALSE(acp_chat.empty());
    ASSERT_TRUE(send_and_wait(acp_chat, "number")) << hub.diagnostics();
    auto calls = rows_of(acp_chat, "tool");
    ASSERT_EQ(calls.size(), 1u) << hub.diagnostics();
    EXPECT_EQ(calls[0]["body"]["rawInput"], R"({"pin":"[redacted]","retries":3})") << calls[0].dump();
    EXPECT_EQ(calls[0]["body"]["rawOutput"], R"({"accepted":true,"pin":"[redacted]"})") << calls[0].dump();
    expect_nowhere(acp_chat, { pin });
}

// The service's working folder, the one it was in before and the key agent's socket are no
// secrets, whatever their variables' names hold: answers that quote them come back whole, from an
// MCP server and from an ACP agent. Short passwords under names that tools use are masked.
TEST_F(Masking, FoldersAndSocketsComeBackWholeAndShortPasswordsAreMasked)
{
    save_server(keys_server("fs", { { "PGPASS", "pg77" }, { "DB_PW", "dbpw9" }, { "MYSQL_PWD", "my-pwd-77" } }));
    const std::string mcp_chat = open_mcp_chat();
    ASSERT_FALSE(mcp_chat.empty());
    const json places { { "cwd", project.str() + "/src/main.c" }, { "old", project.str() + "/previous" },
        { "socket", kSocket }, { "agent", "4242" } };
    fake.push(invoke("c_places", "fs", "echo", places));
    fake.push(invoke("c_env", "fs", "env", { { "names", { "PGPASS", "DB_PW", "MYSQL_PWD" } } }));
    push_done();
    ASSERT_TRUE(send_and_wait(mcp_chat, "where are you")) << hub.diagnostics();
    auto tools = rows_of(mcp_chat, "tool");
    ASSERT_EQ(tools.size(), 2u) << hub.diagnostics();
    EXPECT_EQ(tools[0]["body"]["output"], places.dump()) << tools[0].dump();
    EXPECT_EQ(tools[1]["body"]["output"],
        "{\"PGPASS\":\"" + kBullets + "\",\"DB_PW\":\"" + kBullets + "\",\"MYSQL_PWD\":\"" + kBullets + "\"}")
        << tools[1].dump();

    const std::string acp_chat = open_acp_chat("places", { { "PGPASS", "pg77" } });
    ASSERT_FALSE(acp_chat.empty());
    const std::string said = "in " + project.str() + " via " + kSocket + " pid 4242 with pg77";
    ASSERT_TRUE(send_and_wait(acp_chat, "chunks " + json::array({ said }).dump())) << hub.diagnostics();
    std::string text;
    for (const auto& row : rows_of(acp_chat, "assistant"))
        text += row["body"].value("text", "");
    EXPECT_EQ(text, "in " + project.str() + " via " + kSocket + " pid 4242 with [redacted]");
}

// A megabyte of zeros against the secret "0000", in a thousand pieces: the turn ends with the
// stretch masked once and the text after it shown.
TEST_F(Masking, ALongStreamAgainstAShortSecretEnds)
{
    const std::string chat = open_acp_chat("zeros", { { "PIN_CODE", "0000" } });
    ASSERT_FALSE(chat.empty());
    ASSERT_TRUE(send_and_wait(chat, "zeros 1048576 1024")) << hub.diagnostics();
    std::string text;
    for (const auto& row : rows_of(chat, "assistant"))
        text += row["body"].value("text", "");
    EXPECT_EQ(text, "[redacted] end");
}

// A provider that quotes the connection's key in its refusal: the error stored and shown reads
// "•••" in its place, also where the key straddles the cut of a long refusal that is no JSON.
TEST_F(Masking, AProvidersErrorIsMaskedWithTheConnectionsKey)
{
    const std::string key = "sk-live-Zq81wXc3Vb7nM2";
    json saved = save_scripted_connection(*api, fake.base_url(), key);
    ASSERT_TRUE(saved.is_object()) << hub.diagnostics();
    const struct {
        int status;
        std::string body;
        std::string shown;
    } refusals[] = {
        { 401, json { { "error", { { "message", "Incorrect API key provided: " + key + "." } } } }.dump(),
            "The provider answered 401: Incorrect API key provided: " + kBullets + "." },
        { 400, std::string(495, 'x') + key, "The provider answered 400: " + std::string(495, 'x') + kBullets },
    };
    for (const auto& refusal : refusals) {
        const std::string chat
            = open_chat({ { "connectionId", saved["id"] }, { "title", "Refused" }, { "projectId", project_id } });
        ASSERT_FALSE(chat.empty());
        fake.push(failure(refusal.status, refusal.body));
        ASSERT_TRUE(send_and_wait(chat, "hello", {}, "error")) << hub.diagnostics();
        auto replies = rows_of(chat, "assistant");
        ASSERT_EQ(replies.size(), 1u) << hub.diagnostics();
        EXPECT_EQ(replies[0]["body"]["error"]["message"], refusal.shown) << replies[0].dump();
        json page = api->call("chat.page", { { "chatId", chat } });
        EXPECT_EQ(leaked_piece(page.dump(), { key }), "") << page.dump();
    }
    for (const auto& e : api->events())
        EXPECT_EQ(leaked_piece(e.dump(), { key }), "") << e.dump();
}

} // namespace
} // namespace masking_scenarios
} // namespace vindo::test
