#include <gtest/gtest.h>

#include <filesystem>

#include "engine/chat_events.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::TempHome;
using vindo::test::TestHub;

TEST(ChatEvents, RowEventsKeepRowOrderAndStripSeeds)
{
    TestHub t;
    auto rx = subscribe_events(*t.hub().bus);
    Row row { "c1", 1, "seed", "done", 5, 6, { { "chatId", "src" }, { "upTo", 2 }, { "rows", json::array() } } };
    publish_row_event(t.hub(), "row.added", row);
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event->topics, (std::vector<std::string> { "chat:c1" }));
    EXPECT_EQ(got->event->json,
        R"({"chatId":"c1","ev":"row.added","row":{"chatId":"c1","seq":1,"kind":"seed","status":"done","createdAt":5,"updatedAt":6,"body":{"chatId":"src","upTo":2}}})");
}

TEST(ChatEvents, ChatUpdatedGoesToSidebarAndTheChat)
{
    TestHub t;
    auto id = t.make_chat("T");
    auto rx = subscribe_events(*t.hub().bus);
    publish_chat_updated(t.hub(), *get_chat(t.hub(), id));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event->topics, (std::vector<std::string> { "sidebar", "chat:" + id }));
    auto j = json::parse(got->event->json);
    EXPECT_EQ(j["ev"], "chat.updated");
    EXPECT_TRUE(j["chat"].contains("waiting"));
    EXPECT_TRUE(j["chat"]["waiting"].is_null());
    EXPECT_EQ(j["chat"]["title"], "T");
}

TEST(OpenHub, CreatesMissingHomeAndFillsThePolicySlot)
{
    TempHome base;
    auto home = (base / "a" / "b" / "home").string();
    auto hub = open_hub(home, { { "HOME", base.str() } }, {});
    ASSERT_TRUE(hub) << hub.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(home));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home) / "hub.db"));
    EXPECT_TRUE((*hub)->db->agent_policy().has_value());
    EXPECT_GT((*hub)->started_at, 0);
    EXPECT_EQ((*hub)->home, home);
}
