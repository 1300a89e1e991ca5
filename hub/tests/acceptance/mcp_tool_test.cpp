// MCP end to end through the built service: servers configured and tested over the API, and a
// scripted model that lists, describes and invokes their tools through the one "mcp" tool.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "sandbox/policy.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/sandbox_probe.hpp"

namespace vindo::test {
namespace {

const std::string kToken = "tok-acceptance-51c2e9";

// The owner's login environment, which every stdio server starts from: two credentials and two
// plain values whose names hold credential-like letters.
const std::vector<std::string> kMcpOwnerLogin { "GITHUB_TOKEN=ghp_ownerLogin0123456789abcd",
    "OPENAI_API_KEY=sk-owner-login-0123", "GIT_AUTHOR_NAME=Alice", "XAUTHORITY=/tmp/xauth-owner-77" };

std::string peers()
{
    return std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers";
}
std::string everything_js()
{
    return peers() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// The everything server over Streamable HTTP on `port`, once it accepts connections.
std::unique_ptr<Child> start_everything_http(int port)
{
    auto server
        = std::make_unique<Child>("/usr/bin/node", std::vector<std::string> { everything_js(), "streamableHttp" },
            std::vector<std::string> { "PORT=" + std::to_string(port) });
    for (int i = 0; i < 400; ++i) {
        int fd = connect_local(static_cast<std::uint16_t>(port));
        if (fd >= 0) {
            ::close(fd);
            return server;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the everything server did not listen on port " << port << ":\n" << server->read_stderr();
    return server;
}

std::vector<std::string> offered_tool_names(const json& request_body)
{
    std::vector<std::string> names;
    if (request_body.contains("tools"))
        for (const auto& t : request_body["tools"])
            names.push_back(t.value("name", ""));
    return names;
}

// The first piece of 8 characters of any of `secrets` (a shorter secret whole) that `text` holds;
// empty when none does.
std::string leaked_piece(const std::string& text, const std::vector<std::string>& secrets)
{
    for (const auto& s : secrets)
        for (std::size_t at = 0; at + std::min<std::size_t>(8, s.size()) <= s.size(); ++at) {
            const std::string piece = s.substr(at, 8);
            if (text.find(piece) != std::string::npos)
                return piece;
        }
    return {};
}

class McpEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        VINDO_REQUIRE_SANDBOX_FOR_HUB(hub.home().str());
        if (!std::filesystem::exists(everything_js()))
            GTEST_SKIP() << "npm peers are not installed (scripts/setup)";
        api = open_session(hub);
        ASSERT_TRUE(api);
        ASSERT_TRUE(api->call("subscribe", { { "topics", { "sidebar" } } }).is_object());
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-test");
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
    HubProcess hub { kMcpOwnerLogin };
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

TEST_F(McpEndToEnd, ConfiguredValuesThatAreNoSecretsLeaveAnswersAlone)
{
    // Settings a server is commonly given: none of them can be a secret, and words like them turn
    // up in any answer (and in the tools' own keys).
    json saved = api->call("mcp.save",
        { { "server",
            { { "name", "everything" }, { "command", "node" }, { "args", { everything_js(), "stdio" } },
                { "env", { { "LOG_FORMAT", "text" }, { "LOG_LEVEL", "info" }, { "MODE", "name" } } } } } });
    ASSERT_TRUE(saved.is_object()) << api->last_reply_text();
    fake.push(mcp_call("c_describe",
        { { "action", "describe" }, { "targets", { { { "server", "everything" }, { "tool", "echo" } } } } }));
    fake.push(mcp_call("c_invoke",
        { { "action", "invoke" }, { "server", "everything" }, { "tool", "echo" },
            { "arguments", { { "message", "more info here, as text, by name" } } } }));
    fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
    const std::string id = open_chat("Plain settings");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "describe and echo")) << hub.diagnostics();

    auto rows = tool_rows(id);
    ASSERT_EQ(rows.size(), 2u) << hub.diagnostics();
    for (const auto& r : rows)
        EXPECT_EQ(r["status"], "done") << r.dump();
    json described = json::parse(rows[0]["body"]["output"].get<std::string>());
    const json& schema = described["tools"][0]["schema"];
    EXPECT_EQ(schema["name"], "echo") << described.dump();
    EXPECT_TRUE(schema["inputSchema"]["properties"].contains("message")) << described.dump();
    EXPECT_EQ(rows[1]["body"]["output"], "Echo: more info here, as text, by name") << rows[1].dump();
    EXPECT_EQ(rows[1]["body"]["details"]["isError"], false);
}

// A Streamable HTTP server configured with credentials and with plain settings in its headers:
// no part of a credential reaches the model, whatever order the header names come in, and the
// settings' values ("2026", "interop", "alice") leave answers alone.
TEST_F(McpEndToEnd, HeaderCredentialsAreMaskedWholeAndSettingsLeftAlone)
{
    const int port = free_port();
    auto server = start_everything_http(port);
    const std::string key = "alice-key-0123456789abcdef";
    const std::string session = key + "-session-77";
    json saved = api->call("mcp.save",
        { { "server",
            { { "name", "everything" }, { "url", "http://127.0.0.1:" + std::to_string(port) + "/mcp" },
                { "headers",
                    { { "X-Account", "alice" }, { "X-Api-Key", key }, { "X-Api-Version", "2026" },
                        { "X-Client", "interop" }, { "X-Session-Token", session } } } } } });
    ASSERT_TRUE(saved.is_object()) << api->last_reply_text();

    auto invoke = [&](const std::string& call_id, const std::string& tool, const json& args) {
        return mcp_call(
            call_id, { { "action", "invoke" }, { "server", "everything" }, { "tool", tool }, { "arguments", args } });
    };
    fake.push(invoke("c_key", "echo", { { "message", "key " + key } }));
    fake.push(invoke("c_session", "echo", { { "message", "session " + session + "." } }));
    fake.push(invoke("c_sum", "get-sum", { { "a", 2020 }, { "b", 6 } }));
    fake.push(invoke("c_plain", "echo", { { "message", "run by alice on 2026-12-16 with interop client" } }));
    fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
    const std::string id = open_chat("Headers");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "use the server")) << hub.diagnostics();

