// The task board: its store, the agents' tools and the lifecycle steps, and the owner's
// operations, on a real hub whose engine runs scripted turns.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/mailbox.hpp"
#include "engine/run_fixture.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "tasks/board.hpp"
#include "tasks/lifecycle.hpp"
#include "tasks/task_ops.hpp"

namespace vindo::test {
namespace {

using tasks::BoardTask;

// Puts the board's functions to work on a hub with two chats, a connected main chat and an agent
// below it, and checks what each call leaves behind. A test moves a task by a tool, a lifecycle
// step or an owner's operation, then reads back the stored row, the task's own events or the
// messages published to clients. Runs and published messages arrive on their own time, so tests
// wait with `eventually` or `idle_engine` before they count them. The fixture's helpers
// dereference what they look up, so both chats must exist when they are called.
struct Board : ::testing::Test {
    RunFixture f;
    std::string root;
    std::string agent;

    void SetUp() override
    {
        root = f.make_connected_chat("Main");
        NewChat in;
        in.mode = "edit";
        in.title = "tests";
        // The parent and the task name together give the agent the path "/root/tests", which
        // events and task lists show in place of its chat id.
        in.parent_id = root;
        in.task_name = "tests";
        // Messages to the agent need this connection; a chat without one makes an answer fail with
        // no_connection.
        in.connection_id = f.connection_id;
        agent = create_chat(f.hub(), in)->id;
    }
    // The chat is read anew on each call, so a context reflects the row as it is now and not as
    // SetUp made it.
    ToolContext context_of(const std::string& chat_id)
    {
        return ToolContext { f.shared_hub(), f.engine(), *get_chat(f.hub(), chat_id), new_stop_signal(), std::nullopt };
    }
    // Starts a task for the agent and finds it again through the agent's list of open tasks.
    // Exactly one is expected there, so this suits a test whose agent has no open task yet.
    BoardTask agent_task()
    {
        tasks::start_board_task(f.hub(), root, *get_chat(f.hub(), agent), "Write the tests\nand more", std::nullopt);
        auto open = tasks::list_owner_open_tasks(*f.hub().db, agent);
        EXPECT_TRUE(open && open->size() == 1u);
        return open->front();
    }
    // Calls the handler directly, without a socket between, so a refusal comes back as an error
    // with its code and message.
    Result<json> op(const std::string& name, json request)
    {
        return tasks::handle_task_request(f.hub(), name, request);
    }
    // Kinds come oldest first and repeats are kept, so a test can compare the whole history of a
    // task in one go.
    std::vector<std::string> event_kinds(std::int64_t id)
    {
        std::vector<std::string> out;
        auto events = tasks::list_task_events(*f.hub().db, id);
        for (const auto& e : *events)
            out.push_back(e["kind"]);
        return out;
    }
};

TEST(FirstLineBrief, TakesTheFirstNonBlankLineAndCutsAtEightyCharacters)
{
    // Two blank lines are skipped, then the spaces around the third are trimmed; the fourth line
    // plays no part.
    EXPECT_EQ(tasks::first_line_brief("\n   \t\n  third line  \nfourth"), "third line");
    // U+2003 is a space outside ASCII and counts as blank, so no line is left and the result is
    // empty.
    EXPECT_EQ(tasks::first_line_brief(" \n\u2003 "), "");
    const std::string eighty(80, 'x');
    EXPECT_EQ(tasks::first_line_brief(eighty), eighty);
    // 81 characters become 79 and an ellipsis, so the result is again 80 characters long.
    EXPECT_EQ(tasks::first_line_brief(eighty + "y"), std::string(79, 'x') + "\u2026");
    // Characters, not bytes.
    std::string accents;
    // 80 of these take 160 bytes in UTF-8; a limit counted in bytes would cut the text.
    for (int i = 0; i < 80; ++i)
        accents += "\u00e9";
    EXPECT_EQ(tasks::first_line_brief(accents), accents);
    // The carriage return goes with the line end and does not stay on the "a".
    EXPECT_EQ(tasks::first_line_brief("a\r\nb"), "a");
}

TEST(ToolActivity, DescribesEachCallOnOneLine)
{
    // Only the first line of the command is shown, so "make test" is left out.
    EXPECT_EQ(tasks::describe_tool_activity("bash", json { { "command", "make\nmake test" } }), "Running make");
    // A missing argument is no error: the phrase stays, with nothing after its space.
    EXPECT_EQ(tasks::describe_tool_activity("read", json::object()), "Reading ");
    EXPECT_EQ(tasks::describe_tool_activity("mcp", json::object()), "Using mcp");
    // The cut at 80 applies to the command alone and adds no ellipsis, unlike first_line_brief: 8
    // characters of "Running " and 80 of the command make 88.
    EXPECT_EQ(tasks::describe_tool_activity("bash", json { { "command", std::string(100, 'c') } }),
        "Running " + std::string(80, 'c'));
    EXPECT_EQ(tasks::describe_tool_activity("grep", json::object()), "Searching the project");
    EXPECT_EQ(tasks::describe_tool_activity("followup_task", json { { "target", "tests" } }), "Messaging tests");
}

TEST_F(Board, StoreKeepsOptionsAndTellsBothTopics)
{
    auto task = tasks::insert_task(f.hub(), root, std::nullopt, "First", "", "queued", "owner");
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->options.empty());
    // Each text goes straight into the column, because a list of strings in a BoardTask could not
    // produce most of them. Text that is no JSON, an array of numbers and an array with something
    // after it all read back as no options, and the task still loads.
    for (const char* stored : { "[]", "not json", "[1,2]", "[\"a\"] x" }) {
        ASSERT_TRUE(with_writer(*f.hub().db, [&](DbConn& c) -> Result<void> {
            TRY_ASSIGN(Statement s, c.prepare("UPDATE tasks SET options=?2 WHERE id=?1"));
            s.bind(1, task->id).bind(2, stored);
            return s.run();
        }));
        EXPECT_TRUE(tasks::load_task(*f.hub().db, task->id)->options.empty()) << stored;
    }
    BoardTask changed = *task;
    changed.options = { "yes", "no" };
    // The store sets the time of change itself: this 1 must not survive the save.
    changed.updated_at = 1;
    ASSERT_TRUE(tasks::save_task(f.hub(), changed));
    auto back = tasks::load_task(*f.hub().db, task->id);
    EXPECT_EQ(back->options, (std::vector<std::string> { "yes", "no" }));
    EXPECT_GT(back->updated_at, 1);

