// The agent team on the real engine: spawns and their refusals, mail between agents, interrupts,
// waits, final reports and the board following a sub-agent's run, with turns answered by the
// scripted provider.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/agents/agent_tools.hpp"
#include "engine/agents/agents_ops.hpp"
#include "engine/agents/report.hpp"
#include "engine/chat_control.hpp"
#include "engine/mailbox.hpp"
#include "engine/registry.hpp"
#include "engine/run_fixture.hpp"
#include "engine/turn_step.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/agent_scripts.hpp"
#include "support/fake_provider.hpp"
#include "support/run_coro.hpp"
#include "tasks/board.hpp"

namespace vindo::test {
namespace {

using agents::AgentToolReply;

// A complete reply made of one text piece. The completed event closes the turn, in contrast to
// stall_after, whose reply stays open and keeps its agent running.
FakeAnswer says(const std::string& text)
{
    return sse_answer(ResponseEvents().text({ text }).completed());
}

// Shares one hub, one engine and one scripted provider between a connected root chat and its
// sub-agents. Declaration order matters: f is built from fake.base_url(), so fake must be declared
// before it and is destroyed after it. Scripts are queued under an agent path such as /root/slow,
// so agents running at once each draw their own replies.
struct Team : ::testing::Test {
    FakeProvider fake;
    RunFixture f { fake.base_url() };
    std::shared_ptr<AgentScripts> scripts = std::make_shared<AgentScripts>();
    std::string root;

    void SetUp() override
    {
        // The responder captures a copy of the shared pointer, not the fixture, so the scripts
        // stay alive as long as the provider holds the callback.
        auto s = scripts;
        fake.respond([s](const RecordedRequest& r) { return s->next(r); });
        root = f.make_connected_chat("Team");
    }