    auto rows = tool_rows(id);
    ASSERT_EQ(rows.size(), 4u) << hub.diagnostics();
    const std::string b = "\u2022\u2022\u2022";
    EXPECT_EQ(rows[0]["body"]["output"], "Echo: key " + b) << rows[0].dump();
    EXPECT_EQ(rows[1]["body"]["output"], "Echo: session " + b + ".") << rows[1].dump();
    EXPECT_EQ(rows[2]["body"]["output"], "The sum of 2020 and 6 is 2026.") << rows[2].dump();
    EXPECT_EQ(rows[3]["body"]["output"], "Echo: run by alice on 2026-12-16 with interop client") << rows[3].dump();

    // What the model was sent after each call: the sum as 2026, and no piece of either credential
    // (the key's tail is what a partial mask would leave).
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 5u);
    json sum = call_output(reqs[3].json, "c_sum");
    ASSERT_TRUE(sum.is_object()) << reqs[3].body;
    EXPECT_NE(sum.dump().find("is 2026."), std::string::npos) << sum.dump();
    // The model's own call arguments carry what it chose to send; what came back is checked.
    for (const char* call : { "c_key", "c_session" }) {
        json out = call_output(reqs[4].json, call);
        ASSERT_TRUE(out.is_object()) << call;
        for (const char* part : { "alice", "0123456789abcdef", "-session-77" })
            EXPECT_EQ(out.dump().find(part), std::string::npos) << out.dump();
    }
}

