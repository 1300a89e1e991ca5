// The service on a disk that fills up under a turn: a finished reply the disk refuses is stored
// whole once there is room again, and so is an agent's answer (its usage counted once); the chat
// does not stay "running" with nothing running; the owner's stop takes effect at once while the
// disk is full.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "support/fake_provider.hpp"
#include "support/small_disk.hpp"

namespace vindo::test {
namespace {

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_MOUNT_RIGHT(disk);
        api = open_session(hub);
        ASSERT_TRUE(api);
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-test");
        ASSERT_TRUE(saved.is_object());
        connection_id = saved["id"];
    }

    FakeProvider fake;
    SmallDisk disk;
    HubProcess hub { {}, false, [this](const std::filesystem::path& home) { disk.mount_on(home, "24m"); } };
    std::unique_ptr<ApiSession> api;
    std::string connection_id;

    // 64 pieces of 64 KiB, 4 MB in all: more than the room the tests leave.
    struct LongReply {
        std::vector<std::string> deltas;
        std::string text;
    };
    static LongReply long_reply()
    {
        LongReply reply;
        for (int i = 0; i < 64; ++i) {
            reply.deltas.push_back(std::to_string(i) + ": " + std::string(64 * 1024, 'a' + i % 26));
            reply.text += reply.deltas.back();
        }
        return reply;
    }

    // A chat on `request`, followed by the client; its id (empty when it could not be made).
    std::string followed_chat(const json& request)
    {
        json chat = api->call("chat.create", request);
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        EXPECT_TRUE(api->call("subscribe", { { "topics", { "chat:" + id } } }).is_object());
        return id;
    }

    // Sends `text` and waits for the reply's row: its seq (null when none came).
    json send_for_reply(const std::string& id, const std::string& text)
    {
        EXPECT_EQ(api->call("chat.send", { { "chatId", id }, { "text", text } })["queued"], false);
        json added = api->wait_event([&](const json& e) {
            return is_event(e, "row.added") && e["chatId"] == id && e["row"]["kind"] == "assistant";
        });
        return added.is_object() ? added["row"]["seq"] : json();
    }

