/*
 * Checks what opening a hub puts right after an earlier run ended in the middle of its work. The
 * tests open a hub on a temporary home, leave chats, rows or settings behind, let the hub go and
 * open the same home again. Chats that were working must come back paused, unfinished rows closed
 * with the text saved so far, and the engine's settings loaded. The retry policy outlives a hub,
 * so tests that change it put the default back.
 */
#include <gtest/gtest.h>

#include "engine/live_rows.hpp"
#include "engine/retry.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "support/temp_home.hpp"

namespace vindo::test {
namespace {

// A failed open is recorded as a test failure and gives null, so a caller that goes on has to
// check the pointer.
std::shared_ptr<Hub> open_at(const TempHome& home)
{
    auto hub = open_hub(home.str(), { { "HOME", home.str() } }, {});
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().message);
    return hub ? *hub : nullptr;
}

// Writes the status straight to the store; no engine work stands behind a "running" chat made
// here.
std::string chat_with_status(Hub& hub, const std::string& status, const std::string& title = "t")
{
    NewChat in;
    in.mode = "edit";
    in.title = title;
    auto chat = create_chat(hub, in);
    EXPECT_TRUE(chat);
    EXPECT_TRUE(update_chat_status(hub, chat->id, status));
    return chat->id;
}

struct Recovery : ::testing::Test {
    TempHome home;
    // Without this the policy loaded by one test would still be in force in the next.
    void TearDown() override { engine::set_retry_policy(engine::RetryPolicy {}); }
};

TEST_F(Recovery, ChatsLeftWorkingArePausedAndHalfWrittenRowsClosed)
{
    std::string running, waiting, idle, importing, asking;
    std::int64_t streaming_seq = 0, done_seq = 0;
    {
        auto hub = open_at(home);
        running = chat_with_status(*hub, "running");
        waiting = chat_with_status(*hub, "waiting");
        idle = chat_with_status(*hub, "idle");
        importing = chat_with_status(*hub, "importing");
        asking = chat_with_status(*hub, "idle");
        // Set by SQL on a chat that is otherwise idle, so the title's recovery is seen apart from
        // the chat's status.
        ASSERT_TRUE(with_writer(*hub->db, [&](DbConn& conn) -> Result<void> {
            TRY_ASSIGN(Statement s, conn.prepare("UPDATE chats SET title_state='asking' WHERE id=?1"));
            s.bind(1, asking);
            return s.run();
        }));
        // The importing chat gets a row, so its removal at the next start is shown for a chat with
        // content.
        ASSERT_TRUE(append_row(*hub->db, importing, "user", "done", json { { "text", "x" } }));
        done_seq = append_row(*hub->db, running, "user", "done", json { { "text", "go" } })->seq;

        // A reply streaming when the service ends: the pieces of its last second are not saved.
        auto clock = std::make_shared<ManualClock>();
        StreamingReply s = new_streaming_reply(running, 0, "m", clock);
        auto row = append_row(*hub->db, running, "assistant", "streaming", reply_row_body(s, "m"));
        ASSERT_TRUE(row);
        // The reply was made with number 0 and needs its row's real number before pieces are
        // published.
        s.seq = streaming_seq = row->seq;
        // By the manual clock the pieces come at 500, 1100 and 1400 ms. The second one brings the
        // saved text to "Hello"; " world" follows only 300 ms later and is lost.
        clock->advance(std::chrono::milliseconds(500));
        publish_reply_delta(*hub, s, engine::TextDelta { "Hel" });
        clock->advance(std::chrono::milliseconds(600));
        publish_reply_delta(*hub, s, engine::TextDelta { "lo" });
        clock->advance(std::chrono::milliseconds(300));
        publish_reply_delta(*hub, s, engine::TextDelta { " world" });

        ASSERT_TRUE(
            put_setting(*hub, "retries", json { { "enabled", false }, { "count", 50 }, { "delaySeconds", 0 } }));
        // The repeated id collapses, as the held chats are loaded into a set.
        ASSERT_TRUE(put_setting(*hub, "engine.heldChats", json::array({ running, running, idle })));
    } // the service stops without closing anything

    auto hub = open_at(home);
    ASSERT_TRUE(hub);
    for (const auto& id : { running, waiting }) {
        auto chat = get_chat(*hub, id);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->status, "paused");
        auto page = page_rows(*hub->db, id, std::nullopt, std::nullopt, 100, 1 << 20);
        ASSERT_TRUE(page);
        // With no bounds the page holds the newest rows in ascending order, so the last one is the
        // notice added by the start.
        const Row& last = page->rows.back();
        EXPECT_EQ(last.kind, "notice");
        EXPECT_EQ(last.status, "done");
        EXPECT_EQ(last.body["code"], "paused");
        EXPECT_EQ(last.body["continuable"], true);
        EXPECT_EQ(last.body["text"],
            "Vindo Hub stopped while this chat was working. Resume picks up from here: a tool call that was cut off "
            "is not run again, and the model sees how it ended.");
    }
    auto reply = get_row(*hub->db, running, streaming_seq);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, "stopped");
    EXPECT_EQ(reply->body["text"], "Hello");
    EXPECT_EQ(get_row(*hub->db, running, done_seq)->status, "done");
    EXPECT_EQ(get_chat(*hub, idle)->status, "idle");
    // A chat that was not working gets no notice: its last number is still 0.
    EXPECT_EQ(get_chat(*hub, idle)->last_seq, 0);
    // An import cut short is removed as a whole, not paused.
    EXPECT_EQ(get_chat(*hub, importing).error().code, "not_found");
    EXPECT_EQ(get_chat(*hub, asking)->title_state, "placeholder");
    // A delay of 0 is raised to 1000 ms and a count of 50 is cut to 10, while the stored "enabled"
    // is taken as it is.
    EXPECT_EQ(engine::retry_policy(), (engine::RetryPolicy { 1000, 10, false }));
    EXPECT_EQ(hub->engine->held, (std::set<std::string> { running, idle }));
    EXPECT_FALSE(has_running_chats(*hub->engine));
    // The piece that was never saved must not be in the search index either.
    EXPECT_TRUE(search_rows(*hub->db, "world", 10)->empty());
    // The closed row is found by what it kept.
    auto hello = search_chat_rows(*hub->db, running, "hello", 10);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->size(), 1u);
    EXPECT_EQ((*hello)[0].seq, streaming_seq);

    // Opening again changes nothing more.
    std::int64_t last_seq = get_chat(*hub, running)->last_seq;
    hub.reset();
    hub = open_at(home);
    ASSERT_TRUE(hub);
    // A second notice would have raised this number.
    EXPECT_EQ(get_chat(*hub, running)->last_seq, last_seq);
}