    // Builds the context for a tool call made by this chat. The chat is read again on every call,
    // so a context shows the status stored at that moment; after a status change, make a new one
    // instead of reusing the old. The id must name an existing chat, because the result is
    // dereferenced.
    ToolContext context_of(const std::string& chat_id, StopSignalPtr stop = new_stop_signal())
    {
        auto chat = get_chat(f.hub(), chat_id);
        EXPECT_TRUE(chat);
        return ToolContext { f.shared_hub(), f.engine(), *chat, std::move(stop), std::nullopt };
    }
    // A sub-agent made directly, idle, with no mail.
    std::string make_sub(const std::string& name, const std::string& status = "idle")
    {
        // Goes straight to the store, without the spawn tool, so no scripted reply is needed. The
        // parent id ties the chat to the root's family, and the task name gives it the path the
        // tools use: tests becomes /root/tests.
        NewChat in;
        in.mode = "edit";
        in.title = name;
        in.parent_id = root;
        in.task_name = name;
        in.connection_id = f.connection_id;
        auto chat = create_chat(f.hub(), in);
        EXPECT_TRUE(chat);
        // A new chat starts out idle, so only another status, such as paused or error, needs this
        // second write.
        if (status != "idle") {
            EXPECT_TRUE(update_chat_status(f.hub(), chat->id, status));
        }
        return chat->id;
    }
    // Mail that waits for the recipient without waking anyone.
    void pending_mail(const std::string& from_id, const std::string& from_name, const std::string& to_id,
        std::string_view type, const std::string& text)
    {
        // Assertions are allowed here because the helper returns void. A failure leaves only this
        // helper, and the test that called it goes on.
        auto to = get_chat(f.hub(), to_id);
        ASSERT_TRUE(to);
        ASSERT_TRUE(engine::send_agent_mail(f.hub(), nullptr, root, from_id, from_name, *to, type, text, std::nullopt));
    }
    // Named values, never braced temporaries, go into the coroutine (g++ 12 destroys those twice).
    Result<std::pair<std::string, json>> wait(
        const std::string& chat_id, json args, StopSignalPtr stop = new_stop_signal())
    {
        // run_coro holds the calling thread until the wait ends, so whatever should end a wait
        // must be stored beforehand or come from another thread.
        ToolContext ctx = context_of(chat_id, std::move(stop));
        auto waiting = run_wait_agent(std::move(ctx), std::move(args));
        return run_coro(std::move(waiting));
    }
    // Copies the matching rows in the order rows_of gives them, which lets tests read back() as
    // the last one.
    std::vector<Row> of_kind(const std::string& id, const std::string& kind)
    {
        std::vector<Row> out;
        for (auto& r : f.rows_of(id))
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
    // The condition is pasted into the SQL as it stands, so it must be a complete expression: "1"
    // counts every row. On a database error the test fails and -1 comes back, a value that no
    // expected count can equal.
    std::int64_t count_mail(const std::string& sql_where)
    {
        auto n = with_reader(*f.hub().db, [&](DbConn& conn) -> Result<std::int64_t> {
            TRY_ASSIGN(Statement s, conn.prepare("SELECT COUNT(*) FROM mail WHERE " + sql_where));
            // COUNT(*) yields exactly one row even for an empty table, but the statement has to
            // step onto it before column 0 can be read.
            TRY(s.step_row());
            return s.int64(0);
        });
        EXPECT_TRUE(n);
        return n ? *n : -1;
    }
};

// One row of the refusal table. The name only labels failed checks; code and message are compared
// exactly, so a reworded message has to be changed here too.
struct Refusal {
    std::string name;
    json args;
    std::string code;
    std::string message;
};

// Runs each bad spawn from the root and then counts the sub-agents, so a refusal that came after
// the chat was created would show up as an extra one.
TEST_F(Team, SpawnRefusesBadArgumentsBeforeItCreatesAnything)
{
    // This agent occupies /root/tests, which the last case needs in order to be refused as taken.
    make_sub("tests");
    const std::string task_msg
        = "task_name must use 1\u201364 lowercase letters, digits or underscores; root is reserved";
    // The two texts tell which check refused. A blank name or message fails the general contract,
    // while " a" has content and so gets as far as the rule for task names.
    const std::string contract = "Arguments do not match the agent tool contract";
    // The 65 letters are one past the limit of 64, the shortest length that must fail.
    const std::vector<Refusal> cases {
        { "reserved", { { "task_name", "root" }, { "message", "go" } }, "subagent_arguments", task_msg },
        { "capital", { { "task_name", "Tests" }, { "message", "go" } }, "subagent_arguments", task_msg },
        { "hyphen", { { "task_name", "my-agent" }, { "message", "go" } }, "subagent_arguments", task_msg },
        { "leading_blank", { { "task_name", " a" }, { "message", "go" } }, "subagent_arguments", task_msg },
        { "too_long", { { "task_name", std::string(65, 'a') }, { "message", "go" } }, "subagent_arguments", task_msg },
        { "blank_name", { { "task_name", "  " }, { "message", "go" } }, "subagent_arguments", contract },
        { "blank_message", { { "task_name", "docs" }, { "message", " \n" } }, "subagent_arguments", contract },
        { "taken", { { "task_name", "tests" }, { "message", "go" } }, "agent_name_taken",
            "/root/tests is already used. Use followup_task or choose a new name." },
    };
    for (const auto& c : cases) {
        auto r = agents::run_spawn_agent(context_of(root), c.args);
        // An unexpected success has no error to read, so the test must stop here before the checks
        // below look at one.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // Still only the agent made at the top: none of the eight refusals left a chat behind.
    EXPECT_EQ(list_sub_agents(f.hub(), root)->size(), 1u);

    // A sub-agent is refused first, whatever its arguments.
    auto sub = agents::run_spawn_agent(context_of(list_sub_agents(f.hub(), root)->front().id), json::object());
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().code, "agent_spawn_root_only");
}

// Reaches the limit of 16 without 16 real runs: 15 agents count as working just because a new task
// waits for them, and one more really runs. The next spawn is then one too many.
TEST_F(Team, TheSeventeenthWorkingAgentIsRefused)
{
    // The loop makes w0 to w14, so w15 below is the first free name in the series.
    for (int i = 0; i < 15; ++i)
        pending_mail(root, "/root", make_sub("w" + std::to_string(i)), engine::mail_type::kNewTask, "work");
    // Idle, paused and failed agents do not count, nor does a paused one with a task waiting.
    make_sub("idle_one");
    pending_mail(root, "/root", make_sub("paused_one", "paused"), engine::mail_type::kNewTask, "work");
    make_sub("failed_one", "error");
    // With 15 working the spawn goes on; the new agent keeps working on a reply that never ends.
    scripts->add("/root/w15", stall_after(ResponseEvents().text({ "thinking" }).events()));
    // The script has to be queued before this call, since the new agent may ask the provider at
    // once. Had its reply ended, the agent would fall idle, the count would drop back to 15 and
    // w16 would be let through.
    auto sixteenth = agents::run_spawn_agent(
        context_of(root), json { { "task_name", "w15" }, { "message", "work" }, { "fork_turns", "none" } });
    ASSERT_TRUE(sixteenth) << sixteenth.error().message;
    auto seventeenth
        = agents::run_spawn_agent(context_of(root), json { { "task_name", "w16" }, { "message", "work" } });
    ASSERT_FALSE(seventeenth);
    EXPECT_EQ(seventeenth.error().code, "agent_limit");
    EXPECT_EQ(seventeenth.error().message,
        "16 agents are already working in this chat. Wait for one to finish, or give an idle agent a followup_task.");
}

// Follows three MESSAGE mails from sending to a single delivery. The sends only leave mail waiting
// in the store, and the test itself calls deliver_agent_mail.
TEST_F(Team, ThreePendingMessagesArriveAsOneMailRowWithThreeEvents)
{
    const std::string a = make_sub("alpha");
    const std::string b = make_sub("beta");
    // The three sends spell the target as root, as /root and with blanks around it, and all of
    // them reach the same chat.
    ASSERT_TRUE(agents::run_send_message(context_of(a), json { { "target", "root" }, { "message", "one" } }));
    ASSERT_TRUE(agents::run_send_message(context_of(b), json { { "target", "/root" }, { "message", "two\r\nlines" } }));
    auto third = agents::run_send_message(context_of(a), json { { "target", " root " }, { "message", "three" } });
    ASSERT_TRUE(third);
    EXPECT_EQ(third->text, "Queued for /root.");
    // MESSAGE never starts a run.
    EXPECT_FALSE(is_chat_running(*f.engine(), root));

    auto row = engine::deliver_agent_mail(f.hub(), root);
    // Two things are checked: that the delivery did not fail, and that it produced a row. An empty
    // inner value is the normal answer when no mail waits, as the second delivery below shows.
    ASSERT_TRUE(row && *row);
    const json& body = (*row)->body;
    ASSERT_EQ(body["events"].size(), 3u);
    EXPECT_EQ(body["events"][0]["sender"], "/root/alpha");
    EXPECT_EQ(body["events"][1]["sender"], "/root/beta");
    EXPECT_EQ(body["events"][2]["text"], "three");
    // The blocks keep the order of sending and are not grouped by sender, so alpha appears twice.
    // Each payload line is indented by two spaces and \r\n becomes a plain line break, so
    // "two\r\nlines" takes two indented lines.
    EXPECT_EQ(body["envelope"],
        "Message Type: MESSAGE\nTask name: /root\nSender: /root/alpha\nPayload:\n  one\n\n"
        "Message Type: MESSAGE\nTask name: /root\nSender: /root/beta\nPayload:\n  two\n  lines\n\n"
        "Message Type: MESSAGE\nTask name: /root\nSender: /root/alpha\nPayload:\n  three");
    EXPECT_EQ(count_mail("delivered_at IS NULL"), 0);
    // Equality with the minimum means that all three got the same delivery time, as one batch;
    // separate times would lower this count.
    EXPECT_EQ(count_mail("delivered_at IS NOT NULL AND delivered_at = (SELECT MIN(delivered_at) FROM mail)"), 3);
    auto again = engine::deliver_agent_mail(f.hub(), root);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// Runs a table of refused calls, checks that they left no mail, then reads the unchanged family
// through the interrupt and list tools. The order of the make_sub calls matters, because the
// expected lists name the agents in order of creation.
TEST_F(Team, MessagingRefusalsAndNames)
{
    const std::string tests = make_sub("tests");
    make_sub("docs");
    const std::string paused = make_sub("paused_one", "paused");
    const std::string failed = make_sub("failed_one", "error");
    // The caller is part of each case because it can decide the outcome: interrupting /root/tests
    // is refused as agent_self when tests asks, yet accepted further down when the root does.
    struct Case {
        std::string name;
        std::string caller;
        std::string tool;
        json args;
        std::string code;
        std::string message;
    };
    // Names are matched exactly: Tests does not find tests, and /root/ is neither the root nor an
    // agent. Paused and failed agents share the code agent_paused, and only the message tells
    // whether Resume or Retry is needed.
    const std::vector<Case> cases {
        { "self_message", root, "send_message", { { "target", "root" }, { "message", "x" } }, "agent_self",
            "You cannot send a message to yourself." },
        { "unknown", root, "send_message", { { "target", "Tests" }, { "message", "x" } }, "agent_not_found",
            "Agent not found. Available names: /root, /root/tests, /root/docs, /root/paused_one, /root/failed_one" },
        { "empty_path", root, "send_message", { { "target", "/root/" }, { "message", "x" } }, "agent_not_found",
            "Agent not found. Available names: /root, /root/tests, /root/docs, /root/paused_one, /root/failed_one" },
        { "no_target", root, "send_message", { { "message", "x" } }, "subagent_arguments",
            "Arguments do not match the agent tool contract" },
        { "followup_root", root, "followup_task", { { "target", "root" }, { "message", "x" } }, "agent_root",
            "Follow-up tasks can't target the root agent" },
        { "followup_self", tests, "followup_task", { { "target", "tests" }, { "message", "x" } }, "agent_self",
            "You cannot give yourself a follow-up task." },
        { "followup_paused", root, "followup_task", { { "target", "paused_one" }, { "message", "x" } }, "agent_paused",
            "/root/paused_one needs Resume in its chat before it can take another task." },
        { "followup_failed", root, "followup_task", { { "target", "failed_one" }, { "message", "x" } }, "agent_paused",
            "/root/failed_one needs Retry in its chat before it can take another task." },
        { "interrupt_root", tests, "interrupt_agent", { { "target", "root" } }, "agent_root",
            "root is not a spawned agent" },
        { "interrupt_self", tests, "interrupt_agent", { { "target", "/root/tests" } }, "agent_self",
            "an agent cannot interrupt itself; return your result and let the parent interrupt you if needed" },
    };
    for (const auto& c : cases) {
        auto ctx = context_of(c.caller);
        // Every tool name other than the first two falls through to the interrupt call, so a
        // mistyped name in the table would exercise the wrong tool.
        Result<AgentToolReply> r = c.tool == "send_message" ? agents::run_send_message(ctx, c.args)
            : c.tool == "followup_task"                     ? agents::run_followup_task(ctx, c.args)
                                                            : agents::run_interrupt_agent(ctx, c.args);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // The condition matches every mail row, so this shows that no refused call queued anything
    // before it failed.
    EXPECT_EQ(count_mail("1"), 0);

    // Idle: previous status, nothing changes.
    auto idle = agents::run_interrupt_agent(context_of(root), json { { "target", "tests" } });
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->text, R"({"previous_status":"idle"})");
    EXPECT_EQ(idle->details, (json { { "agentChatId", tests }, { "target", "/root/tests" } }));

    // With its closing slash the prefix leaves out /root itself, which gives four agents. The
    // stored status error is shown as errored, while paused keeps its name.
    auto listed = agents::run_list_agents(context_of(tests), json { { "path_prefix", "/root/" } });
    ASSERT_TRUE(listed);
    auto agents_list = json::parse(listed->text)["agents"];
    ASSERT_EQ(agents_list.size(), 4u);
    EXPECT_EQ(agents_list[2], (json { { "agent_name", "/root/paused_one" }, { "agent_status", "paused" } }));
    EXPECT_EQ(agents_list[3]["agent_status"], "errored");
    // A prefix that is not a string is ignored, not refused, so the whole family of five is
    // listed, root included.
    auto all = agents::run_list_agents(context_of(root), json { { "path_prefix", 3 } });
    EXPECT_EQ(json::parse(all->text)["agents"].size(), 5u);
    // The prefix is compared as plain text, not by path segments: /root/te is enough to find
    // /root/tests, and no other name here starts that way.
    auto te = agents::run_list_agents(context_of(root), json { { "path_prefix", "/root/te" } });
    EXPECT_EQ(json::parse(te->text)["agents"].size(), 1u);
    (void)paused;
    (void)failed;

    // agents.list of a sub-agent lists the family's sub-agents.
    auto family = agents::list_family_agents(f.hub(), json { { "chatId", tests } });
    ASSERT_TRUE(family);
    ASSERT_EQ(family->size(), 4u);
    EXPECT_EQ((*family)[0]["agentName"], "/root/tests");
    EXPECT_EQ((*family)[0]["agentStatus"], "idle");
    EXPECT_EQ((*family)[0]["id"], tests);
}

// Takes a wait through the ways it can end: mail, a refused limit, a timeout, Stop and the owner's
// input. The agents' mail goes only to the root, so tests has nothing that would end its waits
// early. The timeout part takes ten real seconds.
TEST_F(Team, WaitAgentAnswersPendingMailTheMinimumAndAStop)
{
    const std::string tests = make_sub("tests");
    // Mail from one sender twice names it once; owner notes and followups do not count.
    pending_mail(root, "owner", root, engine::mail_type::kOwnerNote, "note");
    pending_mail(tests, "/root/tests", root, engine::mail_type::kFinalAnswer, "done");
    pending_mail(tests, "/root/tests", root, engine::mail_type::kMessage, "more");
    // The mail was queued before the wait begins, so the wait ends on what is already there; the
    // 20000 ms are only an upper limit.
    auto done = wait(root, json { { "timeout_ms", 20000 } });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->first, "Wait completed: updates from /root/tests.");
    EXPECT_EQ(done->second, (json { { "senders", { "/root/tests" } } }));

    // One millisecond above the maximum. A limit that is too long is refused, while one that is
    // too short is raised, as the next call shows.
    auto refused = wait(tests, json { { "timeout_ms", 3600001 } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "timeout_ms must be at most 3600000");

    // Nothing for tests: the time limit of 0 is raised to 10 s.
    const auto started = std::chrono::steady_clock::now();
    auto timed = wait(tests, json { { "timeout_ms", 0 } });
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->first, "Wait timed out. (The wait was raised to the 10 s minimum.)");
    EXPECT_EQ(timed->second, (json { { "timedOut", true } }));
    // The bound is 100 ms short of the 10 s minimum, which leaves room for a timer that fires
    // slightly early. The steady clock does not jump when the system time is changed.
    EXPECT_GE(waited, std::chrono::milliseconds(9900));

    auto stop = new_stop_signal();
    // Stop has to come from another thread because the wait holds this one. The delay of 200 ms
    // gives the wait time to begin, and the thread's own copy of the pointer keeps the signal
    // alive.
    std::thread stopper([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise_stop(*stop);
    });
    auto stopped = wait(tests, json::object(), stop);
    // Joined before the first assertion: leaving the test with a joinable thread would end the
    // whole process through std::terminate.
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "stopped");
    EXPECT_EQ(stopped.error().message, "Wait interrupted by Stop.");

