// A chat driven by an outside ACP agent through the built service: the npm ACP SDK's example
// agent streams its answer and tool calls into rows and asks for a permission that the user
// answers; an agent's secret never reaches the rows.

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "hub_process.hpp"

namespace vindo::test {
namespace {

const std::string kSecret = "ghp-7Yq2mZ81vA";

// The owner's login environment, which every agent starts from: a credential and two plain values
// whose names hold credential-like letters.
const std::vector<std::string> kOwnerLogin { "GITHUB_TOKEN=ghp_ownerLogin0123456789abcd", "GIT_AUTHOR_NAME=Alice",
    "XAUTHORITY=/tmp/xauth-owner-77" };

// What the process has written through write(2) and its kin so far: its files, not its sockets.
std::int64_t bytes_written(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        std::int64_t value = 0;
        io >> value;
        if (key == "wchar:")
            return value;
    }
    return -1;
}

// The answer of the test agent's "pieces <n>", chunk by chunk.
std::string piece_text(int i)
{
    char number[8];
    std::snprintf(number, sizeof number, "%05d", i);
    return std::string(number) + " \"q\" \\ \u00e9\tnext\n";
}

bool row_event(const json& e, const std::string& chat_id)
{
    return (e.value("ev", "") == "row.added" || e.value("ev", "") == "row.updated") && e["chatId"] == chat_id;
}

class AcpChat : public ::testing::Test {
protected:
    void SetUp() override
    {
        api = open_session(hub);
        ASSERT_TRUE(api);
    }