    // Saving a task whose row is missing reports an error and does not insert one.
    BoardTask gone = *task;
    gone.id = 999999;
    auto missing = tasks::save_task(f.hub(), gone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "That task no longer exists");
    EXPECT_EQ(tasks::load_task(*f.hub().db, -3).error().code, "not_found");

    // Messages reach the fixture some time after the save. The last one must carry the saved
    // options; `gone` was copied while the options were still empty, so a message about it would
    // show an empty list here.
    ASSERT_TRUE(eventually([&] { return f.events_named("task.updated").size() >= 2; }));
    auto ev = f.events_named("task.updated").back();
    EXPECT_EQ(ev["task"]["options"], (json { "yes", "no" }));
    EXPECT_EQ(ev["task"]["rootId"], root);
}

TEST_F(Board, UpdateTaskWithAQuestionAndAResult)
{
    BoardTask task = agent_task();
    EXPECT_EQ(task.title, "tests");
    EXPECT_EQ(task.state, "working");
    // One call carries both a question and a result. The question is trimmed, the option 3 is
    // dropped because it is not text, and the result keeps its second line.
    auto answer = tasks::run_update_task(context_of(agent),
        json {
            { "question", "  Which suite? " }, { "options", { "unit", 3, "e2e" } }, { "result", "Half done\nmore" } });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer,
        "T-" + std::to_string(task.id)
            + ": question sent to the owner; their answer will arrive as a message; result recorded for the owner's "
              "review.");
    auto stored = tasks::load_task(*f.hub().db, task.id);
    // The question decides what the task waits for, even though a result came in the same call.
    EXPECT_EQ(stored->state, "pending");
    EXPECT_EQ(stored->pending, "question");
    EXPECT_EQ(stored->question, "Which suite?");
    EXPECT_EQ(stored->options, (std::vector<std::string> { "unit", "e2e" }));
    EXPECT_EQ(stored->result, "Half done\nmore");
    // The question is logged before the result, whatever their order in the request.
    EXPECT_EQ(event_kinds(task.id), (std::vector<std::string> { "started", "question", "result" }));

