/*
 * Exercises the event bus from publishing to receiving: a publish turns topics, a name and a JSON
 * payload into one event, which subscribers then pull in order through polling, timed or blocking
 * receives. Receivers that name no topics see the whole stream, while those that call
 * follow_topics get only matching events and have a backlog of their own. A receiver that falls
 * behind first gets a Lagged report with the number missed, then the oldest event still held.
 * Wakers are callbacks run on publishing, unless an EventWakes scope on the publishing thread
 * collects them for a later wake(). Destroying the bus ends each stream with Closed, after the
 * events already waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/events.hpp"
#include "util/json.hpp"

using namespace vindo;

TEST(EventBus, PublishSetsEvAndSerialisesSorted)
{
    auto bus = new_event_bus();
    auto rx = subscribe_events(*bus);
    // The payload brings its own "ev" ahead of "a", so one call shows both rules: the event name
    // replaces the payload's "ev", "x" becoming "row.added", and the keys come out sorted.
    publish_event(*bus, { "chat:abc", "sidebar" }, "row.added", json::parse(R"({"ev":"x","a":1})"));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->kind, Received::Kind::Event);
    EXPECT_EQ(got->event->json, R"({"a":1,"ev":"row.added"})");
    EXPECT_EQ(got->event->topics, (std::vector<std::string> { "chat:abc", "sidebar" }));
    // An event with two topics is still one event, so nothing is left after the first receive.
    EXPECT_FALSE(rx.try_receive());
}

TEST(EventBus, EventsWithoutReceiversAreDropped)
{
    auto bus = new_event_bus();
    publish_event(*bus, { "sidebar" }, "a", json::object());
    // Subscribing starts at the present: "a" went out before this receiver existed and is never
    // seen, while "b" is.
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
    // One event more than the bus has slots, the smallest number that makes an undrained receiver
    // lose something.
    const int total = static_cast<int>(kEventSlots) + 1;
    int fast_seen = 0;
    for (int i = 0; i < total; ++i) {
        publish_event(*bus, { "inbox" }, "n", json { { "i", i } });
        // Draining after each publish keeps this receiver level with the bus, so it gets all the
        // events although the slow one beside it loses one.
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
    // Event 0 was pushed out, so reading resumes at event 1. The report itself uses up no event.
    auto next = slow.try_receive();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->kind, Received::Kind::Event);
    EXPECT_EQ(next->event->json, R"({"ev":"n","i":1})");
    int rest = 0;
    while (auto r = slow.try_receive()) {
        ASSERT_EQ(r->kind, Received::Kind::Event);
        ++rest;
    }
    // Of the total, one event was missed and one was taken just above. The remaining total - 2
    // arrive with no second lag report.
    EXPECT_EQ(rest, total - 2);
}

// Large events age out by their size: a client that saved a large draft many times and then
// left holds no more than the bus's byte budget.
TEST(EventBus, LargeEventsAreBoundedByBytes)
{
    auto bus = new_event_bus();
    auto slow = subscribe_events(*bus);
    const std::string draft(512 * 1024, 'd');
    // About 100 MiB in all at 512 KiB apiece. A lag report here comes from the byte budget as long
    // as 200 events would fit in the slots.
    const int total = 200;
    for (int i = 0; i < total; ++i)
        publish_event(*bus, { "chat:c1" }, "chat.draft", json { { "i", i }, { "text", draft } });

    auto lag = slow.try_receive();
    ASSERT_TRUE(lag);
    ASSERT_EQ(lag->kind, Received::Kind::Lagged);
    std::size_t held = 0;
    std::uint64_t count = 0;
    int last = -1;
    while (auto r = slow.try_receive()) {
        ASSERT_EQ(r->kind, Received::Kind::Event);
        held += r->event->json.size();
        ++count;
        last = json::parse(r->event->json)["i"].get<int>();
    }
    EXPECT_LE(held, kEventBytes);
    // The lower bound catches a bus that throws away far more than the budget demands.
    EXPECT_GT(held, kEventBytes / 2);
    EXPECT_EQ(last, total - 1);
    // Each event is either counted as missed or delivered, so the report can be relied on for the
    // exact size of the gap.
    EXPECT_EQ(lag->missed + count, static_cast<std::uint64_t>(total));

    // An event larger than the whole budget is still delivered.
    publish_event(*bus, { "chat:c1" }, "huge", json { { "text", std::string(kEventBytes + 1, 'h') } });
    // The receiver was emptied above, so the huge event is the first thing it finds, with no lag
    // report before it.
    auto huge = slow.try_receive();
    ASSERT_TRUE(huge);
    ASSERT_EQ(huge->kind, Received::Kind::Event);
    EXPECT_GT(huge->event->json.size(), kEventBytes);
}

TEST(EventBus, WakerAndBlockingReceiveAndClose)
{
    auto bus = new_event_bus();
    auto rx = subscribe_events(*bus);
    std::atomic<int> wakes { 0 };
    rx.set_waker([&] { ++wakes; });
    // With nothing published the timed wait comes back empty, and it does not run the waker: the
    // count below is still 1 after one publish.
    EXPECT_FALSE(rx.receive_for(std::chrono::milliseconds(5)));
    std::thread publisher([&] { publish_event(*bus, { "memory" }, "memory.changed", json::object()); });
    auto got = rx.receive();
    // Joining before the count is read matters: receive() may return while the publisher is still
    // on its way to calling the waker.
    publisher.join();
    EXPECT_EQ(got.kind, Received::Kind::Event);
    EXPECT_EQ(wakes.load(), 1);
    publish_event(*bus, { "memory" }, "last", json::object());
    // The receiver outlives the bus. The event published before the reset is still handed over,
    // and only then does receive() report Closed instead of blocking.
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

// The cases pin the edges: names match by exact case, "chat:" and "tasks:" need an id, 64
// characters pass and 65 do not, and letters, digits and hyphens are accepted while "_", "/" and
// "@" are refused. Tests are named by index because topics hold characters that GoogleTest names
// may not.
INSTANTIATE_TEST_SUITE_P(Topics, KnownTopic,
    ::testing::Values(TopicCase { "inbox", true }, TopicCase { "memory", true }, TopicCase { "sidebar", true },
        TopicCase { "browser", true }, TopicCase { "terminal", true }, TopicCase { "terminals", false },
        TopicCase { "Inbox", false }, TopicCase { "", false }, TopicCase { "chat:", false },
        TopicCase { "chat:" + std::string(64, 'a'), true }, TopicCase { "chat:" + std::string(65, 'a'), false },
        TopicCase { "chat:a_b", false }, TopicCase { "tasks:a/b", false }, TopicCase { "tasks:12-34", true },
        TopicCase { "chat:AZaz09-", true }, TopicCase { "tasks:", false }, TopicCase { "chat:a@b", false }),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A receiver that follows topics is given their events once each, is woken only for them, lags
// only on its own backlog, and a change of topics drops what it no longer follows.
TEST(EventBus, RoutedReceiversGetOnlyTheirTopics)
{
    auto bus = new_event_bus();
    auto ring = subscribe_events(*bus);
    auto routed = subscribe_events(*bus);
    auto idle = subscribe_events(*bus);
    std::atomic<int> woken { 0 }, idle_woken { 0 };
    routed.set_waker([&] { ++woken; });
    idle.set_waker([&] { ++idle_woken; });
    routed.follow_topics({ "chat:a", "sidebar" });
    // An empty list means following nothing, unlike never calling follow_topics, which leaves a
    // receiver on the whole stream as `ring` is.
    idle.follow_topics({});

    publish_event(*bus, { "sidebar", "chat:a" }, "both", json::object());
    publish_event(*bus, { "chat:b" }, "other", json::object());
    publish_event(*bus, { "chat:a" }, "mine", json::object());
    // Two wakes for three publishes: "both" matches two followed topics but wakes once, and
    // "other" matches none.
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(idle_woken, 0);
    std::vector<std::string> got;
    while (auto r = routed.try_receive()) {
        ASSERT_EQ(r->kind, Received::Kind::Event);
        got.push_back(r->event->json);
    }
    EXPECT_EQ(got, (std::vector<std::string> { R"({"ev":"both"})", R"({"ev":"mine"})" }));
    EXPECT_FALSE(idle.try_receive());
    int ring_seen = 0;
    while (ring.try_receive())
        ++ring_seen;
    EXPECT_EQ(ring_seen, 3);

    // Another topic's flood never makes it lag; its own does, by exactly what it missed.
    for (std::size_t i = 0; i < kEventSlots + 5; ++i)
        publish_event(*bus, { "chat:b" }, "flood", json::object());
    EXPECT_FALSE(routed.try_receive());
    for (std::size_t i = 0; i < kEventSlots + 3; ++i)
        publish_event(*bus, { "chat:a" }, "n", json { { "i", i } });
    auto lag = routed.try_receive();
    ASSERT_TRUE(lag);
    ASSERT_EQ(lag->kind, Received::Kind::Lagged);
    EXPECT_EQ(lag->missed, 3u);
    auto next = routed.try_receive();
    ASSERT_TRUE(next);
    // With kEventSlots + 3 events published, 0, 1 and 2 were dropped, so the first one held is 3.
    EXPECT_EQ(next->event->json, R"({"ev":"n","i":3})");

    routed.follow_topics({ "sidebar" });
    // The rest of the "chat:a" backlog was still waiting and went with the change of topics.
    EXPECT_FALSE(routed.try_receive());
    publish_event(*bus, { "chat:a" }, "gone", json::object());
    publish_event(*bus, { "sidebar" }, "kept", json::object());
    auto kept = routed.try_receive();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->event->json, R"({"ev":"kept"})");
    EXPECT_FALSE(routed.try_receive());
}

TEST(EventBus, RoutedReceiverSeesTheBusClose)
{
    auto bus = new_event_bus();
    auto routed = subscribe_events(*bus);
    routed.follow_topics({ "inbox" });
    publish_event(*bus, { "inbox" }, "last", json::object());
    bus.reset();
    auto last = routed.try_receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, Received::Kind::Event);
    // Closed arrives as a value, so a polling caller can tell a finished stream from one that
    // merely has nothing waiting.
    auto closed = routed.try_receive();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, Received::Kind::Closed);
}

// Events published while their wakes are held are there at once and in order; each receiver is
// woken once, when the holder wakes them (on its own thread), and a publisher on another thread
// is not held.
TEST(EventBus, HeldWakesWakeEachReceiverOnceWhereTheyAreMade)
{
    auto bus = new_event_bus();
    auto routed = subscribe_events(*bus);
    auto ring = subscribe_events(*bus);
    std::atomic<int> routed_woken { 0 }, ring_woken { 0 };
    routed.set_waker([&] { ++routed_woken; });
    ring.set_waker([&] { ++ring_woken; });
    routed.follow_topics({ "chat:a" });

    EventWakes wakes;
    {
        EventWakes::Scope holding(wakes);
        publish_event(*bus, { "chat:a" }, "first", json::object());
        publish_event(*bus, { "chat:a" }, "second", json::object());
        std::thread other([&] { publish_event(*bus, { "memory" }, "elsewhere", json::object()); });
        // Joined inside the scope, so this publish surely happens while the other thread's wakes
        // are held. Its wake is the 1 that `ring` counts below.
        other.join();
    }
    EXPECT_EQ(routed_woken, 0);
    EXPECT_EQ(ring_woken, 1);
    EXPECT_EQ(routed.try_receive()->event->json, R"({"ev":"first"})");
    EXPECT_EQ(routed.try_receive()->event->json, R"({"ev":"second"})");
    // Outside the scope, publishing wakes at once again.
    publish_event(*bus, { "chat:a" }, "third", json::object());
    EXPECT_EQ(routed_woken, 1);
    std::thread waker([&] { wakes.wake(); });
    waker.join();
    // One wake from "third" and one for "first" and "second" together. `ring` has one more, from
    // "elsewhere".
    EXPECT_EQ(routed_woken, 2);
    EXPECT_EQ(ring_woken, 3);
    // The held wakes were used up by the first call, so a repeat wakes nobody.
    wakes.wake();
    EXPECT_EQ(routed_woken, 2);
}