// The credential inside an Authorization or Cookie header, quoted on its own by a real server over
// Streamable HTTP, is masked as the whole header value is; the cookie's plain name is not.
TEST_F(McpEndToEnd, CredentialsInsideHeaderValuesAreMasked)
{
    const int port = free_port();
    auto server = start_everything_http(port);
    const std::string token = "tok-0123456789abcdefghij";
    const std::string session = "abc123def456ghi789";
    json saved = api->call("mcp.save",
        { { "server",
            { { "name", "everything" }, { "url", "http://127.0.0.1:" + std::to_string(port) + "/mcp" },
                { "headers",
                    { { "Authorization", "Bearer " + token },
                        { "Cookie", "session=" + session + "; theme=dark; consent=true" } } } } } });
    ASSERT_TRUE(saved.is_object()) << api->last_reply_text();

    auto echo = [&](const std::string& call_id, const std::string& text) {
        return mcp_call(call_id,
            { { "action", "invoke" }, { "server", "everything" }, { "tool", "echo" },
                { "arguments", { { "message", text } } } });
    };
    fake.push(echo("c_token", "token " + token));
    fake.push(echo("c_session", "invalid session " + session + " for user"));
    // Plain cookies leave their values alone: "true" is still true in every answer.
    fake.push(echo("c_plain", "consent true, theme dark"));
    fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
    const std::string id = open_chat("Header parts");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "quote the credentials")) << hub.diagnostics();

    auto rows = tool_rows(id);
    ASSERT_EQ(rows.size(), 3u) << hub.diagnostics();
    const std::string b = "\u2022\u2022\u2022";
    EXPECT_EQ(rows[0]["body"]["output"], "Echo: token " + b) << rows[0].dump();
    EXPECT_EQ(rows[1]["body"]["output"], "Echo: invalid session " + b + " for user") << rows[1].dump();
    EXPECT_EQ(rows[2]["body"]["output"], "Echo: consent true, theme dark") << rows[2].dump();
    // The model's own call arguments carry what it chose to send; what came back is checked.
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const char* call : { "c_token", "c_session" }) {
        json out = call_output(reqs[3].json, call);
        ASSERT_TRUE(out.is_object()) << call;
        EXPECT_EQ(leaked_piece(out.dump(), { token, session }), "") << out.dump();
    }
}

