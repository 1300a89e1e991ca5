// Task and tab writes through the writer transaction, their events, positions and the state read.

#include <gtest/gtest.h>

#include "acp/state.hpp"
#include "browser/records.hpp"
#include "browser_fixture.hpp"
#include "store/hub.hpp"

using namespace vindo;
using namespace vindo::test;

namespace {

using BrowserTasks = BrowserTest;

// Positions start at 1024 and grow by 1024, which leaves room to insert between two tasks without
// touching their rows.
TEST_F(BrowserTasks, CreateTrimsTheTitleAndAppendsAfterTheLastTask)
{
    make_task(1, "First");
    auto task = ok("browser.task.create", { { "taskId", uid(2) }, { "title", "  Read   later  " } });
    // Spaces at the ends go, while those inside the title stay.
    EXPECT_EQ(task["title"], "Read   later");
    EXPECT_EQ(task["status"], "");
    EXPECT_EQ(task["dueAt"], nullptr);
    EXPECT_EQ(task["position"], 2048.0);
    EXPECT_EQ(task["chat"], nullptr);

    auto events = drained();
    // One event per write, so the second task's event is at index 1; the ASSERT guards the
    // indexing below.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["ev"], "browser.changed");
    ASSERT_EQ(events[1]["tasks"].size(), 1u);
    EXPECT_EQ(events[1]["tasks"][0]["id"], uid(2));
    // Lists with nothing to report are sent as empty arrays, not left out.
    EXPECT_EQ(events[1]["tabs"], json::array());
    EXPECT_EQ(events[1]["removedTaskIds"], json::array());
    EXPECT_EQ(events[1]["removedTabIds"], json::array());

    // Without a taskId the hub makes one up, and the task still goes to the end.
    auto made = ok("browser.task.create", { { "title", "No id" } });
    EXPECT_TRUE(browser::is_uuid(made["id"].get<std::string>()));
    EXPECT_EQ(made["position"], 3072.0);
    // Placed halfway between its anchor at 1024 and the next task at 2048.
    auto between = ok("browser.task.create", { { "title", "Between" }, { "after", uid(1) } });
    EXPECT_EQ(between["position"], 1536.0);
}

// Each refusal comes from a different check: field type, status value, duplicate id, missing
// anchor, unknown field and unknown operation. The row count and the empty drain at the end cover
// them all.
TEST_F(BrowserTasks, RequestErrorsWriteNothingAndSendNoEvent)
{
    make_task(1);
    drained();
    EXPECT_EQ(error("browser.task.create", { { "title", nullptr } }), "Invalid title");
    EXPECT_EQ(error("browser.task.create", { { "title", "x" }, { "status", "Done" } }), "Unknown task status");
    EXPECT_EQ(error("browser.task.create", { { "title", "x" }, { "taskId", uid(1) } }), "Task id already exists");
    EXPECT_EQ(error("browser.task.create", { { "title", "x" }, { "after", uid(99) } }),
        "Ordering anchor is not in the destination");
    // A position can't be set by an update; tasks change place through browser.task.move.
    EXPECT_EQ(error("browser.task.update", { { "taskId", uid(1) }, { "fields", { { "position", 1 } } } }),
        "Unknown field position");
    // Uses op instead of error because the code is checked too: unknown_op is what tells this
    // apart from invalid input.
    auto unknown = op("browser.task.rename", { { "taskId", uid(1) } });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "unknown_op");
    EXPECT_EQ(unknown.error().message, "Unknown operation browser.task.rename");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM browser_tasks"), 1);
    EXPECT_TRUE(drained().empty());
}

