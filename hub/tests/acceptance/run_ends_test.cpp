// A message sent the moment a run is shown to have ended is run: after a stop ("paused"), after a
// broken stream ("error"), and after a stop whose end waits for the writer another process holds.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "outside_connection.hpp"
#include "support/fake_provider.hpp"

namespace vindo::test {
namespace {

// Whether the provider request carries a user message with `text`.
bool asks_about(const RecordedRequest& request, const std::string& text)
{
    return request.body.find(text) != std::string::npos;
}

class RunEnds : public ::testing::Test {
protected:
    void SetUp() override
    {
        api = open_session(hub);
        ASSERT_TRUE(api);
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-test");
        ASSERT_TRUE(saved.is_object());
        connection_id = saved["id"];
        // A broken stream ends the turn at once.
        ASSERT_TRUE(
            api->call("retries.set", { { "enabled", false }, { "count", 0 }, { "delaySeconds", 1 } }).is_object());
        // The first message of each chat never gets its whole answer (it breaks off a second
        // after it began, or never ends); the one sent after the run's end does.
        fake.respond([](const RecordedRequest& request) -> std::optional<FakeAnswer> {
            if (asks_about(request, "After the end"))
                return sse_answer(ResponseEvents().text({ "Answered." }).completed());
            if (asks_about(request, "Break"))
                return sse_answer(ResponseEvents().text({ "Half" }).events(), std::chrono::milliseconds(1000));
            return stall_after(ResponseEvents().text({ "Half" }).events());
        });
    }

    // A titled chat `api` follows, working on `text`, whose answer has begun.
    static std::string working_chat(ApiSession& api, const std::string& connection_id, const std::string& text)
    {
        json chat = api.call("chat.create", { { "connectionId", connection_id }, { "title", text } });
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        EXPECT_TRUE(api.call("subscribe", { { "topics", { "chat:" + id } } }).is_object());
        EXPECT_EQ(api.call("chat.send", { { "chatId", id }, { "text", text } })["queued"], false);
        EXPECT_TRUE(
            api.wait_event([&](const json& e) { return is_event(e, "row.delta") && e["chatId"] == id; }).is_object());
        return id;
    }

    // After the chat was told the event at `from`, the message "After the end" is answered and the
    // chat ends idle with that answer, its queue empty.
    static void expect_answered(ApiSession& api, const std::string& id, std::size_t from)
    {
        json told = api.events()[from];
        json answered = api.wait_event(
            [&](const json& e) {
                return is_event(e, "row.updated") && e["chatId"] == id && e["row"]["kind"] == "assistant"
                    && e["row"]["status"] == "done" && e["row"]["body"].value("text", "") == "Answered.";
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(answered.is_object()) << "the message stayed unrun after " << told.dump().substr(0, 200) << "\n"
                                          << api.call("chat.queue", { { "chatId", id } }).dump();
        EXPECT_TRUE(api.wait_event([&](const json& e) { return chat_status(e, id, "idle"); }).is_object());
        EXPECT_EQ(api.call("chat.queue", { { "chatId", id } }), json::array());
    }

    FakeProvider fake;
    HubProcess hub;
    std::unique_ptr<ApiSession> api;
    std::string connection_id;
};

TEST_F(RunEnds, AMessageSentAsTheRunIsShownToEndIsRun)
{
    struct Case {
        const char* name;
        const char* begin; // the first message: its answer never ends, or breaks off
        bool stop; // the owner stops the chat
        const char* status;
    };
    // Each send races the run's release: several clients at once, each with a chat of its own.
    constexpr int kClients = 8;
    for (const Case& c : { Case { "stop", "Wait", true, "paused" }, Case { "broken", "Break", false, "error" } }) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(hub.new_login());
        const std::string token = hub.sign_in();
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                ApiSession client(hub.port(), token);
                ASSERT_TRUE(client.ok());
                const std::string id = working_chat(
                    client, connection_id, std::string(c.begin) + " " + c.name + " " + std::to_string(i));
                ASSERT_FALSE(id.empty());
                if (c.stop) {
                    ASSERT_EQ(client.call("chat.stop", { { "chatId", id } })["stopped"], true);
                }
                auto told = client.wait_event_index(0, [&](const json& e) { return chat_status(e, id, c.status); });
                ASSERT_TRUE(told);
                // Sent at once: the chat the client was shown has no run.
                json sent = client.call("chat.send", { { "chatId", id }, { "text", "After the end" } });
                EXPECT_EQ(sent["queued"], false) << sent.dump();
                expect_answered(client, id, *told);
            });
        for (auto& t : clients)
            t.join();
    }
}

TEST_F(RunEnds, AMessageSentWhileTheStoppedRunsEndWaitsForTheWriterIsRun)
{
    const std::string id = working_chat(*api, connection_id, "Held");
    ASSERT_FALSE(id.empty());

    // Another process holds the writer as the stop comes: the chat is shown "paused" while the
    // run's end waits for storage.
    OutsideConnection outside(hub.home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    const std::size_t before = api->events().size();
    ASSERT_EQ(api->call("chat.stop", { { "chatId", id } })["stopped"], true);
    auto told = api->wait_event_index(before, [&](const json& e) { return chat_status(e, id, "paused"); });
    ASSERT_TRUE(told) << hub.diagnostics();
    EXPECT_EQ(api->call("chat.get", { { "chatId", id } })["running"], false);

    // The message waits for the writer too; the other process lets go a moment later.
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        outside.end();
    });
    json sent = api->request("chat.send", { { "chatId", id }, { "text", "After the end" } });
    release.get();
    ASSERT_EQ(sent["ok"], true) << sent.dump();
    expect_answered(*api, id, *told);
}

} // namespace
} // namespace vindo::test