// A stdio server that hands back its configuration in other forms: short credentials by their
// variables' names, a token as a member name, a token cut by the error's length limit, and a token
// cut by the 4 KiB tail of what a dying server printed. No piece of any of them reaches a row, the
// model, an event or an error, while plain settings quoted beside them come through as written.
TEST_F(McpEndToEnd, NoPieceOfAConfiguredSecretLeavesInAnyForm)
{
    const std::string secret_a = "sk-proj-AbCdEfGhIjKlMnOpQrSt0123";
    const std::vector<std::string> secrets { secret_a, "hunter22", "k3y-short", "ghp_abc123" };
    const json env { { "DB_PASSWORD", "hunter22" }, { "API_KEY", "k3y-short" }, { "GITHUB_TOKEN", "ghp_abc123" },
        { "SECRET_A", secret_a }, { "APP_MODE", "production" }, { "BUILD", "2026" } };
    auto scripted = [&](const std::string& name, const std::string& mode) {
        return json { { "name", name }, { "command", "node" },
            { "args", { peers() + "/mcp_scripted_server.mjs", mode } }, { "env", env } };
    };
    ASSERT_TRUE(api->call("mcp.save", { { "server", scripted("leaky", "leaky") } }).is_object())
        << api->last_reply_text();
    ASSERT_TRUE(api->call("mcp.save", { { "server", scripted("noisy", "noisy-crash") } }).is_object())
        << api->last_reply_text();

    // The owner's test of the dying server.
    json tested = api->request("mcp.test", { { "name", "noisy" } });
    ASSERT_TRUE(tested.contains("error")) << tested.dump();
    const std::string printed = tested["error"]["message"];
    EXPECT_NE(printed.find("The server printed:\n\u2022\u2022\u2022\nxxxx"), std::string::npos) << printed;
    EXPECT_EQ(leaked_piece(printed, secrets), "") << printed;

    auto invoke = [&](const std::string& call_id, const std::string& server, const std::string& tool) {
        return mcp_call(call_id,
            { { "action", "invoke" }, { "server", server }, { "tool", tool }, { "arguments", json::object() } });
    };
    fake.push(invoke("c_whoami", "leaky", "whoami"));
    fake.push(invoke("c_keyed", "leaky", "keyed"));
    fake.push(invoke("c_refuse", "leaky", "refuse"));
    fake.push(invoke("c_noisy", "noisy", "anything"));
    fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
    const std::string id = open_chat("Leaky");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "show what you were given")) << hub.diagnostics();

    auto rows = tool_rows(id);
    ASSERT_EQ(rows.size(), 4u) << hub.diagnostics();
    const std::string b = "\u2022\u2022\u2022";
    EXPECT_EQ(rows[0]["body"]["output"], "db " + b + ", key " + b + ", gh " + b + "; mode production, build 2026")
        << rows[0].dump();
    EXPECT_EQ(rows[1]["body"]["output"], "sessions\nStructured content:\n{\"sessions\":{\"" + b + "\":\"valid\"}}")
        << rows[1].dump();
    const std::string refused = rows[2]["body"]["output"];
    EXPECT_TRUE(refused.starts_with("MCP server rejected the call (JSON-RPC -32602: mode production, build 2026: xxx"))
        << refused;
    EXPECT_NE(refused.find("xxx" + b + "); it was not executed."), std::string::npos) << refused;
    const std::string noisy = rows[3]["body"]["output"];
    EXPECT_NE(noisy.find("The server printed:\n" + b + "\nxxxx"), std::string::npos) << noisy;

    for (const auto& r : rows)
        EXPECT_EQ(leaked_piece(r.dump(), secrets), "") << r.dump();
    for (const auto& req : fake.requests())
        EXPECT_EQ(leaked_piece(req.body, secrets), "") << req.body;
    for (const auto& e : api->events())
        EXPECT_EQ(leaked_piece(e.dump(), secrets), "") << e.dump();
    json overview = api->call("mcp.list");
    EXPECT_EQ(leaked_piece(overview.dump(), secrets), "") << overview.dump();
}