    // A note of spaces counts as no note, so the call has nothing to record.
    auto blank = tasks::run_update_task(context_of(agent), json { { "note", "   " } });
    EXPECT_EQ(blank.error().message, "Pass a note, a question or a result.");
    // The fractional id is treated as if none was given. The main chat owns no task to fall back
    // on, hence this message and not one about a bad id.
    auto other = tasks::run_update_task(context_of(root), json { { "note", "x" }, { "task_id", 1.5 } });
    EXPECT_EQ(other.error().message, "You have no task on the board; pass task_id.");
    // A negative whole number does pass as an id; it merely matches no row.
    auto negative = tasks::run_update_task(context_of(agent), json { { "note", "x" }, { "task_id", -3 } });
    EXPECT_EQ(negative.error().message, "That task no longer exists");

    // The run end leaves a task that waits on a question alone.
    tasks::finish_board_task(f.hub(), agent, "completed", std::string("final"));
    EXPECT_EQ(tasks::load_task(*f.hub().db, task.id)->pending, "question");

    ASSERT_TRUE(op("tasks.done", json { { "taskId", task.id } }));
    // The id still finds the finished task, but an agent can no longer change it.
    auto closed = tasks::run_update_task(context_of(agent), json { { "note", "more" }, { "task_id", task.id } });
    EXPECT_EQ(closed.error().message, "T-" + std::to_string(task.id) + " is already done.");
}

TEST_F(Board, RunStartAndEndMoveTheAgentsTasks)
{
    BoardTask task = agent_task();
    // The event keeps only the first line of this text, "Agent errored: boom".
    tasks::finish_board_task(f.hub(), agent, "failed", std::string("Agent errored: boom\n\nmore"));
    auto failed = tasks::load_task(*f.hub().db, task.id);
    EXPECT_EQ(failed->state, "pending");
    EXPECT_EQ(failed->pending, "failed");
    auto events = *tasks::list_task_events(*f.hub().db, task.id);
    // The time is copied from the event itself because it cannot be known beforehand; all other
    // fields must match, and an extra one would fail the comparison.
    EXPECT_EQ(events.back(),
        (json { { "at", events.back()["at"] }, { "by", "/root/tests" }, { "kind", "failed" },
            { "text", "Agent errored: boom" } }));
    // The next run takes the failed task up again: it goes back to working and the reason for
    // waiting is cleared.
    tasks::mark_tasks_thinking(f.hub(), agent);
    auto working = tasks::load_task(*f.hub().db, task.id);
    EXPECT_EQ(working->state, "working");
    EXPECT_FALSE(working->pending);

    auto listed = tasks::run_list_tasks(context_of(root), json::object());
    ASSERT_TRUE(listed);
    EXPECT_EQ(json::parse(*listed)["tasks"][0]["owner"], "/root/tests");
}

TEST_F(Board, StatusLinesAreThrottledButClearingIsNot)
{
    agent_task();
    // Counting starts here, so activity published while the task was set up does not disturb the
    // sums below.
    const auto before = f.events_named("task.activity").size();
    tasks::publish_task_activity(f.hub(), agent, "Reading a");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Comes 100 ms after the first line and is held back, while the empty text right after it goes
    // out at once. Two messages are therefore expected from three calls. Were clearing throttled
    // too, a finished agent's last line would stay on display.
    tasks::publish_task_activity(f.hub(), agent, "Reading b");
    tasks::publish_task_activity(f.hub(), agent, "");
    ASSERT_TRUE(eventually([&] { return f.events_named("task.activity").size() >= before + 2; }));
    // Gives a third message time to turn up before the exact count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto lines = f.events_named("task.activity");
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before]["text"], "Reading a");
    EXPECT_EQ(lines[before + 1]["text"], "");
    EXPECT_EQ(lines[before]["chatId"], agent);
}

