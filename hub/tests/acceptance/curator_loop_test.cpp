// The memory curator through the built service: a chat's turn saves two notes that say the same
// thing, the curator's clock moves one tick past the hour its gate waits for, and the loop merges
// them through the scripted model; the interface hears of it on the "memory" topic.

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "support/fake_provider.hpp"

namespace vindo::test {
namespace {

class CuratorLoop : public ::testing::Test {
protected:
    CuratorLoop()
        : clock_file((clock_dir / "curator-clock").string())
        , hub({ "VINDO_HUB_CURATOR_CLOCK_FILE=" + clock_file })
    {
    }

    void SetUp() override
    {
        api = open_session(hub);
        ASSERT_TRUE(api);
        api->call("subscribe", { { "topics", { "memory" } } });
    }

    // Moves the curator's clocks this far ahead of the real ones.
    void set_clock_ahead(std::int64_t ms) { write_file(clock_file, std::to_string(ms)); }

    TempHome clock_dir;
    std::string clock_file;
    FakeProvider fake;
    HubProcess hub;
    std::unique_ptr<ApiSession> api;
};

TEST_F(CuratorLoop, DuplicateNotesAreMergedWithinOneTick)
{
    json saved = save_scripted_connection(*api, fake.base_url(), "sk-curator-loop-test");
    ASSERT_TRUE(saved.is_object());
    const std::string connection_id = saved["id"];
    json status = api->call("memory.configure", { { "curatorConnection", connection_id } });
    EXPECT_EQ(status["connectionId"], connection_id);
    EXPECT_EQ(status["usingConnectionId"], connection_id);
    EXPECT_EQ(status["running"], false);

    json first = { { "kind", "knowledge" }, { "topic", "Release day" }, { "text", "Releases ship on Fridays" },
        { "source", "agent" } };
    json second = { { "kind", "knowledge" }, { "topic", "Shipping" }, { "text", "We ship a release every Friday" },
        { "source", "agent" } };
    fake.push(sse_answer(ResponseEvents()
                             .function_call("c1", "memory_save", first.dump())
                             .function_call("c2", "memory_save", second.dump())
                             .completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Saved both." }).completed()));
    json chat = api->call("chat.create", { { "connectionId", connection_id }, { "title", "Releases" } });
    ASSERT_TRUE(chat.is_object());
    const std::string chat_id = chat["id"];
    api->call("subscribe", { { "topics", { "chat:" + chat_id } } });
    std::size_t from = api->events().size();
    ASSERT_EQ(api->request("chat.send", { { "chatId", chat_id }, { "text", "We release on Fridays" } })["ok"], true);
    auto working = api->wait_event_index(from, [&](const json& e) { return chat_status(e, chat_id, "running"); });
    ASSERT_TRUE(working) << hub.diagnostics();
    ASSERT_TRUE(api->wait_event_index(*working, [&](const json& e) { return chat_status(e, chat_id, "idle"); }))
        << hub.diagnostics();
    ASSERT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(api->call("memory.configure", { { "curatorConnection", connection_id } })["pending"], 2);

    // The hub has only just started: however often the loop ticks now, its gate stays shut.
    json answer = { { "actions",
        { { { "do", "merge" }, { "ids", { 1, 2 } }, { "text", "Releases ship on Fridays" },
            { "reason", "the same fact twice" } } } } };
    fake.push(sse_answer(ResponseEvents().text({ "Merging. ", answer.dump() }).completed(usage_json(40, 9))));
    from = api->events().size();
    set_clock_ahead(3'600'000 + 30'000);

    auto changed = api->wait_event_index(from, [](const json& e) {
        return is_event(e, "memory.changed") && e["ids"] == json::array({ 1, 2 });
    });
    ASSERT_TRUE(changed) << hub.diagnostics();
    json done = api->wait_event([](const json& e) { return is_event(e, "memory.curator") && e["state"] == "done"; });
    ASSERT_TRUE(done.is_object()) << hub.diagnostics();
    EXPECT_EQ(done["result"]["applied"], 1);
    EXPECT_EQ(done["result"]["fresh"], 2);
    EXPECT_EQ(done["result"]["usage"]["output_tokens"], 9);

    ASSERT_EQ(fake.request_count(), 3u);
    const auto sent = fake.requests()[2];
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer sk-curator-loop-test");
    const std::string lines = sent.json["input"][1]["content"][0]["text"];
    EXPECT_NE(lines.find("\"text\":\"Releases ship on Fridays\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"text\":\"We ship a release every Friday\""), std::string::npos) << lines;

    // Nothing waits any more: a run asked for now finds no new note.
    json curated = api->call("memory.curate");
    EXPECT_EQ(curated, json::parse(R"({"applied":0,"asked":0,"notes":0,"skipped":0})"));
    status = api->call("memory.configure", { { "curatorConnection", connection_id } });
    EXPECT_EQ(status["pending"], 0);
    EXPECT_EQ(status["result"], done["result"]);
    EXPECT_EQ(hub.stop(), 0);
}

} // namespace
} // namespace vindo::test