    // The owner's input interrupts the wait.
    ASSERT_TRUE(engine::queue_owner_mail(f.hub(), tests, json { { "text", "hi" } }, engine::mail_type::kInput));
    // Unlike Stop, which comes back as an error, new input ends the wait with a normal result and
    // its own text.
    auto input = wait(tests, json::object());
    ASSERT_TRUE(input);
    EXPECT_EQ(input->first, "Wait interrupted by new input.");
}

// Interrupts a running agent from its parent. The order is needed: the reply stalls, so the run
// stays open until the interrupt; the provider request is awaited, so the agent is really at work
// by then; and the engine is idle again before the stored results are read.
TEST_F(Team, AnAgentInterruptedByRootSendsNoAnswerAndItsTaskIsStopped)
{
    scripts->add("/root/slow", stall_after(ResponseEvents().text({ "working" }).events()));
    auto spawned = agents::run_spawn_agent(
        context_of(root), json { { "task_name", "slow" }, { "message", "take your time" }, { "fork_turns", "none" } });
    ASSERT_TRUE(spawned) << spawned.error().message;
    EXPECT_EQ(spawned->text, R"({"task_name":"/root/slow"})");
    EXPECT_EQ(spawned->details["forked"], false);
    const std::string slow = spawned->details["agentChatId"];
    ASSERT_TRUE(eventually([&] { return fake.request_count() >= 1; }));
    ASSERT_TRUE(is_chat_running(*f.engine(), slow));

    auto board = tasks::list_root_tasks(*f.hub().db, root);
    ASSERT_TRUE(board);
    // The spawn itself opened this task and titled it with the agent's name; the test never writes
    // to the board.
    ASSERT_EQ(board->size(), 1u);
    EXPECT_EQ((*board)[0].state, "working");
    EXPECT_EQ((*board)[0].title, "slow");

    auto interrupted = agents::run_interrupt_agent(context_of(root), json { { "target", "slow" } });
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->text, R"({"previous_status":"running"})");
    // The interrupt answers with the status from before it, so the end of the run has to be
    // awaited separately before the checks below can hold.
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(slow), "idle");
    EXPECT_EQ(count_mail("type='FINAL_ANSWER'"), 0);
    EXPECT_FALSE(is_chat_interrupted(*f.engine(), slow));
    auto task = tasks::load_task(*f.hub().db, (*board)[0].id);
    ASSERT_TRUE(task);
    // The task stays on the board: it goes from working to pending, with stopped as the reason.
    EXPECT_EQ(task->state, "pending");
    EXPECT_EQ(task->pending, "stopped");
    auto events = tasks::list_task_events(*f.hub().db, task->id);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->back()["kind"], "stopped");
    // The event names the agent whose run ended, not the root that asked for the interrupt.
    EXPECT_EQ(events->back()["by"], "/root/slow");
}