// Each insert goes right after A and halves the gap left by the one before: 1536, 1280, 1152 and
// so on. After 30 inserts the gap is 1024 / 2^30, less than a millionth, and the next insert
// spreads the list out again first.
TEST_F(BrowserTasks, TheThirtyFirstInsertBetweenTwoNeighboursRenumbersTheList)
{
    make_task(1, "A");
    make_task(2, "B");
    for (int i = 0; i < 30; ++i) {
        auto t = ok("browser.task.create", { { "taskId", uid(100 + i) }, { "title", "x" }, { "after", uid(1) } });
        EXPECT_GT(t["position"].get<double>(), 1024.0);
        EXPECT_LT(t["position"].get<double>(), 2048.0);
    }
    // A, B and the 30 inserts all still have distinct positions, so the order is intact just
    // before the renumbering.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT position) FROM browser_tasks"), 32);
    drained();
    auto last = ok("browser.task.create", { { "taskId", uid(200) }, { "title", "x" }, { "after", uid(1) } });
    // After renumbering, A is at 1024 and its next neighbour at 2048, so the new task gets their
    // midpoint.
    EXPECT_EQ(last["position"], 1536.0);
    // Every other row now sits on a multiple of 1024, in the order it had.
    EXPECT_EQ(scalar("SELECT position FROM browser_tasks WHERE id='" + uid(1) + "'"), 1024);
    // The inserts stand in reverse order of creation: uid(129), the latest, follows A, and
    // uid(100), the first, is 31st, just ahead of B.
    EXPECT_EQ(scalar("SELECT position FROM browser_tasks WHERE id='" + uid(129) + "'"), 2048);
    EXPECT_EQ(scalar("SELECT position FROM browser_tasks WHERE id='" + uid(100) + "'"), 31 * 1024);
    EXPECT_EQ(scalar("SELECT position FROM browser_tasks WHERE id='" + uid(2) + "'"), 32 * 1024);
    auto events = drained();
    ASSERT_EQ(events.size(), 1u);
    // The 32 existing tasks and the new one share a single event, so clients learn all the new
    // positions together with the insert.
    EXPECT_EQ(events[0]["tasks"].size(), 33u);
}

// Covers a position that arithmetic can't use: reading copes with it, and the next write that
// needs a place in the list repairs it.
TEST_F(BrowserTasks, NonFinitePositionsAreRenumberedAndReadAsNull)
{
    make_task(1);
    // 9e999 is beyond the range of a double, so SQLite stores infinity.
    sql("UPDATE browser_tasks SET position=9e999");
    auto state = request("browser.state", json::object());
    ASSERT_TRUE(state);
    // JSON has no infinity, so the read reports null and leaves the row alone.
    EXPECT_EQ((*state)["tasks"][0]["position"], nullptr);
    // Appending to infinity would give infinity again. The existing task is first put back at
    // 1024, and the new one follows at 2048.
    auto next = ok("browser.task.create", { { "taskId", uid(2) }, { "title", "y" } });
    EXPECT_EQ(next["position"], 2048.0);
    EXPECT_EQ(scalar("SELECT position FROM browser_tasks WHERE id='" + uid(1) + "'"), 1024);
}

