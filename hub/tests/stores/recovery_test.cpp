/*
 * Checks what opening a hub repairs after a run that ended midway. The main test seeds a home
 * through one hub, closes it, then opens the same home again and reads back chats, rows, search,
 * retry policy and held chats. The other test stores a setting of the wrong shape and expects the
 * next open to fail.
 */
#include <gtest/gtest.h>

#include "engine/registry.hpp"
#include "engine/retry.hpp"
#include "hub.hpp"
#include "store/chats.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using vindo::test::TempHome;

namespace {

std::shared_ptr<Hub> open(const TempHome& home)
{
    auto hub = open_hub(home.str(), { { "HOME", home.str() } }, {});
    EXPECT_TRUE(hub) << hub.error().message;
    return hub ? *hub : nullptr;
}

// Makes a chat in the state a dead run could leave. The title state is written with plain SQL,
// straight into the column.
std::string chat(Hub& hub, const std::string& status, const std::string& title_state = "")
{
    NewChat in;
    in.mode = "edit";
    auto c = create_chat(hub, in);
    EXPECT_TRUE(update_chat_status(hub, c->id, status));
    EXPECT_TRUE(with_writer(*hub.db, [&](DbConn& conn) {
        return conn.exec("UPDATE chats SET title_state='" + title_state + "' WHERE id='" + c->id + "'");
    }));
    return c->id;
}

// Opening a hub applies its stored retry settings to a policy shared by the whole process. The
// destructor restores the defaults even when an ASSERT leaves the test early.
struct PolicyReset {
    ~PolicyReset() { engine::set_retry_policy(engine::RetryPolicy {}); }
};

} // namespace

TEST(Recovery, RepairsWhatThePreviousRunLeft)
{
    PolicyReset reset;
    TempHome home;
    std::string running, idle, importing, asking;
    {
        // The inner scope destroys this hub before the second open, which stands in for the
        // restart.
        auto hub = open(home);
        running = chat(*hub, "running");
        idle = chat(*hub, "idle", "asking");
        importing = chat(*hub, "importing");
        asking = idle;
        ASSERT_TRUE(append_row(*hub->db, running, "assistant", "streaming", { { "text", "halfway" } }));
        ASSERT_TRUE(append_row(*hub->db, running, "user", "done", { { "text", "question" } }));
        ASSERT_TRUE(append_row(*hub->db, importing, "user", "done", { { "text", "imported" } }));
        // Both numbers lie outside the accepted range, to show below that they are clamped.
        ASSERT_TRUE(put_setting(*hub, "retries", { { "enabled", false }, { "count", 50 }, { "delaySeconds", 0 } }));
        ASSERT_TRUE(put_setting(*hub, "engine.heldChats", json::array({ running, running, "x" })));
    }
    auto hub = open(home);
    ASSERT_TRUE(hub);
    auto r = get_chat(*hub, running);
    EXPECT_EQ(r->status, "paused");
    // Two rows were appended, and the repair adds its notice as the third.
    EXPECT_EQ(r->last_seq, 3);
    auto notice = get_row(*hub->db, running, 3);
    EXPECT_EQ(notice->kind, "notice");
    EXPECT_EQ(notice->status, "done");
    EXPECT_EQ(notice->body, paused_notice("Vindo Hub stopped while this chat was working."));
    EXPECT_EQ(notice->body["code"], "paused");
    // The half-written answer is marked stopped and search doesn't find its text, while the
    // finished row keeps its status.
    EXPECT_EQ(get_row(*hub->db, running, 1)->status, "stopped");
    EXPECT_EQ(get_row(*hub->db, running, 2)->status, "done");
    EXPECT_TRUE(search_rows(*hub->db, "halfway", 10)->empty());
    auto i = get_chat(*hub, idle);
    EXPECT_EQ(i->status, "idle");
    EXPECT_EQ(i->last_seq, 0);
    EXPECT_EQ(i->title_state, "placeholder");
    // An import that never finished is dropped along with its rows.
    EXPECT_FALSE(get_chat(*hub, importing));
    EXPECT_FALSE(get_row(*hub->db, importing, 1));
    // A delay of 0 seconds becomes 1000 and a count of 50 becomes 10.
    EXPECT_EQ(engine::retry_policy(), (engine::RetryPolicy { 1000, 10, false }));
    // The stored array names the running chat twice; the set keeps it once.
    EXPECT_EQ(hub->engine->held, (std::set<std::string> { running, "x" }));

    // Running it again changes nothing more.
    hub.reset();
    // The chat is already paused by now, so no second notice is added; otherwise last_seq would be
    // 4.
    hub = open(home);
    EXPECT_EQ(get_chat(*hub, running)->last_seq, 3);
}

TEST(Recovery, HeldChatsOfTheWrongShapeStopTheOpen)
{
    TempHome home;
    {
        auto hub = open(home);
        ASSERT_TRUE(put_setting(*hub, "engine.heldChats", json("x")));
    }
    // Calls open_hub directly because the helper would count the expected failure as a test
    // failure.
    auto again = open_hub(home.str(), { { "HOME", home.str() } }, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "invalid");
    EXPECT_EQ(again.error().message.rfind("Invalid JSON: ", 0), 0u);
}