// The counterpart of the interrupt by root: here the root did not ask for it, so it is told
// through a FINAL_ANSWER mail that it then reads in a turn of its own.
TEST_F(Team, AnAgentInterruptedByAnotherAgentIsReportedAsStopped)
{
    scripts->add("/root/slow", stall_after(ResponseEvents().text({ "working" }).events()));
    auto spawned = agents::run_spawn_agent(
        context_of(root), json { { "task_name", "slow" }, { "message", "go" }, { "fork_turns", "none" } });
    ASSERT_TRUE(spawned);
    const std::string slow = spawned->details["agentChatId"];
    // The peer has no run; it only has to exist as a caller that is not the root.
    const std::string peer = make_sub("peer");
    ASSERT_TRUE(eventually([&] { return fake.request_count() >= 1; }));
    ASSERT_TRUE(agents::run_interrupt_agent(context_of(peer), json { { "target", "slow" } }));
    // The report wakes the idle root, whose turn then reads it.
    scripts->add("/root", says("noted"));
    // Waits for the report first and for the engine second. Asking only for an idle engine could
    // succeed before the report has woken the root.
    ASSERT_TRUE(eventually([&] { return count_mail("type='FINAL_ANSWER'") == 1; }));
    ASSERT_TRUE(f.idle_engine());
    auto mail = of_kind(root, "mail");
    ASSERT_EQ(mail.size(), 1u);
    // The sender is the agent that was stopped, and the text names who stopped it.
    EXPECT_EQ(mail[0].body["events"][0]["text"], "Agent interrupted by /root/peer.");
    EXPECT_EQ(mail[0].body["events"][0]["status"], "stopped");
    EXPECT_EQ(mail[0].body["events"][0]["sender"], "/root/slow");
}