// Takes tasks through moves, archiving, selection and deletion, with the rows sent in each event
// checked along the way.
TEST_F(BrowserTasks, MoveUpdateAndDelete)
{
    make_task(1);
    make_task(2);
    make_task(3);
    // There is nothing before the first task, so the new position is one step below it: 1024 -
    // 1024 = 0.
    EXPECT_EQ(ok("browser.task.move", { { "taskId", uid(3) }, { "before", uid(1) } })["position"], 0.0);
    // With no anchor the task goes to the end, one step past the 2048 of uid(2).
    EXPECT_EQ(ok("browser.task.move", { { "taskId", uid(3) } })["position"], 3072.0);
    drained();
    // A task placed before itself stays where it is, yet the write succeeds and still sends the
    // task in its event.
    auto same = ok("browser.task.move", { { "taskId", uid(3) }, { "before", uid(3) } });
    EXPECT_EQ(same["position"], 3072.0);
    // at() throws when no event came, which fails the test instead of reading past the end.
    EXPECT_EQ(drained().at(0)["tasks"].size(), 1u);

    make_tab(10, uid(1));
    make_tab(11, uid(1));
    make_tab(12, uid(2));
    // Archived here so that the next update really changes the flag back.
    ok("browser.task.update", { { "taskId", uid(1) }, { "fields", { { "archived", true } } } });
    drained();
    auto back = ok("browser.task.update",
        { { "taskId", uid(1) }, { "fields", { { "archived", false }, { "notes", "  keep  " }, { "dueAt", 5 } } } });
    // Notes keep their outer spaces, unlike titles.
    EXPECT_EQ(back["notes"], "  keep  ");
    EXPECT_EQ(back["dueAt"], 5);
    // Bringing a task back from the archive sends its two tabs along, as a client showing the live
    // tasks may not have them.
    EXPECT_EQ(drained().at(0)["tabs"].size(), 2u);
    // This task was never archived, so setting the flag to false changes nothing and its tab is
    // not sent.
    ok("browser.task.update", { { "taskId", uid(2) }, { "fields", { { "archived", false } } } });
    EXPECT_EQ(drained().at(0)["tabs"].size(), 0u);

    // uid(12) exists but belongs to task 2; a selection must stay within its own task.
    EXPECT_EQ(error("browser.task.update", { { "taskId", uid(1) }, { "fields", { { "selectedTab", uid(12) } } } }),
        "Selected tab is in another task");
    // An explicit null clears the selection even though the task still has tabs.
    EXPECT_EQ(ok("browser.task.update",
                  { { "taskId", uid(1) }, { "fields", { { "selectedTab", nullptr } } } })["selectedTab"],
        nullptr);

    drained();
    auto gone = ok("browser.task.delete", { { "taskId", uid(1) } });
    EXPECT_EQ(gone, nullptr);
    auto event = drained().at(0);
    EXPECT_EQ(event["removedTaskIds"], json::array({ uid(1) }));
    // Deleting a task takes its tabs with it, and the event names both so that clients can drop
    // them; the tab of task 2 is the one row left.
    EXPECT_EQ(event["removedTabIds"].size(), 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM browser_tabs"), 1);
}

// Live and archived tasks are read separately, and the tabs in a reply belong to the tasks in it.
TEST_F(BrowserTasks, StateReadsOneArchivedFlagAndRefusesOtherValues)
{
    auto empty = request("browser.state", json::object());
    ASSERT_TRUE(empty);
    // An empty hub still answers with both arrays.
    EXPECT_EQ(*empty, json({ { "tasks", json::array() }, { "tabs", json::array() } }));

    // The live task gets two tabs and the archived one the tab created between them, so a reply
    // that mixed the two would show in the counts.
    make_task(2, "Live");
    make_task(1, "Archived");
    make_tab(10, uid(2));
    make_tab(11, uid(1));
    make_tab(12, uid(2));
    ok("browser.task.update", { { "taskId", uid(1) }, { "fields", { { "archived", true } } } });

    auto archived = request("browser.state", { { "archived", true } });
    ASSERT_TRUE(archived);
    ASSERT_EQ((*archived)["tasks"].size(), 1u);
    EXPECT_EQ((*archived)["tasks"][0]["id"], uid(1));
    ASSERT_EQ((*archived)["tabs"].size(), 1u);
    EXPECT_EQ((*archived)["tabs"][0]["id"], uid(11));

    // Leaving the flag out means live tasks.
    auto live = request("browser.state", json::object());
    ASSERT_TRUE(live);
    ASSERT_EQ((*live)["tabs"].size(), 2u);
    EXPECT_EQ((*live)["tabs"][0]["id"], uid(10));

    // A null is refused although a missing key is fine, and numbers don't pass for booleans.
    for (const json& bad : { json("yes"), json(nullptr), json(1) }) {
        auto r = request("browser.state", { { "archived", bad } });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Invalid archived");
    }
}

// Follows a task's chat from creation through a waiting permission to deletion.
TEST_F(BrowserTasks, AgentChatIsMadeOnceAndCarriesTheConnectionChoice)
{
    make_task(1);
    make_task(2);
    make_task(3);
    // The connection has model m0, but the stored choice for c1 names m1 with high effort. Two
    // different models show which one the new chat takes.
    sql("INSERT INTO connections(id,name,api,base_url,model,created_at,updated_at) "
        "VALUES ('c1','Local','responses','http://127.0.0.1:1','m0',1,1);"
        "INSERT INTO settings(key,value) VALUES ('choice:c1','{\"model\":\"m1\",\"effort\":\"high\"}')");
    drained();

    auto task = ok("browser.task.agent", { { "taskId", uid(1) }, { "engine", "vindo" }, { "connectionId", "c1" } });
    ASSERT_TRUE(task["chatId"].is_string());
    auto chat = task["chatId"].get<std::string>();
    EXPECT_EQ(task["chat"]["engine"], "vindo");
    EXPECT_EQ(task["chat"]["title"], "");
    EXPECT_EQ(task["chat"]["unread"], false);
    EXPECT_EQ(task["chat"]["waiting"], nullptr);
    // The saved choice wins over the connection's own model.
    EXPECT_EQ(text("SELECT model||'/'||effort FROM chats WHERE id='" + chat + "'"), "m1/high");
    auto names = event_names(drained());
    // The task's change is sent before the chat's own update.
    EXPECT_EQ(names, (std::vector<std::string> { "browser.changed", "chat.updated" }));

    EXPECT_EQ(
        error("browser.task.agent", { { "taskId", uid(1) }, { "engine", "vindo" } }), "This task already has an agent");
    // The acp: prefix needs an agent name after it.
    EXPECT_EQ(error("browser.task.agent", { { "taskId", uid(2) }, { "engine", "acp:" } }), "Unknown engine");
    // A connectionId of the wrong type is invalid input, while a string that names no connection
    // is not found.
    EXPECT_EQ(error("browser.task.agent", { { "taskId", uid(2) }, { "engine", "vindo" }, { "connectionId", 42 } }),
        "Invalid connectionId");
    EXPECT_EQ(error("browser.task.agent", { { "taskId", uid(2) }, { "engine", "vindo" }, { "connectionId", "nope" } }),
        "Not found");
    // The refused attempts above left task 2 without a chat, so this one succeeds. An ACP chat
    // made without a connection has no model stored.
    auto acp = ok("browser.task.agent", { { "taskId", uid(2) }, { "engine", "acp:my-agent_2" } });
    EXPECT_EQ(
        text("SELECT COALESCE(model,'none') FROM chats WHERE id='" + acp["chatId"].get<std::string>() + "'"), "none");

    // A waiting permission request shows on the task's chat.
    {
        // The block ends the lock before the state read below, which reports on these same
        // permissions and could otherwise wait on the mutex.
        std::lock_guard lock(test_hub.hub().acp->permissions_m);
        test_hub.hub().acp->permissions["request-1"] = acp::PermissionRequest { chat, {}, 1, nullptr, 1 };
    }
    auto state = request("browser.state", json::object());
    ASSERT_TRUE(state);
    // The three tasks cover the three outcomes: a chat that waits, a chat that doesn't, and no
    // chat at all.
    EXPECT_EQ((*state)["tasks"][0]["chat"]["waiting"], "permission");
    EXPECT_EQ((*state)["tasks"][1]["chat"]["waiting"], nullptr);
    EXPECT_FALSE((*state)["tasks"][2]["chat"].is_object());

    // Deleting the chat frees the task for a new agent.
    sql("DELETE FROM chats WHERE id='" + chat + "'");
    auto freed = request("browser.state", json::object());
    // The id is cleared along with the chat object, so the task doesn't point at a deleted chat.
    EXPECT_EQ((*freed)["tasks"][0]["chatId"], nullptr);
    EXPECT_EQ((*freed)["tasks"][0]["chat"], nullptr);
}

// The reply must report what was committed. If a failed read afterwards turned it into an error,
// the client would believe no chat exists, and a second try would be refused because the task
// already has one.
TEST_F(BrowserTasks, AgentReplyStandsWhenTheCommittedChatCannotBeReadBack)
{
    make_task(1);
    // Every reader is unusable: the chat read for "chat.updated" fails after the commit.
    for (auto& reader : test_hub.db().readers)
        reader.poisoned.store(true);
    auto task = op("browser.task.agent", { { "taskId", uid(1) }, { "engine", "vindo" } });
    // Restored before the checks, since scalar needs a working reader.
    for (auto& reader : test_hub.db().readers)
        reader.poisoned.store(false);
    ASSERT_TRUE(task) << task.error().message;
    EXPECT_TRUE((*task)["chatId"].is_string());
    // The commit stands: the chat is in the table, not just in the reply.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chats"), 1);
}

using BrowserTabs = BrowserTest;

// Shares its fixture class with the task tests; the alias gives these tests a suite name of their
// own.
TEST_F(BrowserTabs, AddSelectsTheFirstTabAndChecksParentsAndAddresses)
{
    make_task(1);
    make_task(2);
    // An internal vindo: address is accepted, and the tab starts parked with an empty title.
    auto first = ok("browser.tab.add", { { "tabId", uid(10) }, { "taskId", uid(1) }, { "url", "vindo:terminal" } });
    EXPECT_EQ(first["title"], "");
    EXPECT_EQ(first["parked"], true);
    EXPECT_EQ(first["position"], 1024.0);
    // The first tab of a task becomes its selected tab, and the check after the second add shows
    // that later tabs don't take over.
    EXPECT_EQ(text("SELECT selected_tab FROM browser_tasks WHERE id='" + uid(1) + "'"), uid(10));
    make_tab(11, uid(1), { { "title", "  spaced  " } });
    // A tab's title is stored as sent, outer spaces included, whereas a task's is trimmed.
    EXPECT_EQ(text("SELECT title FROM browser_tabs WHERE id='" + uid(11) + "'"), "  spaced  ");
    EXPECT_EQ(text("SELECT selected_tab FROM browser_tasks WHERE id='" + uid(1) + "'"), uid(10));
    make_tab(20, uid(2));

    // uid(20) exists but is in task 2, so the placement rule refuses it; uid(99) below doesn't
    // exist and gives a different error.
    EXPECT_EQ(
        error("browser.tab.add",
            { { "tabId", uid(12) }, { "taskId", uid(1) }, { "url", "https://a.example" }, { "parentId", uid(20) } }),
        "Parent must be in this task and outside the moved subtree");
    EXPECT_EQ(
        error("browser.tab.add",
            { { "tabId", uid(12) }, { "taskId", uid(1) }, { "url", "https://a.example" }, { "parentId", uid(99) } }),
        "Not found");
    EXPECT_EQ(error("browser.tab.add", { { "tabId", uid(12) }, { "taskId", uid(1) }, { "url", "data:text/plain,x" } }),
        "Unsupported URL scheme");
    // The about:blank address passes, which leaves the duplicate id as the reason for the refusal.
    EXPECT_EQ(error("browser.tab.add", { { "tabId", uid(10) }, { "taskId", uid(1) }, { "url", "about:blank" } }),
        "Tab id already exists");
    EXPECT_EQ(
        error("browser.tab.update", { { "tabId", uid(10) }, { "fields", { { "parked", "no" } } } }), "Invalid parked");
}

// Moves a chain of three tabs to another task and back, checking positions, links and both
// selections, then tries the moves that would break the tree.
TEST_F(BrowserTabs, ASubtreeMovedBeforeATabIsSpreadBelowIt)
{
    make_task(1);
    make_task(2);
    make_tab(10, uid(1)); // root of the moved subtree
    make_tab(11, uid(1), { { "parentId", uid(10) } });
    make_tab(12, uid(1), { { "parentId", uid(11) } });
    make_tab(20, uid(2));
    make_tab(21, uid(2));
    // Uneven positions make the arithmetic visible: the gap before uid(21) runs from 4000 to 6000.
    sql("UPDATE browser_tabs SET position=4000 WHERE id='" + uid(20)
        + "';"
          "UPDATE browser_tabs SET position=6000 WHERE id='"
        + uid(21) + "'");
    drained();

    auto moved = ok("browser.tab.move", { { "tabId", uid(10) }, { "taskId", uid(2) }, { "before", uid(21) } });
    EXPECT_EQ(moved["taskId"], uid(2));
    EXPECT_EQ(moved["parentId"], nullptr);
    // The root takes the midpoint, 5000. The 1000 left before uid(21) is split in four, so the two
    // descendants land at 5250 and 5500, still ahead of the tab at 6000.
    EXPECT_EQ(scalar("SELECT position FROM browser_tabs WHERE id='" + uid(10) + "'"), 5000);
    EXPECT_EQ(scalar("SELECT position FROM browser_tabs WHERE id='" + uid(11) + "'"), 5250);
    EXPECT_EQ(scalar("SELECT position FROM browser_tabs WHERE id='" + uid(12) + "'"), 5500);
    // Links inside the subtree survive the move; the root alone is placed anew.
    EXPECT_EQ(text("SELECT parent_id FROM browser_tabs WHERE id='" + uid(12) + "'"), uid(11));
    // A single task id comes back, so the descendants changed task together with their root.
    EXPECT_EQ(text("SELECT group_concat(task_id) FROM (SELECT DISTINCT task_id FROM browser_tabs)"), uid(2));
    // The source lost its selected tab and has none left; the destination kept its own.
    EXPECT_EQ(text("SELECT selected_tab FROM browser_tasks WHERE id='" + uid(1) + "'"), "<null>");
    EXPECT_EQ(text("SELECT selected_tab FROM browser_tasks WHERE id='" + uid(2) + "'"), uid(20));
    auto event = drained().at(0);
    EXPECT_EQ(event["tabs"].size(), 3u);
    // Both tasks are sent, though the destination's selection did not change.
    EXPECT_EQ(event["tasks"].size(), 2u);

    // To the end of a task without a next tab: a gap of 1024 split in four.
    ok("browser.tab.move", { { "tabId", uid(10) }, { "taskId", uid(1) } });
    // Task 1 is empty by now, so the root starts over at 1024 and the others follow at steps of
    // 1024 / 4 = 256.
    EXPECT_EQ(scalar("SELECT position FROM browser_tabs WHERE id='" + uid(10) + "'"), 1024);
    EXPECT_EQ(scalar("SELECT position FROM browser_tabs WHERE id='" + uid(11) + "'"), 1280);
    EXPECT_EQ(scalar("SELECT position FROM browser_tabs WHERE id='" + uid(12) + "'"), 1536);
    // A task without a selection takes the root of the arriving subtree.
    EXPECT_EQ(text("SELECT selected_tab FROM browser_tasks WHERE id='" + uid(1) + "'"), uid(10));

    // The moved tab and its descendants travel together, so none of them can mark the destination.
    // Tasks differ here: one placed before itself simply stays.
    EXPECT_EQ(error("browser.tab.move", { { "tabId", uid(10) }, { "taskId", uid(1) }, { "before", uid(11) } }),
        "Cannot move a tab before its own subtree");
    EXPECT_EQ(error("browser.tab.move", { { "tabId", uid(10) }, { "taskId", uid(1) }, { "before", uid(10) } }),
        "Cannot move a tab before its own subtree");
    // uid(12) is a descendant of uid(10), so this parent would close a loop in the tree.
    EXPECT_EQ(error("browser.tab.move", { { "tabId", uid(10) }, { "taskId", uid(1) }, { "parentId", uid(12) } }),
        "Parent must be in this task and outside the moved subtree");
    // uid(20) is in task 2, so it marks no place in task 1.
    EXPECT_EQ(error("browser.tab.move", { { "tabId", uid(10) }, { "taskId", uid(1) }, { "before", uid(20) } }),
        "Ordering anchor is not in the destination");
    // The refused moves left the tab as it was: still a root, still in task 1.
    EXPECT_EQ(text("SELECT parent_id FROM browser_tabs WHERE id='" + uid(10) + "'"), "<null>");
    EXPECT_EQ(text("SELECT task_id FROM browser_tabs WHERE id='" + uid(10) + "'"), uid(1));
}

// Removing a tab keeps its children. Here the parent was a root, so both become roots, and the
// selection it held passes to the first of them.
TEST_F(BrowserTabs, RemoveLiftsChildrenAndRepairsTheSelection)
{
    make_task(1);
    make_tab(10, uid(1));
    make_tab(11, uid(1), { { "parentId", uid(10) } });
    make_tab(12, uid(1), { { "parentId", uid(10) } });
    drained();
    EXPECT_EQ(ok("browser.tab.remove", { { "tabId", uid(10) } }), nullptr);
    EXPECT_EQ(text("SELECT COUNT(*) FROM browser_tabs WHERE parent_id IS NULL"), "2");
    EXPECT_EQ(text("SELECT selected_tab FROM browser_tasks"), uid(11));
    auto event = drained().at(0);
    // Both lifted children are sent as changed tabs, next to the removed id and the task with its
    // new selection.
    EXPECT_EQ(event["tabs"].size(), 2u);
    EXPECT_EQ(event["removedTabIds"], json::array({ uid(10) }));
    EXPECT_EQ(event["tasks"].size(), 1u);
    ok("browser.tab.remove", { { "tabId", uid(11) } });
    ok("browser.tab.remove", { { "tabId", uid(12) } });
    // Once the last tab is gone there is nothing left to select, so the field goes back to NULL.
    EXPECT_EQ(text("SELECT selected_tab FROM browser_tasks"), "<null>");
}

// Favicons are stored under a hash of their content, so tabs with the same picture share one row.
TEST_F(BrowserTabs, TheSameFaviconIsStoredOnce)
{
    make_task(1);
    make_tab(10, uid(1));
    make_tab(11, uid(1));
    auto icon = png_data_url(16, 16);
    auto a = ok("browser.tab.update", { { "tabId", uid(10) }, { "fields", { { "faviconData", icon } } } });
    auto b = ok("browser.tab.update",
        { { "tabId", uid(11) }, { "fields", { { "faviconData", icon }, { "openedAt", 7 }, { "parked", false } } } });
    // The key is the SHA-256 of the decoded PNG bytes, not of the data URL that carried them.
    EXPECT_EQ(a["favicon"], sha256_hex(png_bytes(16, 16)));
    EXPECT_EQ(b["favicon"], a["favicon"]);
    EXPECT_EQ(b["openedAt"], 7);
    EXPECT_EQ(b["parked"], false);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM browser_favicons"), 1);

    // The second key matches no stored icon; it is left out of the reply rather than causing an
    // error.
    auto found = request("browser.favicons", { { "keys", { a["favicon"], std::string(64, '0') } } });
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, json({ { a["favicon"].get<std::string>(), icon } }));

    // A later bad field rolls the favicon row back with the rest.
    EXPECT_EQ(
        error("browser.tab.update",
            { { "tabId", uid(10) }, { "fields", { { "faviconData", png_data_url(32, 32) }, { "openedAt", -5 } } } }),
        "Invalid openedAt");
    // Still the one 16 by 16 icon: the 32 by 32 picture was valid, but openedAt failed in the same
    // write.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM browser_favicons"), 1);
    // One pixel over the limit in width alone is enough for a refusal.
    EXPECT_EQ(error("browser.tab.update",
                  { { "tabId", uid(10) }, { "fields", { { "faviconData", png_data_url(513, 16) } } } }),
        "Favicon dimensions exceed 512 pixels");

    // Null takes the icon off this tab, but the stored row stays, because uid(11) still refers to
    // it.
    auto cleared = ok("browser.tab.update", { { "tabId", uid(10) }, { "fields", { { "faviconData", nullptr } } } });
    EXPECT_EQ(cleared["favicon"], nullptr);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM browser_favicons"), 1);
}

} // namespace