    // An agent started with node.
    static json agent_entry(const std::string& id, const std::string& script, json env = json::object())
    {
        return { { "id", id }, { "name", "Agent " + id }, { "command", "node" },
            { "args", { std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers/" + script } }, { "env", env },
            { "sandbox", false } };
    }

    // A chat on such an agent, followed on its topic.
    std::string open_chat(const std::string& id, const std::string& script, json env = json::object())
    {
        EXPECT_TRUE(api->call("acp.save", { { "agent", agent_entry(id, script, env) } }).is_object());
        json chat = api->call("chat.create", { { "engine", "acp:" + id } });
        if (!chat.is_object())
            return {};
        EXPECT_EQ(chat["engine"], "acp:" + id);
        EXPECT_TRUE(api->call("subscribe", { { "topics", { "chat:" + chat["id"].get<std::string>() } } }).is_object());
        return chat["id"];
    }

    // The index of the first event from `from` on that shows the chat with this status.
    std::size_t wait_chat_status(std::size_t from, const std::string& chat_id, const std::string& status)
    {
        auto at = api->wait_event_index(from, [&](const json& e) {
            return e.value("ev", "") == "chat.updated" && e["chat"]["id"] == chat_id && e["chat"]["status"] == status;
        });
        EXPECT_TRUE(at) << "the chat never became " << status << "; service:\n" << hub.diagnostics();
        return at ? *at : from;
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

    HubProcess hub { kOwnerLogin };
    std::unique_ptr<ApiSession> api;
};

TEST_F(AcpChat, TheSdkExampleAgentStreamsAsksAndFinishesItsTurn)
{
    const std::string chat = open_chat("example", "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js");
    ASSERT_FALSE(chat.empty());
    const std::size_t from = api->events().size();
    json sent = api->call("chat.send", { { "chatId", chat }, { "text", "Tidy up the configuration" } });
    ASSERT_EQ(sent["queued"], false);
    const std::size_t running = wait_chat_status(from, chat, "running");

    // Its text streams as deltas, and its permission request waits for the user.
    EXPECT_TRUE(api->wait_event([&](const json& e) { return e.value("ev", "") == "row.delta" && e["chatId"] == chat; })
                    .is_object());
    json asked = api->wait_event([&](const json& e) {
        return row_event(e, chat) && e["row"]["kind"] == "notice"
            && e["row"]["body"].value("code", "") == "acp_permission";
    });
    ASSERT_TRUE(asked.is_object()) << hub.diagnostics();
    const json body = asked["row"]["body"];
    EXPECT_EQ(body["text"], "Modifying critical configuration file");
    json waiting = api->wait_event([&](const json& e) {
        return e.value("ev", "") == "chat.updated" && e["chat"]["id"] == chat && e["chat"]["waiting"] == "permission";
    });
    EXPECT_TRUE(waiting.is_object());
    EXPECT_EQ(api->call("chat.get", { { "chatId", chat } })["waiting"], "permission");

    json answered = api->call(
        "acp.permission", { { "chatId", chat }, { "requestId", body["requestId"] }, { "optionId", "allow" } });
    EXPECT_EQ(answered, (json { { "answered", true } }));
    json again = api->request(
        "acp.permission", { { "chatId", chat }, { "requestId", body["requestId"] }, { "optionId", "allow" } });
    EXPECT_EQ(again["error"]["message"], "This permission request has ended");
    wait_chat_status(running, chat, "idle");

    auto assistant = rows_of(chat, "assistant");
    ASSERT_GE(assistant.size(), 2u);
    EXPECT_EQ(assistant.back()["status"], "done") << api->call("chat.page", { { "chatId", chat } }).dump(1);
    EXPECT_NE(assistant[0]["body"]["text"].get<std::string>().find("I'll help you with that."), std::string::npos);
    EXPECT_EQ(assistant.back()["status"], "done");
    EXPECT_EQ(assistant.back()["body"]["stopReason"], "end_turn");
    EXPECT_NE(assistant.back()["body"]["text"].get<std::string>().find("successfully updated"), std::string::npos);
    auto tools = rows_of(chat, "tool");
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["body"]["title"], "Reading project files");
    EXPECT_EQ(tools[0]["status"], "done");
    EXPECT_EQ(tools[1]["body"]["name"], "edit");
    EXPECT_EQ(tools[1]["status"], "done");
    auto notices = rows_of(chat, "notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["status"], "done");
    EXPECT_EQ(notices[0]["body"]["outcome"], (json { { "optionId", "allow" }, { "outcome", "selected" } }));
    EXPECT_EQ(api->call("chat.get", { { "chatId", chat } })["waiting"], nullptr);
}

TEST_F(AcpChat, AnAgentsSecretIsRedactedInTheRows)
{
    const std::string chat = open_chat("sdk", "acp_sdk_agent.mjs", json { { "AGENT_TOKEN", kSecret } });
    ASSERT_FALSE(chat.empty());
    const std::size_t from = api->events().size();
    api->call("chat.send", { { "chatId", chat }, { "text", "secret" } });
    wait_chat_status(wait_chat_status(from, chat, "running"), chat, "idle");
    json page = api->call("chat.page", { { "chatId", chat } });
    EXPECT_EQ(page.dump().find(kSecret), std::string::npos);
    for (const auto& e : api->events())
        EXPECT_EQ(e.dump().find(kSecret), std::string::npos) << e.dump();
    auto assistant = rows_of(chat, "assistant");
    ASSERT_FALSE(assistant.empty()) << page.dump() << hub.diagnostics();
    // The row holds back a tail that could begin a secret; the session's token is random, so now
    // and then the last letter is such a tail, held across the tool call and written in the row
    // after it. Either way nothing is lost and the secret stays hidden.
    std::string text;
    for (const auto& row : assistant)
        text += row["body"].value("text", "");
    EXPECT_EQ(text, "key=[redacted] done");
    EXPECT_EQ(assistant[0]["body"].value("text", "").rfind("key=[redacted] don", 0), 0u);

    // An agent that declares no image support refuses a message with an image.
    json refused = api->request("chat.send",
        { { "chatId", chat }, { "text", "look" }, { "images", { { { "dataUrl", "data:image/png;base64,AAAA" } } } } });
    EXPECT_EQ(refused["error"]["message"], "This ACP agent does not accept images");

    // Deleting the chat ends its agent; the service shuts down cleanly afterwards.
    EXPECT_TRUE(api->request("chat.delete", { { "chatId", chat } })["ok"].get<bool>());
    EXPECT_EQ(hub.stop(), 0);
}

TEST_F(AcpChat, SavingOrRemovingAnAgentEndsItsKeptProcessAndTheServiceGoesOn)
{
    // After a turn the chat keeps its agent's process; saving the agent again ends it (the next
    // turn starts a new one), and so does removing it.
    const std::string chat = open_chat("kept", "acp_sdk_agent.mjs");
    ASSERT_FALSE(chat.empty());
    for (const char* text : { "hello", "hello again" }) {
        const std::size_t from = api->events().size();
        api->call("chat.send", { { "chatId", chat }, { "text", text } });
        wait_chat_status(wait_chat_status(from, chat, "running"), chat, "idle");
        json renamed = agent_entry("kept", "acp_sdk_agent.mjs");
        renamed["name"] = std::string("Renamed after ") + text;
        ASSERT_TRUE(api->call("acp.save", { { "agent", renamed } }).is_object()) << hub.diagnostics();
    }
    EXPECT_EQ(rows_of(chat, "assistant").size(), 2u);
    const std::size_t from = api->events().size();
    api->call("chat.send", { { "chatId", chat }, { "text", "once more" } });
    wait_chat_status(wait_chat_status(from, chat, "running"), chat, "idle");
    EXPECT_EQ(api->request("acp.remove", { { "id", "kept" } })["ok"], true) << api->last_reply_text();
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

// The rule MCP servers follow: plain settings, named like credentials or not, and the owner's plain
// login values come back as the agent wrote them; two secrets that overlap are masked whole, also
// when cut between chunks; a password in the JSON text an agent writes, and the owner's login
// credential, are masked.
TEST_F(AcpChat, SettingsStayReadableAndEveryFormOfASecretIsRedacted)
{
    const json env { { "OVL_TOKEN", "PREFIX-abcdefgh" }, { "OVL2_TOKEN", "abcdefgh-SUFFIX-LONGER" },
        { "NODE_ENV", "production" }, { "AUTH_DEBUG", "1" }, { "KEYBOARD_THEME", "dark" },
        { "DB_PASSWORD", "pa\"ss\\word-42" } };
    const std::string chat = open_chat("rule", "acp_sdk_agent.mjs", env);
    ASSERT_FALSE(chat.empty());
    const json chunks { "x PREFIX-abcd", "efgh-SUFF", "IX-LONGER y\n", "production build 1.2.1 has 10 files, ",
        "dark theme, debug 1\n", "Alice at /tmp/xauth-owner-77\n", R"({"DB_PASSWORD":"pa\"ss\\word-42"})",
        "\ntoken ghp_ownerLogin0123456789abcd" };
    const std::size_t from = api->events().size();
    api->call("chat.send", { { "chatId", chat }, { "text", "chunks " + chunks.dump() } });
    wait_chat_status(wait_chat_status(from, chat, "running"), chat, "idle");

    std::string text;
    for (const auto& row : rows_of(chat, "assistant"))
        text += row["body"].value("text", "");
    EXPECT_EQ(text,
        "x [redacted] y\nproduction build 1.2.1 has 10 files, dark theme, debug 1\nAlice at /tmp/xauth-owner-77\n"
        R"({"DB_PASSWORD":"[redacted]"})"
        "\ntoken [redacted]");
    std::string shown;
    for (std::size_t i = from; i < api->events().size(); ++i) {
        const json& e = api->events()[i];
        if (e.value("ev", "") == "row.delta" && e["chatId"] == chat)
            shown += e["text"].get<std::string>();
    }
    EXPECT_EQ(shown, text);
    for (const char* piece : { "SUFFIX", "abcdefgh", "word-42", "ghp_owner" })
        EXPECT_EQ(text.find(piece), std::string::npos) << piece;
}

TEST_F(AcpChat, AnAnswerInTwoThousandChunksIsShownPieceByPieceAndStoredInAFewWrites)
{
    const std::string chat = open_chat("sdk", "acp_sdk_agent.mjs");
    ASSERT_FALSE(chat.empty());
    const std::int64_t before = bytes_written(hub.pid());
    ASSERT_GE(before, 0);
    const std::size_t from = api->events().size();
    api->call("chat.send", { { "chatId", chat }, { "text", "pieces 2000" } });
    wait_chat_status(wait_chat_status(from, chat, "running"), chat, "idle");
    const std::int64_t written = bytes_written(hub.pid()) - before;

    std::string expected;
    for (int i = 0; i < 2000; ++i)
        expected += piece_text(i);
    auto assistant = rows_of(chat, "assistant");
    ASSERT_EQ(assistant.size(), 1u);
    EXPECT_EQ(assistant[0]["status"], "done");
    EXPECT_EQ(assistant[0]["body"]["text"], expected);
    // Every chunk reached the interface as it came, in order.
    std::string shown;
    std::size_t deltas = 0;
    for (std::size_t i = from; i < api->events().size(); ++i) {
        const json& e = api->events()[i];
        if (e.value("ev", "") == "row.delta" && e["chatId"] == chat) {
            shown += e["text"].get<std::string>();
            ++deltas;
        }
    }
    EXPECT_EQ(deltas, 2000u);
    EXPECT_EQ(shown, expected);
    // The answer is about 42 KB: stored a few times, not once per chunk (that wrote over 100 MB).
    EXPECT_LT(written, 1 << 20) << "bytes written by the service during the turn";
}

} // namespace
} // namespace vindo::test
