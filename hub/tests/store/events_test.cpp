#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/events.hpp"

using namespace vindo;

TEST(EventBus, PublishSetsEvAndSerialisesSorted)
{
    auto bus = new_event_bus();
    auto rx = subscribe_events(*bus);
    publish_event(*bus, { "chat:abc", "sidebar" }, "row.added", json::parse(R"({"ev":"x","a":1})"));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->kind, Received::Kind::Event);
    EXPECT_EQ(got->event->json, R"({"a":1,"ev":"row.added"})");
    EXPECT_EQ(got->event->topics, (std::vector<std::string> { "chat:abc", "sidebar" }));
    EXPECT_FALSE(rx.try_receive());
}

TEST(EventBus, EventsWithoutReceiversAreDropped)
{
    auto bus = new_event_bus();
    publish_event(*bus, { "sidebar" }, "a", json::object());
    auto rx = subscribe_events(*bus);
    EXPECT_FALSE(rx.try_receive());
    publish_event(*bus, { "sidebar" }, "b", json::object());
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event->json, R"({"ev":"b"})");
}

TEST(EventBus, LaggingReceiverGetsOneReportThenTheOldestHeldEvent)
{
    auto bus = new_event_bus();
    auto slow = subscribe_events(*bus);
    auto fast = subscribe_events(*bus);
    const int total = static_cast<int>(kEventSlots) + 1;
    int fast_seen = 0;
    for (int i = 0; i < total; ++i) {
        publish_event(*bus, { "inbox" }, "n", json { { "i", i } });
        auto got = fast.try_receive();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->kind, Received::Kind::Event);
        EXPECT_EQ(got->event->json, dump_json(json { { "ev", "n" }, { "i", i } }));
        ++fast_seen;
    }
    EXPECT_EQ(fast_seen, total);
    auto lag = slow.try_receive();
    ASSERT_TRUE(lag);
    ASSERT_EQ(lag->kind, Received::Kind::Lagged);
    EXPECT_EQ(lag->missed, 1u);
    auto next = slow.try_receive();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->kind, Received::Kind::Event);
    EXPECT_EQ(next->event->json, R"({"ev":"n","i":1})");
    int rest = 0;
    while (auto r = slow.try_receive()) {
        ASSERT_EQ(r->kind, Received::Kind::Event);
        ++rest;
    }
    EXPECT_EQ(rest, total - 2);
}

TEST(EventBus, WakerAndBlockingReceiveAndClose)
{
    auto bus = new_event_bus();
    auto rx = subscribe_events(*bus);
    std::atomic<int> wakes { 0 };
    rx.set_waker([&] { ++wakes; });
    EXPECT_FALSE(rx.receive_for(std::chrono::milliseconds(5)));
    std::thread publisher([&] { publish_event(*bus, { "memory" }, "memory.changed", json::object()); });
    auto got = rx.receive();
    publisher.join();
    EXPECT_EQ(got.kind, Received::Kind::Event);
    EXPECT_EQ(wakes.load(), 1);
    publish_event(*bus, { "memory" }, "last", json::object());
    bus.reset();
    EXPECT_EQ(rx.receive().event->json, R"({"ev":"last"})");
    EXPECT_EQ(rx.receive().kind, Received::Kind::Closed);
}

struct TopicCase {
    std::string topic;
    bool known;
};

class KnownTopic : public ::testing::TestWithParam<TopicCase> { };

TEST_P(KnownTopic, Check)
{
    EXPECT_EQ(is_known_topic(GetParam().topic), GetParam().known) << GetParam().topic;
}

INSTANTIATE_TEST_SUITE_P(Topics, KnownTopic,
    ::testing::Values(TopicCase { "inbox", true }, TopicCase { "memory", true }, TopicCase { "sidebar", true },
        TopicCase { "browser", true }, TopicCase { "terminal", true }, TopicCase { "terminals", false },
        TopicCase { "Inbox", false }, TopicCase { "", false }, TopicCase { "chat:", false },
        TopicCase { "chat:" + std::string(64, 'a'), true }, TopicCase { "chat:" + std::string(65, 'a'), false },
        TopicCase { "chat:a_b", false }, TopicCase { "tasks:a/b", false }, TopicCase { "tasks:12-34", true },
        TopicCase { "chat:AZaz09-", true }, TopicCase { "tasks:", false }, TopicCase { "chat:a@b", false }),
    [](const auto& info) { return "case" + std::to_string(info.index); });
