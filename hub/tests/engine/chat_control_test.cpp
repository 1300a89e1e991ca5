/*
 * Drives chats through sending, stopping, interrupting, resuming and compacting, with a script in
 * place of the model's turn. Setting hold keeps a run open, holding tells how many runs wait
 * there, gate lets one go on, and outcome decides how a run ends. A typical test sets the script,
 * sends a message, waits until the run is held, acts on the chat, and then waits for the engine to
 * go idle. What is checked afterwards comes from the store: rows, chat status, queue and settings.
 * The last test goes through the named operations instead of the direct calls.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "api/engine_ops.hpp"
#include "engine/chat_control.hpp"
#include "engine/mailbox.hpp"
#include "engine/registry.hpp"
#include "engine/run.hpp"
#include "engine/run_mail.hpp"
#include "run_fixture.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"
#include "util/util.hpp"

namespace vindo::test {
namespace {

// Sends text without images or skills. With steer set, a message that has to queue is taken in
// ahead of ordinary follow-ups.
Result<json> send(RunFixture& f, const std::string& id, const std::string& text, bool steer = false)
{
    return send_chat_message(f.engine(), id, text, json::array(), json::array(), steer);
}

// Returns the texts in row order, which lets tests check the order in which queued messages
// entered the chat. A user row without text counts as "".
std::vector<std::string> user_texts(RunFixture& f, const std::string& id)
{
    std::vector<std::string> out;
    for (const Row& r : f.rows_of(id))
        if (r.kind == "user")
            out.push_back(r.body.value("text", ""));
    return out;
}

// Writes mail straight into the table, past the send path, so that a message can wait without the
// sending itself starting a run. The assertion at the end returns from this helper only; the
// calling test goes on after a failure.
void insert_mail(Hub& hub, const std::string& chat, const std::string& type)
{
    auto ok = with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement s,
            conn.prepare(
                "INSERT INTO mail(root_id, sender, recipient, type, body, created_at) VALUES (?1, 'owner', ?1, "
                "?2, '{\"text\":\"queued\",\"images\":[]}', 1)"));
        // Two values fill three places, because ?1 stands for both the root and the recipient: the
        // mail is addressed to the chat itself.
        s.bind(1, chat).bind(2, type);
        return s.run();
    });
    engine::note_mail_added(hub); // as every sender of mail does
    ASSERT_TRUE(ok) << ok.error().message;
}

TEST(ChatControl, TwoSendsAtOnceStartOneRunAndQueueTheOther)
{
    RunFixture f;
    // Must be set before anything is sent. Otherwise the first run could finish before the second
    // message arrives, and both sends would start a run.
    f.script->hold = true;
    const std::string id = f.make_connected_chat();
    // Lets both threads go at the same moment, so that the two sends really compete for the chat.
    std::barrier sync(2);
    Result<json> a = json(), b = json();
    std::thread ta([&] {
        sync.arrive_and_wait();
        a = send(f, id, "first");
    });
    std::thread tb([&] {
        sync.arrive_and_wait();
        b = send(f, id, "second");
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    // Exactly one of the two was queued. Which one is left open, as either thread may win, so the
    // next line picks the winner by its flag.
    EXPECT_NE((*a)["queued"].get<bool>(), (*b)["queued"].get<bool>());
    const json& started = (*a)["queued"].get<bool>() ? *b : *a;
    EXPECT_EQ(started["row"]["kind"], "user");
    EXPECT_EQ(started["row"]["status"], "done");
    // A send returns without waiting for its run, so the test waits until the run has reached the
    // hold before it counts starts.
    ASSERT_TRUE(eventually([&] { return f.script->holding.load() == 1; }));
    EXPECT_EQ(f.script->started().size(), 1u);
    EXPECT_EQ(f.status_of(id), "running");

    // The queued message waits in the queue and was announced.
    auto queue = run_mail::list_queued_input(f.hub(), id);
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ((*queue)[0]["mode"], "followup");
    EXPECT_TRUE(eventually([&] { return !f.events_named("queue.changed").empty(); }));

    // Cleared before the gate opens, so that the run woken for the queued message passes through
    // without a release of its own.
    f.script->hold = false;
    f.script->gate->notify_one();
    ASSERT_TRUE(f.idle_engine());
    // The follow-up woke a second run which took it in at its first safe point.
    EXPECT_EQ(f.script->started().size(), 2u);
    // Only the number is compared, because the order of the texts depends on which thread won.
    EXPECT_EQ(user_texts(f, id).size(), 2u);
    EXPECT_EQ(f.status_of(id), "idle");
}

TEST(ChatControl, SteerInputArrivesAtTheNextSafePointBeforeFollowUps)
{
    RunFixture f;
    f.script->hold = true;
    const std::string id = f.make_connected_chat();
    ASSERT_FALSE((*send(f, id, "start"))["queued"].get<bool>());
    ASSERT_TRUE(eventually([&] { return f.script->holding.load() == 1; }));
    // The follow-up is queued first and the steering message second, so the expected order below
    // can only come from steering going first, not from the order of arrival.
    ASSERT_TRUE((*send(f, id, "later"))["queued"].get<bool>());
    ASSERT_TRUE((*send(f, id, "now", true))["queued"].get<bool>());
    f.script->hold = false;
    f.script->gate->notify_one();
    ASSERT_TRUE(f.idle_engine());
    ASSERT_TRUE(eventually([&] { return user_texts(f, id).size() == 3; }));
    EXPECT_EQ(user_texts(f, id), (std::vector<std::string> { "start", "now", "later" }));
    auto starts = f.script->started();
    // Three messages give two starts: the queued ones do not each get a run of their own.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], RunStartKind::Message);
    EXPECT_EQ(starts[1], RunStartKind::Wake);
}

TEST(ChatControl, StopPausesWithTheNoticeAndHoldsTheChatUntilTheNextMessage)
{
    RunFixture f;
    f.script->hold = true;
    const std::string id = f.make_connected_chat();
    ASSERT_TRUE(send(f, id, "work"));
    ASSERT_TRUE(eventually([&] { return f.script->holding.load() == 1; }));
    // The result tells whether there was a run to stop. The held run ends by the stop alone, as
    // neither hold nor the gate is touched before the engine is idle.
    auto stopped = stop_chat(f.engine(), id);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(*stopped);
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(id), "paused");
    auto rows = f.rows_of(id);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().kind, "notice");
    EXPECT_EQ(rows.back().body["code"], "paused");
    EXPECT_TRUE(rows.back().body["text"].get<std::string>().starts_with("Stopped before it finished."));
    EXPECT_TRUE(is_chat_held(*f.engine(), id));
    auto setting = get_setting(f.hub(), "engine.heldChats");
    // Reading a setting can fail, and can also succeed without a value, so both layers are checked
    // before the value is taken. The held chats are saved as a list of ids.
    ASSERT_TRUE(setting && *setting);
    EXPECT_EQ(**setting, json::array({ id }));

    // Held: a pending follow-up does not wake it; a message releases it.
    insert_mail(f.hub(), id, "FOLLOWUP");
    EXPECT_FALSE(engine::has_wake_mail(*f.engine(), id));
    // Without this the run of the next message would wait at the hold, and the wait for an idle
    // engine below would not succeed.
    f.script->hold = false;
    ASSERT_TRUE(send(f, id, "again"));
    EXPECT_FALSE(is_chat_held(*f.engine(), id));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(id), "idle");

    // Stopping a chat with no run is not an error; it succeeds with false.
    auto nothing = stop_chat(f.engine(), id);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

TEST(ChatControl, InterruptedRunEndsIdleWithoutANotice)
{
    RunFixture f;
    f.script->hold = true;
    const std::string id = f.make_connected_chat();
    ASSERT_TRUE(send(f, id, "work"));
    ASSERT_TRUE(eventually([&] { return f.script->holding.load() == 1; }));
    // Unlike a stop, an interrupt leaves the chat "idle" and not "paused", and adds no notice: the
    // user's message remains the last row.
    EXPECT_TRUE(interrupt_chat_run(*f.engine(), id, "/root"));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(id), "idle");
    EXPECT_EQ(f.rows_of(id).back().kind, "user");
    // The interrupted mark does not outlast the run it was set for, and with no run left a second
    // interrupt returns false.
    EXPECT_FALSE(is_chat_interrupted(*f.engine(), id));
    EXPECT_FALSE(interrupt_chat_run(*f.engine(), id, "/root"));
}

// How a scripted turn ends and what the chat must show for it. The outcome is a Result, so a case
// can be a turn that reports its own ending or one that breaks off with an error.
struct OutcomeCase {
    const char* name;
    Result<TurnOutcome> outcome;
    const char* status;
    const char* notice_code; // "" for none
};

class RunOutcomes : public ::testing::TestWithParam<OutcomeCase> { };

TEST_P(RunOutcomes, MapToStatusAndNotice)
{
    RunFixture f;
    // Set before the message is sent, as the run may read it at once.
    f.script->outcome = GetParam().outcome;
    const std::string id = f.make_connected_chat();
    ASSERT_TRUE(send(f, id, "go"));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(id), GetParam().status);
    auto rows = f.rows_of(id);
    const std::string code = GetParam().notice_code;
    // The scripted turn adds no rows here, so without a notice the message just sent is still the
    // last row.
    if (code.empty()) {
        EXPECT_EQ(rows.back().kind, "user");
    } else {
        ASSERT_EQ(rows.back().kind, "notice");
        EXPECT_EQ(rows.back().body["code"], code);
    }
    EXPECT_TRUE(eventually([&] { return !f.events_named("chat.updated").empty(); }));
}

// A turn that reports Failed sets "error" without a notice, while one that breaks off with an
// error gets a notice carrying the error's code. The code "stopped" is the exception: it becomes
// status "paused" with the notice code "paused".
INSTANTIATE_TEST_SUITE_P(Engine, RunOutcomes,
    ::testing::Values(OutcomeCase { "Completed", TurnOutcome {}, "idle", "" },
        OutcomeCase { "Limit", TurnOutcome { TurnOutcome::Kind::Limit, {} }, "paused", "" },
        OutcomeCase { "Guarded", TurnOutcome { TurnOutcome::Kind::Guarded, "x" }, "idle", "" },
        OutcomeCase { "Failed", TurnOutcome { TurnOutcome::Kind::Failed, "bad" }, "error", "" },
        OutcomeCase { "StoppedError", fail("stopped", "Stopped"), "paused", "paused" },
        OutcomeCase {
            "OtherError", fail("no_connection", "Choose a connection for this chat first"), "error", "no_connection" }),
    [](const auto& info) { return std::string(info.param.name); });

// The notice after the reply does not count. What decides is the assistant row before it, which
// has text and no calls and so is a finished reply. The refusal still has an effect: the chat goes
// from "paused" to "idle".
TEST(ChatControl, ResumeOfAFinishedChatHasNothingToContinue)
{
    RunFixture f;
    const std::string id = f.make_connected_chat();
    f.t.add_row(id, "user", json { { "text", "hi" }, { "images", json::array() } });
    f.t.add_row(id, "assistant", json { { "text", "hello" }, { "calls", json::array() } });
    f.t.add_row(id, "notice", json { { "level", "info" }, { "text", "x" } });
    ASSERT_TRUE(update_chat_status(f.hub(), id, "paused"));
    auto r = resume_chat(f.engine(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "nothing_to_continue");
    EXPECT_EQ(r.error().message, "The last reply is finished; send a message instead");
    EXPECT_EQ(f.status_of(id), "idle");
}

TEST(ChatControl, ResumeContinuesAnUnfinishedChat)
{
    RunFixture f;
    const std::string id = f.make_connected_chat();
    // A message without a reply is what makes this chat unfinished.
    f.t.add_row(id, "user", json { { "text", "hi" }, { "images", json::array() } });
    // Resuming has to release the hold too, just as a new message does.
    ASSERT_TRUE(set_chats_held(*f.engine(), id, true));
    auto r = resume_chat(f.engine(), id);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["continued"], json::array({ id }));
    EXPECT_FALSE(is_chat_held(*f.engine(), id));
    ASSERT_TRUE(f.idle_engine());
    // The run starts as Continue, not as Message, since nothing new was sent.
    EXPECT_EQ(f.script->started(), std::vector<RunStartKind> { RunStartKind::Continue });
}

TEST(ChatControl, CompactRestoresTheCarriedStatusUnlessInputWasQueued)
{
    RunFixture f;
    f.script->outcome = TurnOutcome { TurnOutcome::Kind::CompactOnly, {} };
    const std::string id = f.make_connected_chat();
    // The status the chat had before the compaction is the one it must return to, here "paused".
    ASSERT_TRUE(update_chat_status(f.hub(), id, "paused"));
    auto r = compact_chat_now(f.engine(), id);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json({ { "started", true } }));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(id), "paused");

    // A message queued during the compaction ends it "idle" and wakes the chat.
    f.script->hold = true;
    ASSERT_TRUE(compact_chat_now(f.engine(), id));
    ASSERT_TRUE(eventually([&] { return f.script->holding.load() == 1; }));
    // While the compaction is held the chat counts as running: a second one is refused, yet a
    // message is accepted and queued.
    auto busy = compact_chat_now(f.engine(), id);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "busy");
    ASSERT_TRUE((*send(f, id, "meanwhile"))["queued"].get<bool>());
    f.script->hold = false;
    // Changed before the release, so that the run woken by the message ends as an ordinary
    // completed turn and not as another compaction.
    f.script->outcome = TurnOutcome {};
    f.script->gate->notify_one();
    // Three starts in all: the two compactions and the run woken by the message.
    ASSERT_TRUE(eventually([&] { return f.script->started().size() == 3; }));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(id), "idle");
    EXPECT_EQ(user_texts(f, id), std::vector<std::string> { "meanwhile" });
}

TEST(ChatControl, RefusalsCarryTheirCodes)
{
    RunFixture f;
    const std::string bare = f.t.make_chat();
    EXPECT_EQ(send(f, bare, "hi").error().code, "no_connection");
    // The chat has no connection either, so this answer shows that the text is looked at before
    // the connection.
    EXPECT_EQ(send(f, bare, " \n\t").error(), (ApiError { "invalid", "The message is empty" }));
    EXPECT_EQ(send(f, "00000000000ffffffffff", "hi").error().code, "not_found");
    EXPECT_EQ(compact_chat_now(f.engine(), bare).error().code, "no_connection");
    EXPECT_EQ(resume_chat(f.engine(), bare).error().code, "no_connection");
}

TEST(ChatControl, UserRowBodyAndPlaceholderTitle)
{
    RunFixture f;
    const std::string id = f.make_connected_chat();
    json image { { "dataUrl", "data:image/png;base64,AAAA" } };
    // Blank text is accepted when an image comes with it, and is stored as "".
    auto r = send_chat_message(f.engine(), id, "  ", json::array({ image }), json::array(), false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["row"]["body"], json({ { "images", json::array({ image }) }, { "text", "" } }));
    ASSERT_TRUE(f.idle_engine());

    // Blanks and line ends are cut from the end alone; an indent at the start stays.
    EXPECT_EQ(user_row_body("  hi  \n", json::array(), json::array())["text"], "  hi");
    auto with_skills = user_row_body("x", json::array(), json::array({ json { { "id", "s" } } }));
    // Chosen skills add a "turn" entry to the body.
    EXPECT_TRUE(with_skills.contains("turn"));
    // The title is the first line, without its carriage return, cut to 80 characters. In the last
    // case the two-byte letter comes after 90 others, so it lies wholly beyond the cut.
    EXPECT_EQ(placeholder_title("first line\r\nsecond"), "first line");
    EXPECT_EQ(placeholder_title(std::string(100, 'a')), std::string(80, 'a'));
    EXPECT_EQ(placeholder_title(std::string(90, 'x') + "\xC3\xA9"), std::string(80, 'x'));

    const std::string untitled = f.make_connected_chat();
    // Sending to a chat without a title fills it from the message's first line.
    ASSERT_TRUE(send(f, untitled, "Plan the trip\nwith details"));
    auto chat = get_chat(f.hub(), untitled);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->title, "Plan the trip");
}

TEST(ChatControl, WakePendingChatsSkipsPausedAndErrorChats)
{
    RunFixture f;
    const std::string idle = f.make_connected_chat();
    const std::string paused = f.make_connected_chat();
    const std::string errored = f.make_connected_chat();
    ASSERT_TRUE(update_chat_status(f.hub(), paused, "paused"));
    ASSERT_TRUE(update_chat_status(f.hub(), errored, "error"));
    // All three chats get the same mail, so the status is the one thing that can make a difference
    // in who is woken.
    for (const auto& id : { idle, paused, errored })
        insert_mail(f.hub(), id, "FOLLOWUP");
    ASSERT_TRUE(wake_pending_chats(f.engine()));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.script->started().size(), 1u);
    // "queued" is the text that insert_mail puts into the body, so the mail itself became the user
    // row.
    EXPECT_EQ(user_texts(f, idle), std::vector<std::string> { "queued" });
    EXPECT_TRUE(user_texts(f, paused).empty());
    EXPECT_EQ(f.status_of(paused), "paused");
    EXPECT_EQ(f.status_of(errored), "error");
}

TEST(ChatControl, HeldStateIsSavedOnlyOnChange)
{
    RunFixture f;
    const std::string id = f.make_connected_chat();
    // The chat was not held, so nothing changes and the setting is not even created. Holding it
    // twice below lists its id once.
    ASSERT_TRUE(set_chats_held(*f.engine(), id, false));
    auto none = get_setting(f.hub(), "engine.heldChats");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(set_chats_held(*f.engine(), id, true));
    ASSERT_TRUE(set_chats_held(*f.engine(), id, true));
    EXPECT_EQ(**get_setting(f.hub(), "engine.heldChats"), json::array({ id }));
}

TEST(EngineOps, QueueAndUnqueueThroughTheOperations)
{
    RunFixture f;
    f.script->hold = true;
    const std::string id = f.make_connected_chat("t");
    // Serves as both request arguments of chat.send. The other operations here get their fields in
    // the first of the two and an empty object in the second.
    json checked { { "chatId", id }, { "text", "first" }, { "images", json::array() }, { "skills", json::array() },
        { "steer", false } };
    ASSERT_TRUE(handle_engine_request(f.hub(), "chat.send", checked, checked));
    ASSERT_TRUE(eventually([&] { return f.script->holding.load() == 1; }));
    checked["text"] = "second";
    auto queued = handle_engine_request(f.hub(), "chat.send", checked, checked);
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, json({ { "queued", true } }));

    auto queue = handle_engine_request(f.hub(), "chat.queue", json { { "chatId", id } }, json::object());
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ((*queue)[0]["body"]["text"], "second");
    EXPECT_EQ((*queue)[0]["mode"], "followup");

    // An id given as text is refused with the same message as a missing one. The id taken
    // unchanged from the queue listing is accepted below.
    EXPECT_EQ(handle_engine_request(f.hub(), "chat.unqueue", json { { "chatId", id }, { "id", "1" } }, json::object())
                  .error(),
        (ApiError { "invalid", "Missing id" }));
    auto removed = handle_engine_request(
        f.hub(), "chat.unqueue", json { { "chatId", id }, { "id", (*queue)[0]["id"] } }, json::object());
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, json({ { "removed", true } }));
    EXPECT_EQ(handle_engine_request(f.hub(), "chat.queue", json { { "chatId", id } }, json::object())->size(), 0u);

    // The run is still held, so there is something to stop, and the stop ends it without the gate.
    auto stopped = handle_engine_request(f.hub(), "chat.stop", json { { "chatId", id } }, json::object());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, json({ { "stopped", true } }));
    EXPECT_EQ(handle_engine_request(f.hub(), "chat.stop", json::object(), json::object()).error(),
        (ApiError { "invalid", "Missing chatId" }));
    ASSERT_TRUE(f.idle_engine());
    auto context = handle_engine_request(f.hub(), "chat.context", json { { "chatId", id } }, json::object());
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_TRUE(context->contains("used"));
}

} // namespace
} // namespace vindo::test
