/*
 * Checks the events a hub sends to its subscribers and the opening of a hub in a new folder. The
 * event tests subscribe to the bus, publish one change and take it back with try_receive, then
 * compare topics and JSON. Row events are compared as text, because three ways of publishing them
 * must give the same bytes: from a whole row, from a row with its body held apart, and from body
 * text already written. The last test opens a hub on disk.
 */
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
    // A seed's body can carry copied rows. The event leaves out "rows" and keeps the other fields.
    Row row { "c1", 1, "seed", "done", 5, 6, { { "chatId", "src" }, { "upTo", 2 }, { "rows", json::array() } } };
    publish_row_event(t.hub(), "row.added", row);
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event->topics, (std::vector<std::string> { "chat:c1" }));
    EXPECT_EQ(got->event->json,
        R"({"chatId":"c1","ev":"row.added","row":{"chatId":"c1","seq":1,"kind":"seed","status":"done","createdAt":5,"updatedAt":6,"body":{"chatId":"src","upTo":2}}})");
}

// Other rows are written straight into the event's text: the same bytes as the document of the
// row in its wire order, whatever its body holds.
TEST(ChatEvents, RowEventTextMatchesTheRowDocument)
{
    TestHub t;
    auto rx = subscribe_events(*t.hub().bus);
    // Bodies chosen to strain a hand-written text: quotes, a line break, a byte that is not valid
    // UTF-8, negative and fractional numbers, and bodies that are an array or null. The second seq
    // does not fit in 32 bits.
    const std::vector<Row> rows = {
        Row { "c1", 7, "assistant", "done", 5, 6,
            { { "text", "line\n\"quoted\" \u00e9 \xff" }, { "calls", json::array() }, { "usage", nullptr },
                { "spend", { { "micros", -3 }, { "rate", 0.25 } } } } },
        Row { "c-2", 123456789012, "tool", "error", 0, -1, json::array({ 1, "two", json::object() }) },
        Row { "c3", 1, "user", "done", 1, 2, json(nullptr) },
    };
    for (const auto& row : rows) {
        publish_row_event(t.hub(), "row.updated", row);
        auto got = rx.try_receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->event->topics, (std::vector<std::string> { "chat:" + row.chat_id }));
        ordered_json expected = ordered_json::object();
        expected["chatId"] = row.chat_id;
        expected["ev"] = "row.updated";
        expected["row"] = serialize_row(row);
        EXPECT_EQ(got->event->json, dump_json(expected));
        // A body held apart from the row is the one told.
        Row head = row;
        // Emptied so that the body can only come from the separate argument.
        head.body = json();
        publish_row_event(t.hub(), "row.updated", head, row.body);
        auto apart = rx.try_receive();
        ASSERT_TRUE(apart);
        EXPECT_EQ(apart->event->json, got->event->json);
    }
}

// A finished reply's body text becomes its event in place: the same bytes, and no second copy of
// a long body while it is told.
TEST(ChatEvents, RowEventMadeAroundTheBodyTextInPlace)
{
    TestHub t;
    auto rx = subscribe_events(*t.hub().bus);
    const Row row { "c1", 7, "assistant", "done", 5, 6,
        { { "text", std::string(100000, 'w') + "\n\"q\" \u00e9" }, { "calls", json::array() } } };
    // The ordinary path supplies the expected event for the in-place one below.
    publish_row_event(t.hub(), "row.updated", row);
    auto want = rx.try_receive();
    ASSERT_TRUE(want);
    Row head = row;
    head.body = json();
    // Reserves room beyond the body, so that the rest of the event fits around it without a new
    // allocation.
    std::string text = dump_json_sized(row.body, kRowEventRoom);
    // Taken before the move. At over 100,000 bytes the text lies on the heap, so a move hands this
    // very buffer on, while a copy or a regrowth would change the address compared at the end.
    const char* const buffer = text.data();
    publish_row_event_text(t.hub(), "row.updated", head, std::move(text));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event->topics, want->event->topics);
    EXPECT_EQ(got->event->json, want->event->json);
    EXPECT_EQ(got->event->json.data(), buffer);
}

TEST(ChatEvents, ChatUpdatedGoesToSidebarAndTheChat)
{
    TestHub t;
    auto id = t.make_chat("T");
    // Subscribed after the chat is made, so the event received is the one published next.
    auto rx = subscribe_events(*t.hub().bus);
    publish_chat_updated(t.hub(), *get_chat(t.hub(), id));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event->topics, (std::vector<std::string> { "sidebar", "chat:" + id }));
    auto j = json::parse(got->event->json);
    EXPECT_EQ(j["ev"], "chat.updated");
    // Must come before the next line: indexing a missing key of a non-const json object inserts
    // null, which would let the null check pass by itself.
    EXPECT_TRUE(j["chat"].contains("waiting"));
    EXPECT_TRUE(j["chat"]["waiting"].is_null());
    EXPECT_EQ(j["chat"]["title"], "T");
}

TEST(OpenHub, CreatesMissingHomeAndFillsThePolicySlot)
{
    TempHome base;
    // None of the three folders exists yet, so the parents have to be created as well.
    auto home = (base / "a" / "b" / "home").string();
    auto hub = open_hub(home, { { "HOME", base.str() } }, {});
    ASSERT_TRUE(hub) << hub.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(home));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home) / "hub.db"));
    EXPECT_TRUE((*hub)->db->agent_policy().has_value());
    EXPECT_GT((*hub)->started_at, 0);
    EXPECT_EQ((*hub)->home, home);
}