// The team text is given by the names alone: they must be the definitions' names, in order.
TEST(AgentTools, NamesAreTheDefinitionsNames)
{
    std::vector<std::string_view> defined;
    // Held in a named variable because the collected string views may point into it and must not
    // outlive it.
    const auto definitions = agents::agent_tool_definitions();
    for (const auto& def : definitions)
        defined.push_back(def.name);
    EXPECT_EQ(agents::agent_tool_names(), defined);
}

// Checks the cut at the limit, one byte past it and inside a character. The marker is added after
// the cut, so a shortened answer can exceed the limit by up to the marker's 86 bytes.
TEST(AgentAnswer, IsCutAtOneMebibyteOnACharacterBoundary)
{
    const std::string whole(agents::kAnswerLimit, 'a');
    EXPECT_EQ(agents::cut_answer(whole), whole);
    EXPECT_EQ(agents::cut_answer(whole + "b"), whole + std::string(agents::kCutMarker));
    EXPECT_EQ(agents::kCutMarker.size(), 86u);
    // "é" straddles the limit: the cut moves back to its first byte.
    const std::string straddling = std::string(agents::kAnswerLimit - 1, 'a') + "\xC3\xA9" + "z";
    // The two bytes of the character lie at positions kAnswerLimit - 1 and kAnswerLimit, counted
    // from 0. A cut exactly at the limit would keep C3 without A9 and give broken UTF-8, so one
    // byte less than the limit is kept.
    EXPECT_EQ(
        agents::cut_answer(straddling), std::string(agents::kAnswerLimit - 1, 'a') + std::string(agents::kCutMarker));
}