// The reference server's get-env hands back its whole environment as JSON text: a key in PEM form,
// a service account's JSON, passwords with quotes, backslashes, non-ASCII letters and slashes,
// credentials under short names and the owner's login credentials all reach it. None of them
// reaches a row, the model, an event or the list, in any form the server wrote; the plain settings
// beside them, named like credentials or not, come through as written. A password quoted alone from
// a connection URL is masked too, and an error code of 2 MB is cut like a message.
TEST_F(McpEndToEnd, EveryFormOfASecretIsMaskedAndPlainSettingsAreLeftAlone)
{
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIB\n"
                            "AQC7VJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dV\n-----END PRIVATE KEY-----\n";
    const std::string account
        = R"({"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\n)"
          R"(MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQDf\n-----END PRIVATE KEY-----\n"})";
    const json env { { "TLS_PRIVATE_KEY", pem }, { "GOOGLE_CREDENTIALS", account },
        { "DB_PASSWORD", "pa\"ss\\word-42" }, { "PG_PASSWORD", "p\u00e4ssw\u00f6rd-42" },
        { "API_KEY", "k/ey+with=chars0123" }, { "DB_PASS", "dbpass-77" }, { "MYSQL_PWD", "my-pwd-77" },
        { "RABBITMQ_DEFAULT_PASS", "rabbit-77" }, { "SMTP_PASS", "smtp-77" }, { "GPG_PASSPHRASE", "gpg-phrase-77" },
        { "DATABASE_URL", "postgres://app:hunter22pw@db.internal:5432/app" }, { "MAX_TOKENS", "4096" },
        { "TOKENIZERS_PARALLELISM", "false" }, { "SESSION_TIMEOUT", "3600" } };
    // What no form of any of them leaves readable.
    const std::vector<std::string> pieces { "MIIEvQIBADAN", "AQC7VJTUt9Us", "MIIEvgIBADAN", "word-42", "rd-42",
        "chars0123", "dbpass-77", "my-pwd-77", "rabbit-77", "smtp-77", "gpg-phrase-77", "ghp_ownerLogin",
        "sk-owner-login" };
    auto contains_piece = [&](const std::string& text) {
        for (const auto& p : pieces)
            if (text.find(p) != std::string::npos)
                return p;
        return std::string();
    };
    ASSERT_TRUE(api->call("mcp.save",
                       { { "server",
                           { { "name", "everything" }, { "command", "node" }, { "args", { everything_js(), "stdio" } },
                               { "env", env } } } })
                    .is_object())
        << api->last_reply_text();
    ASSERT_TRUE(api->call("mcp.save",
                       { { "server",
                           { { "name", "leaky" }, { "command", "node" },
                               { "args", { peers() + "/mcp_scripted_server.mjs", "leaky" } },
                               { "env", { { "DB_PASSWORD", "pa\"ss\\word-42" } } } } } })
                    .is_object())
        << api->last_reply_text();

    auto invoke = [&](const std::string& call_id, const std::string& server, const std::string& tool, json args) {
        return mcp_call(call_id,
            { { "action", "invoke" }, { "server", server }, { "tool", tool }, { "arguments", std::move(args) } });
    };
    fake.push(invoke("c_env", "everything", "get-env", json::object()));
    fake.push(invoke("c_plain", "everything", "echo",
        { { "message", "Alice set max 4096 tokens, parallelism false, timeout 3600 s" } }));
    fake.push(invoke("c_url", "everything", "echo", { { "message", "password hunter22pw rejected" } }));
    // Last: its outcome is unknown, which holds the folder's further invocations.
    fake.push(invoke("c_code", "leaky", "oddcode", json::object()));
    fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
    const std::string id = open_chat("Forms");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "show the environment")) << hub.diagnostics();

    auto rows = tool_rows(id);
    ASSERT_EQ(rows.size(), 4u) << hub.diagnostics();
    const std::string b = "\u2022\u2022\u2022";
    const std::string printed = rows[0]["body"]["output"];
    for (const char* shown : { "\"MAX_TOKENS\": \"4096\"", "\"TOKENIZERS_PARALLELISM\": \"false\"",
             "\"SESSION_TIMEOUT\": \"3600\"", "\"GIT_AUTHOR_NAME\": \"Alice\"" })
        EXPECT_NE(printed.find(shown), std::string::npos) << shown << " in " << printed;
    for (const char* masked :
        { "\"DB_PASSWORD\": \"", "\"PG_PASSWORD\": \"", "\"API_KEY\": \"", "\"TLS_PRIVATE_KEY\": \"",
            "\"GOOGLE_CREDENTIALS\": \"", "\"GITHUB_TOKEN\": \"", "\"OPENAI_API_KEY\": \"" })
        EXPECT_NE(printed.find(masked + b + "\""), std::string::npos) << masked << " in " << printed;
    EXPECT_EQ(rows[1]["body"]["output"], "Echo: Alice set max 4096 tokens, parallelism false, timeout 3600 s")
        << rows[1].dump();
    EXPECT_EQ(rows[2]["body"]["output"], "Echo: password " + b + " rejected") << rows[2].dump();
    const std::string odd = rows[3]["body"]["output"];
    EXPECT_TRUE(odd.starts_with("MCP server returned JSON-RPC error \"" + b + " ccc")) << odd.substr(0, 200);
    EXPECT_LT(odd.size(), 1024u);

    for (const auto& r : rows)
        EXPECT_EQ(contains_piece(r["body"].value("output", "")), "") << r.dump().substr(0, 4000);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (const char* call : { "c_env", "c_plain", "c_url", "c_code" }) {
        json out = call_output(reqs[4].json, call);
        ASSERT_TRUE(out.is_object()) << call;
        EXPECT_EQ(contains_piece(out.dump()), "") << out.dump().substr(0, 4000);
        EXPECT_LT(out.dump().size(), 16384u) << call;
    }
    // The model's own call arguments carry what it chose to send; no event carries what came back.
    for (const auto& e : api->events())
        EXPECT_EQ(contains_piece(e.dump()), "") << e.dump().substr(0, 4000);
    json overview = api->call("mcp.list");
    EXPECT_EQ(contains_piece(overview.dump()), "") << overview.dump();
    EXPECT_LT(overview.dump().size(), 16384u);
}