// Takes one task through creation, answer, drop and reopening. Each step adds to the history that
// the final comparison expects, so a step added or moved here changes the counts that the waits
// use.
TEST_F(Board, OwnerOperations)
{
    auto unknown = op("tasks.foo", json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "unknown_op");
    EXPECT_EQ(unknown.error().message, "Unknown operation tasks.foo");
    EXPECT_EQ(op("tasks.get", json { { "taskId", "7" } }).error().message, "Missing taskId");
    // The id must be a JSON integer: 7.0 is refused although its value is whole, and so is the
    // text "7". The -1 below has the right type and fails only at the lookup.
    EXPECT_EQ(op("tasks.get", json { { "taskId", 7.0 } }).error().message, "Missing taskId");
    EXPECT_EQ(op("tasks.get", json { { "taskId", -1 } }).error().message, "That task no longer exists");
    // The agent has a parent, so it cannot carry a board of its own.
    EXPECT_EQ(op("tasks.create", json { { "rootId", agent } }).error().message, "Tasks belong to a main chat");
    EXPECT_EQ(op("tasks.create", json { { "rootId", root }, { "title", " " } }).error().message, "Missing title");

    auto created = op("tasks.create", json { { "rootId", root }, { "title", "\nShip it\nsoon" }, { "body", "  " } });
    ASSERT_TRUE(created) << created.error().message;
    // The title is the first line that is not blank, while the message to the main chat and the
    // created event keep the trimmed text with both lines. The blank body adds nothing to the
    // message.
    EXPECT_EQ((*created)["title"], "Ship it");
    EXPECT_EQ((*created)["state"], "queued");
    const std::int64_t id = (*created)["id"];
    // Creating the task sends the main chat a message, which starts a run; let it end before
    // reading the rows.
    ASSERT_TRUE(f.idle_engine());
    auto users = f.rows_of(root);
    ASSERT_FALSE(users.empty());
    EXPECT_EQ(users.front().body["text"], "New task T-" + std::to_string(id) + ": Ship it\nsoon");

    // A question from the agent, answered by the owner: the answer goes to the agent.
    auto t = *tasks::load_task(*f.hub().db, id);
    // The question is written into the row instead of being asked through the agent's tool, so no
    // question event enters the history compared below.
    t.owner_id = agent;
    t.question = "Which branch?\nmain or dev";
    t.options = { "main" };
    t.state = "pending";
    t.pending = "question";
    ASSERT_TRUE(tasks::save_task(f.hub(), t));
    auto answered = op("tasks.answer", json { { "taskId", id }, { "text", " main " } });
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["question"], nullptr);
    EXPECT_EQ((*answered)["options"], json::array());
    // The agent's run starts from its mail, so the engine can look idle before it has begun: wait for
    // the run to hand the task back.
    const auto event_kinds = [&] {
        // Hides the fixture's helper of the same name and reads the events through tasks.get, so
        // that operation's reply is tested too. A failed call gives an empty list, and the wait
        // simply tries again.
        std::vector<std::string> kinds;
        if (auto got = op("tasks.get", json { { "taskId", id } }))
            for (const auto& e : (*got)["events"])
                kinds.push_back(e["kind"]);
        return kinds;
    };
    // The three are created, answer and completed.
    ASSERT_TRUE(eventually([&] { return event_kinds().size() >= 3; }));
    ASSERT_TRUE(f.idle_engine());
    bool told = false;
    // The agent's chat holds other rows as well, so all are searched. The message quotes only the
    // first line of the question, and the answer has lost its spaces.
    for (const auto& r : f.rows_of(agent))
        told = told
            || (r.kind == "user"
                && r.body["text"]
                    == "Answer to your question on T-" + std::to_string(id) + " (\u201CWhich branch?\u201D):\nmain");
    EXPECT_TRUE(told);

    auto dropped = op("tasks.drop", json { { "taskId", id } });
    ASSERT_TRUE(dropped);
    EXPECT_EQ((*dropped)["state"], "dropped");
    // Dropping sets the time of completion just as an ending would; reopening clears it again.
    EXPECT_TRUE((*dropped)["doneAt"].is_number());
    // The main chat learns of the drop by mail, which is read from the table directly.
    auto notes = with_reader(*f.hub().db, [&](DbConn& c) -> Result<std::string> {
        TRY_ASSIGN(Statement s, c.prepare("SELECT body FROM mail WHERE type='OWNER_NOTE' AND recipient=?1"));
        s.bind(1, root);
        TRY(s.step_row());
        return s.text(0);
    });
    ASSERT_TRUE(notes);
    EXPECT_EQ(json::parse(*notes)["text"], "The owner marked T-" + std::to_string(id) + " (Ship it) dropped.");

    auto reopened = op("tasks.reopen", json { { "taskId", id }, { "note", "one more thing" } });
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)["doneAt"], nullptr);

    // Dropped, reopened and the second completed bring the three events to six.
    ASSERT_TRUE(eventually([&] { return event_kinds().size() >= 6; }));
    ASSERT_TRUE(f.idle_engine());

    auto got = op("tasks.get", json { { "taskId", id } });
    ASSERT_TRUE(got);
    const std::vector<std::string> kinds = event_kinds();
    // The agent's runs that the answer and the reopening started handed the task back each time.
    EXPECT_EQ(
        kinds, (std::vector<std::string> { "created", "answer", "completed", "dropped", "reopened", "completed" }));
    EXPECT_EQ((*got)["events"][0]["text"], "Ship it\nsoon");

    // Without a board: only pending tasks, of every board.
    auto inbox = op("tasks.list", json::object());
    // The run's end left the task waiting for the owner, so it is pending and shows up here.
    ASSERT_EQ(inbox->size(), 1u);
    EXPECT_EQ((*inbox)[0]["state"], "pending");
    EXPECT_EQ(op("tasks.list", json { { "rootId", root } })->size(), 1u);
    // An unknown board gives an empty list and no error.
    EXPECT_EQ(op("tasks.list", json { { "rootId", "nope" } })->size(), 0u);
}