// Plays a whole round: the owner's message makes the root spawn two agents, both run and report,
// and the root answers from their reports. When the reports arrive is not fixed, so the checks
// accept either order and any grouping into mail rows.
TEST_F(Team, TwoAgentsWorkAtOnceAndRootReadsBothReportsInItsNextTurn)
{
    // At each sub-agent's request: how many sub-agents were running then.
    auto overlap = std::make_shared<std::vector<int>>();
    // The provider keeps the responder after this body's locals are gone, so the callback shares
    // ownership of the counts and their mutex.
    auto overlap_mutex = std::make_shared<std::mutex>();
    auto s = scripts;
    // A weak pointer lets the responder look at the engine without keeping it alive through the
    // fixture's teardown.
    std::weak_ptr<Engine> weak = f.engine();
    const std::string root_id = root;
    // Replaces the responder from SetUp but still hands each request to the scripts in the end. A
    // request that contains the phrase searched for is taken as a sub-agent's.
    fake.respond([s, overlap, overlap_mutex, weak, root_id](const RecordedRequest& r) -> std::optional<FakeAnswer> {
        if (r.body.find("You are now `") != std::string::npos)
            if (auto e = weak.lock()) {
                int running = 0;
                {
                    // The run table is read under its own lock, which is released at the end of
                    // this block before the other is taken, so the responder never holds both.
                    // Each run other than the root's adds 1.
                    std::lock_guard lock(e->runs_mutex);
                    for (const auto& [id, signal] : e->runs)
                        running += id != root_id;
                }
                std::lock_guard lock(*overlap_mutex);
                overlap->push_back(running);
            }
        return s->next(r);
    });
    // Both calls are in one reply, so the two agents are started within the same root turn.
    scripts->add("/root",
        sse_answer(
            ResponseEvents()
                .function_call("c1", "spawn_agent", json { { "task_name", "alpha" }, { "message", "part A" } }.dump())
                .function_call("c2", "spawn_agent", json { { "task_name", "beta" }, { "message", "part B" } }.dump())
                .completed()));
    scripts->add("/root", says("Both are on it."));
    // The reports may reach the root in one turn or in two, so spare replies are queued. Their
    // equal text keeps the check of the last reply independent of how many are used.
    for (int i = 0; i < 3; ++i)
        scripts->add("/root", says("Alpha found A, beta found B."));
    scripts->add("/root/alpha",
        sse_answer(ResponseEvents().text({ "A is ", "done" }).completed(), std::chrono::milliseconds(300)));
    scripts->add("/root/beta",
        sse_answer(ResponseEvents().text({ "B is ", "done" }).completed(), std::chrono::milliseconds(300)));

    ASSERT_TRUE(send_chat_message(f.engine(), root, "Split the work", json::array(), json::array(), false));
    ASSERT_TRUE(eventually([&] { return of_kind(root, "assistant").size() >= 3; }, std::chrono::seconds(60)));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(root), "idle");
    {
        std::lock_guard lock(*overlap_mutex);
        ASSERT_EQ(overlap->size(), 2u);
        // Only the later request has to see two runs. The first may come before the other agent
        // has started, so its count can be 1.
        EXPECT_EQ(overlap->back(), 2) << "the second agent asked the model while the first was not running";
    }

    auto subs = list_sub_agents(f.hub(), root);
    ASSERT_TRUE(subs);
    ASSERT_EQ(subs->size(), 2u);
    // Both inherited the conversation up to the request that led to the spawn.
    auto seed = get_row(*f.hub().db, (*subs)[0].id, 1);
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->kind, "seed");
    EXPECT_EQ(seed->body, (json { { "chatId", root }, { "upTo", 1 } }));

    auto mail = of_kind(root, "mail");
    // The reports may sit in one mail row or in two, in either order, so all events are flattened
    // and sorted before they are compared.
    std::vector<std::string> answers;
    for (const auto& m : mail)
        for (const auto& e : m.body["events"])
            answers.push_back(e["sender"].get<std::string>() + ": " + e["text"].get<std::string>());
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string> { "/root/alpha: A is done", "/root/beta: B is done" }));
    auto replies = of_kind(root, "assistant");
    EXPECT_EQ(replies.back().body["text"], "Alpha found A, beta found B.");

    // The last request of the root carried both reports.
    auto reqs = fake.requests();
    const std::string last = reqs.back().body;
    EXPECT_NE(last.find("A is done"), std::string::npos);
    EXPECT_NE(last.find("B is done"), std::string::npos);

    auto board = tasks::list_root_tasks(*f.hub().db, root);
    ASSERT_TRUE(board);
    ASSERT_EQ(board->size(), 2u);
    // A finished report does not close the task: it stays pending, with a reason other than the
    // stopped of an interrupted run.
    for (const auto& t : *board) {
        EXPECT_EQ(t.state, "pending");
        EXPECT_EQ(t.pending, "review");
        EXPECT_EQ(t.origin, "agent");
    }
    EXPECT_FALSE(f.events_named("task.activity").empty());
}

} // namespace
} // namespace vindo::test