TEST_F(McpEndToEnd, AStdioCommandThatDoesNotExistCannotBeStarted)
{
    json saved = api->call("mcp.save", { { "server", { { "name", "ghost" }, { "command", "/nonexistent/prog" } } } });
    ASSERT_TRUE(saved.is_object()) << api->last_reply_text();
    json tested = api->request("mcp.test", { { "name", "ghost" } });
    EXPECT_EQ(tested["error"]["code"], "mcp_unavailable") << tested.dump();
    EXPECT_EQ(tested["error"]["message"], "Could not start /nonexistent/prog: No such file or directory")
        << tested.dump();
}

TEST_F(McpEndToEnd, AnHttpServerRestartedBetweenTwoCallsServesTheSecond)
{
    const int port = free_port();
    auto server = start_everything_http(port);
    // The loopback address in one of its other spellings: read as 127.0.0.1, and reached there.
    json saved = api->call("mcp.save",
        { { "server",
            { { "name", "everything" }, { "url", "http://0x7f.0.0.1:" + std::to_string(port) + "/mcp" } } } });
    ASSERT_TRUE(saved.is_object()) << api->last_reply_text();
    json again = api->call("mcp.save",
        { { "server", { { "name", "short-form" }, { "url", "http://127.1:" + std::to_string(port) + "/mcp" } } } });
    ASSERT_TRUE(again.is_object()) << api->last_reply_text();
    json tested = api->call("mcp.test", { { "name", "short-form" } });
    ASSERT_TRUE(tested.is_object()) << api->last_reply_text();
    EXPECT_NE(std::find(tested["tools"].begin(), tested["tools"].end(), "echo"), tested["tools"].end());

    auto echo = [&](const std::string& call_id, const std::string& text) {
        return mcp_call(call_id,
            { { "action", "invoke" }, { "server", "everything" }, { "tool", "echo" },
                { "arguments", { { "message", text } } } });
    };
    fake.push(echo("c_first", "before the restart"));
    fake.push(sse_answer(ResponseEvents().text({ "One." }).completed()));
    const std::string id = open_chat("Restart");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "first")) << hub.diagnostics();

    // The server restarts: it no longer knows the session the hub holds.
    server->kill(SIGKILL);
    server->wait();
    server = start_everything_http(port);
    fake.push(echo("c_second", "after the restart"));
    fake.push(sse_answer(ResponseEvents().text({ "Two." }).completed()));
    ASSERT_TRUE(send_and_wait(id, "second")) << hub.diagnostics();

    auto rows = tool_rows(id);
    ASSERT_EQ(rows.size(), 2u) << hub.diagnostics();
    EXPECT_EQ(rows[0]["body"]["output"], "Echo: before the restart") << rows[0].dump();
    EXPECT_EQ(rows[1]["status"], "done") << rows[1].dump();
    EXPECT_EQ(rows[1]["body"]["output"], "Echo: after the restart") << rows[1].dump();
    EXPECT_FALSE(rows[1]["body"]["details"].contains("outcome")) << rows[1].dump();
    server->kill(SIGKILL);
}

} // namespace
} // namespace vindo::test