    // Waits (up to 90 s: a loaded machine streams the 4 MB slowly) until the service has logged
    // `words`.
    void wait_logged(const std::string& words)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (hub.diagnostics().find(words) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // A client that reads the chat now (it reloads) sees it as it was told: not running, and with
    // the status of the last "chat.updated".
    void expect_read_as(const std::string& id, const std::string& status)
    {
        json got = api->call("chat.get", { { "chatId", id } });
        EXPECT_EQ(got["running"], false);
        EXPECT_EQ(got["status"], status);
        json listed = api->call("chats.list");
        ASSERT_TRUE(listed.is_object() || listed.is_array()) << listed.dump();
        const json& chats = listed.is_object() ? listed["chats"] : listed;
        bool found = false;
        for (const auto& c : chats)
            if (c["id"] == id) {
                found = true;
                EXPECT_EQ(c["status"], status);
                EXPECT_EQ(c["running"], false);
            }
        EXPECT_TRUE(found) << listed.dump().substr(0, 500);
    }
};

TEST_F(FullDisk, AFinishedReplyTheDiskRefusesIsStoredDoneOnceThereIsRoom)
{
    // A reply of 4 MB: more than the room left, which the user's row and the reply row's start
    // still fit in.
    const auto [deltas, text] = long_reply();
    fake.push(sse_answer(ResponseEvents().text(deltas).completed()));
    const std::string id = followed_chat({ { "connectionId", connection_id }, { "title", "Full disk" } });
    ASSERT_FALSE(id.empty());

    disk.fill(512 * 1024);
    const json seq = send_for_reply(id, "Write a long answer");
    ASSERT_FALSE(seq.is_null()) << hub.diagnostics();

    // The disk refuses the reply: the service says so, tries again, and the chat still works on it.
    // A loaded machine streams the 4 MB slowly: the room is given back only once the refusal is seen.
    wait_logged("could not be stored");
    ASSERT_NE(hub.diagnostics().find("database or disk is full"), std::string::npos) << hub.diagnostics();
    EXPECT_EQ(api->call("chat.get", { { "chatId", id } })["running"], true);

    disk.free_space();
    json ended = api->wait_event(
        [&](const json& e) { return is_event(e, "row.updated") && e["chatId"] == id && e["row"]["seq"] == seq; });
    ASSERT_TRUE(ended.is_object()) << hub.diagnostics();
    EXPECT_EQ(ended["row"]["status"], "done");
    EXPECT_FALSE(ended["row"]["body"].contains("error")) << ended["row"]["body"]["error"].dump();
    EXPECT_EQ(ended["row"]["body"]["text"], text);
    EXPECT_TRUE(ended["row"]["body"].contains("spend"));
    EXPECT_TRUE(api->wait_event([&](const json& e) { return chat_status(e, id, "idle"); }).is_object())
        << hub.diagnostics();
    json got = api->call("chat.get", { { "chatId", id } });
    EXPECT_EQ(got["running"], false);
    EXPECT_EQ(got["status"], "idle");
}

TEST_F(FullDisk, AStopTakesEffectAtOnceAndWhatItLeavesIsStoredOnceThereIsRoom)
{
    // 4 MB streamed, then the provider goes silent with the stream open.
    const auto [deltas, text] = long_reply();
    fake.push(stall_after(ResponseEvents().text(deltas).events()));
    const std::string id = followed_chat({ { "connectionId", connection_id }, { "title", "Full disk" } });
    ASSERT_FALSE(id.empty());
    const json seq = send_for_reply(id, "Write a long answer");
    ASSERT_FALSE(seq.is_null()) << hub.diagnostics();
    std::size_t streamed = 0;
    ASSERT_TRUE(api->wait_event([&](const json& e) {
                       if (is_event(e, "row.delta") && e["chatId"] == id && e.contains("text"))
                           streamed += e["text"].get_ref<const std::string&>().size();
                       return streamed >= text.size();
                   })
                    .is_object())
        << hub.diagnostics();

    disk.fill(64 * 1024);
    const std::size_t from = api->events().size();
    const auto asked = std::chrono::steady_clock::now();
    json stopped = api->request("chat.stop", { { "chatId", id } });
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(stopped["result"]["stopped"], true) << stopped.dump();
    // Told at once as no longer running, while nothing of its end could be stored yet.
    auto told = api->wait_event_index(from, [&](const json& e) {
        return is_event(e, "chat.updated") && e["chat"]["id"] == id && e["chat"]["status"] != "running";
    });
    ASSERT_TRUE(told) << hub.diagnostics();
    EXPECT_EQ(api->events()[*told]["chat"]["status"], "paused");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    expect_read_as(id, "paused");
    // The refusal is logged when the store is tried, which may come after the event: the room is
    // given back only once it is seen, so what follows is stored after the disk refused it.
    wait_logged("database or disk is full");
    ASSERT_NE(hub.diagnostics().find("database or disk is full"), std::string::npos) << hub.diagnostics();

    // Once there is room the reply is stored as stopped, whole, and the chat is paused for good.
    disk.free_space();
    auto ended_at = api->wait_event_index(from, [&](const json& e) {
        return is_event(e, "row.updated") && e["chatId"] == id && e["row"]["seq"] == seq
            && e["row"]["status"] != "streaming";
    });
    ASSERT_TRUE(ended_at) << hub.diagnostics();
    const json ended = api->events()[*ended_at];
    EXPECT_EQ(ended["row"]["status"], "stopped");
    EXPECT_EQ(ended["row"]["body"]["text"], text);
    // The status stored after the reply is told after it. (The write-ahead log may still have room
    // from the streamed pieces: the end is then stored at once, and that status is the stop's word.)
    EXPECT_TRUE(
        api->wait_event_index(*ended_at + 1, [&](const json& e) { return chat_status(e, id, "paused"); }).has_value())
        << hub.diagnostics();
    json got = api->call("chat.get", { { "chatId", id } });
    EXPECT_EQ(got["running"], false);
    EXPECT_EQ(got["status"], "paused");
}

TEST_F(FullDisk, AStopAfterTheReplyCameEndsItStoppedOnceThereIsRoom)
{
    // The whole reply comes, and the disk refuses it: the owner stops the chat while it waits.
    const auto [deltas, text] = long_reply();
    fake.push(sse_answer(ResponseEvents().text(deltas).completed()));
    const std::string id = followed_chat({ { "connectionId", connection_id }, { "title", "Full disk" } });
    ASSERT_FALSE(id.empty());
    disk.fill(512 * 1024);
    const json seq = send_for_reply(id, "Write a long answer");
    ASSERT_FALSE(seq.is_null()) << hub.diagnostics();
    wait_logged("could not be stored");
    ASSERT_NE(hub.diagnostics().find("database or disk is full"), std::string::npos) << hub.diagnostics();

    const std::size_t from = api->events().size();
    ASSERT_EQ(api->call("chat.stop", { { "chatId", id } })["stopped"], true);
    ASSERT_TRUE(api->wait_event_index(from, [&](const json& e) { return chat_status(e, id, "paused"); }))
        << hub.diagnostics();
    expect_read_as(id, "paused");

    disk.free_space();
    auto ended_at = api->wait_event_index(from, [&](const json& e) {
        return is_event(e, "row.updated") && e["chatId"] == id && e["row"]["seq"] == seq
            && e["row"]["status"] != "streaming";
    });
    ASSERT_TRUE(ended_at) << hub.diagnostics();
    const json ended = api->events()[*ended_at];
    EXPECT_EQ(ended["row"]["status"], "stopped");
    EXPECT_FALSE(ended["row"]["body"].contains("error")) << ended["row"]["body"]["error"].dump();
    EXPECT_EQ(ended["row"]["body"]["text"], text);
    // Whatever the chat is told after the stop says it paused, and so does what it stores.
    for (auto at = api->wait_event_index(
             *ended_at, [&](const json& e) { return is_event(e, "chat.updated"); }, std::chrono::seconds(3));
         at; at = api->wait_event_index(
                 *at + 1, [&](const json& e) { return is_event(e, "chat.updated"); }, std::chrono::seconds(3)))
        EXPECT_EQ(api->events()[*at]["chat"]["status"], "paused");
    expect_read_as(id, "paused");
}

TEST_F(FullDisk, AnAgentsAnswerTheDiskRefusesIsKeptAndStoredOnceThereIsRoom)
{
    json agent { { "id", "sdk" }, { "name", "SDK agent" }, { "command", "node" },
        { "args", { std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers/acp_sdk_agent.mjs" } }, { "env", json::object() },
        { "sandbox", false } };
    ASSERT_TRUE(api->call("acp.save", { { "agent", agent } }).is_object());
    const std::string id = followed_chat({ { "engine", "acp:sdk" } });
    ASSERT_FALSE(id.empty());

    // An answer of 4 MB, more than the room left.
    disk.fill(512 * 1024);
    const json seq = send_for_reply(id, "pieces 64 65536");
    ASSERT_FALSE(seq.is_null()) << hub.diagnostics();
    wait_logged("could not be stored");
    ASSERT_NE(hub.diagnostics().find("database or disk is full"), std::string::npos) << hub.diagnostics();
    EXPECT_EQ(api->call("chat.get", { { "chatId", id } })["running"], true);

    disk.free_space();
    json ended = api->wait_event([&](const json& e) {
        return is_event(e, "row.updated") && e["chatId"] == id && e["row"]["seq"] == seq
            && e["row"]["status"] != "streaming";
    });
    ASSERT_TRUE(ended.is_object()) << hub.diagnostics();
    EXPECT_EQ(ended["row"]["status"], "done");
    EXPECT_FALSE(ended["row"]["body"].contains("error")) << ended["row"]["body"]["error"].dump();
    EXPECT_EQ(ended["row"]["body"]["stopReason"], "end_turn");
    // Each piece is 65,536 characters, one of them of two bytes.
    EXPECT_EQ(ended["row"]["body"]["text"].get_ref<const std::string&>().size(), 64u * 65537);
    EXPECT_TRUE(api->wait_event([&](const json& e) { return chat_status(e, id, "idle"); }).is_object())
        << hub.diagnostics();
    json got = api->call("chat.get", { { "chatId", id } });
    EXPECT_EQ(got["running"], false);
    EXPECT_EQ(got["status"], "idle");
    // The answer's usage is counted once, however often its store was tried.
    EXPECT_EQ(got["usage"]["requests"], 1) << got["usage"].dump();
    // A reader of the chat finds the answer stored as it was told.
    json page = api->call("chat.page", { { "chatId", id } });
    ASSERT_TRUE(page.is_object()) << page.dump().substr(0, 300);
    bool found = false;
    for (const auto& r : page["rows"])
        if (r["seq"] == seq) {
            found = true;
            EXPECT_EQ(r["status"], "done");
        }
    EXPECT_TRUE(found);
}

} // namespace
} // namespace vindo::test