struct RetryCase {
    const char* name;
    json setting;
    engine::RetryPolicy expected;
};

class RecoveryRetries : public ::testing::TestWithParam<RetryCase> { };

// This suite does not use the Recovery fixture, so it puts the default policy back itself.
TEST_P(RecoveryRetries, ReadTheStoredSettingFieldByField)
{
    TempHome home;
    {
        auto hub = open_at(home);
        ASSERT_TRUE(put_setting(*hub, "retries", GetParam().setting));
    }
    auto hub = open_at(home);
    EXPECT_EQ(engine::retry_policy(), GetParam().expected);
    engine::set_retry_policy(engine::RetryPolicy {});
}

// 600 seconds is cut to 60000 ms, but a negative delay falls back to the default 2000, unlike the
// 0 above, which is raised to 1000. A field of the wrong type or a missing one takes its own
// default: 3 retries, enabled.
INSTANTIATE_TEST_SUITE_P(Engine, RecoveryRetries,
    ::testing::Values(RetryCase { "LongDelay", json { { "delaySeconds", 600 } }, { 60000, 3, true } },
        RetryCase { "NegativeDelay", json { { "delaySeconds", -1 } }, { 2000, 3, true } },
        RetryCase { "WrongTypes", json { { "enabled", "no" }, { "count", 2.5 } }, { 2000, 3, true } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recovery, HeldChatsOfAnotherShapeStopTheStart)
{
    {
        auto hub = open_at(home);
        ASSERT_TRUE(put_setting(*hub, "engine.heldChats", json("x")));
    }
    // Calls open_hub directly, because open_at would report the expected failure as a failed test.
    auto again = open_hub(home.str(), { { "HOME", home.str() } }, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "invalid");
    EXPECT_TRUE(again.error().message.starts_with("Invalid JSON: "));
}

} // namespace
} // namespace vindo::test