// A message that cannot go out (here the agent has no connection) leaves the task as it was: no
// event says it was answered or reopened, and its time of change stays.
TEST_F(Board, AnAnswerOrReopeningThatCannotBeSentLeavesNoTrace)
{
    // No connection is set, which is what makes the sending fail below.
    NewChat in;
    in.mode = "edit";
    in.title = "unconnected";
    in.parent_id = root;
    in.task_name = "unconnected";
    const std::string unconnected = create_chat(f.hub(), in)->id;
    auto created = op("tasks.create", json { { "rootId", root }, { "title", "Ask something" } });
    ASSERT_TRUE(created);
    const std::int64_t id = (*created)["id"];
    ASSERT_TRUE(f.idle_engine());
    auto t = *tasks::load_task(*f.hub().db, id);
    t.owner_id = unconnected;
    t.question = "Which branch?";
    t.state = "pending";
    t.pending = "question";
    ASSERT_TRUE(tasks::save_task(f.hub(), t));
    // Set after save_task, because that writes its own time. With the fixed 1000, a later save
    // cannot pass unnoticed by falling on the same moment.
    ASSERT_TRUE(with_writer(*f.hub().db, [&](DbConn& c) -> Result<void> {
        TRY_ASSIGN(Statement s, c.prepare("UPDATE tasks SET updated_at=1000 WHERE id=?1"));
        s.bind(1, id);
        return s.run();
    }));
    const json before = (*op("tasks.get", json { { "taskId", id } }))["task"];
    const std::vector<std::string> kinds_before = event_kinds(id);

    struct Case {
        const char* op;
        json request;
    };
    // Both requests use the same task, one after the other, so the second also depends on the
    // first having left it untouched.
    for (const Case& c : { Case { "tasks.answer", json { { "taskId", id }, { "text", "main" } } },
             Case { "tasks.reopen", json { { "taskId", id }, { "note", "again" } } } }) {
        SCOPED_TRACE(c.op);
        auto failed = op(c.op, c.request);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, "no_connection");
        EXPECT_EQ((*op("tasks.get", json { { "taskId", id } }))["task"], before);
        EXPECT_EQ(event_kinds(id), kinds_before);
    }
}

TEST_F(Board, DeletingTheAgentLeavesItsTaskWithoutAnOwner)
{
    BoardTask task = agent_task();
    // Deletes the row by plain SQL, so no board function runs that could clear the owner; the task
    // must stay readable all the same.
    ASSERT_TRUE(with_writer(*f.hub().db, [&](DbConn& c) -> Result<void> {
        TRY_ASSIGN(Statement s, c.prepare("DELETE FROM chats WHERE id=?1"));
        s.bind(1, agent);
        return s.run();
    }));
    auto back = tasks::load_task(*f.hub().db, task.id);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->owner_id);
    auto listed = tasks::run_list_tasks(context_of(root), json::object());
    EXPECT_EQ(json::parse(*listed)["tasks"][0]["owner"], nullptr);
}

} // namespace
} // namespace vindo::test
