/*
 * Checks how mail stored for a chat is queued, listed, delivered as rows and used to decide
 * whether a chat has to wake. Owner input and agent mail share one table: owner input is listed as
 * a queue and delivered by mode, while agent mail is gathered into a single row. Tests add mail
 * through the sending functions when events, signals or the mail epoch matter, and straight into
 * the table when they need an exact type, sender or broken body. Those that check events subscribe
 * after the setup, so that the drained list holds just what the calls under test published.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "engine/mailbox.hpp"
#include "engine/registry.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "support/event_drain.hpp"
#include "support/run_coro.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::engine;
using vindo::test::TestHub;

namespace {

// The parent id ties the new chat to its tree and the task name becomes the last part of its path:
// "worker" under a root chat is addressed as "/root/worker".
std::string make_sub_agent(TestHub& t, const std::string& parent, const std::string& task)
{
    NewChat in;
    in.mode = "edit";
    in.parent_id = parent;
    in.task_name = task;
    auto chat = create_chat(t.hub(), in);
    EXPECT_TRUE(chat) << chat.error().message;
    return chat->id;
}

// Writes the table row directly, so no event is published, no waiter is signalled and the mail
// epoch stays as it was. The body is not checked either, which lets tests store text that is no
// JSON. The ASSERT inside leaves only this helper; the calling test goes on after a failure.
void insert_mail(TestHub& t, const std::string& root, const std::string& sender, const std::string& recipient,
    const std::string& type, const std::string& body)
{
    auto done = with_writer(t.db(), [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt,
            conn.prepare("INSERT INTO mail(root_id, sender, recipient, type, body, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, 1)"));
        stmt.bind(1, root).bind(2, sender).bind(3, recipient).bind(4, type).bind(5, body);
        return stmt.run();
    });
    ASSERT_TRUE(done) << done.error().message;
}

// Counts up from seq 1 and stops at the first seq that cannot be read. This gives the whole chat
// only while its rows are numbered from 1 without gaps.
std::vector<Row> chat_rows(TestHub& t, const std::string& chat)
{
    std::vector<Row> out;
    for (std::int64_t seq = 1;; ++seq) {
        auto row = get_row(t.db(), chat, seq);
        if (!row)
            return out;
        out.push_back(*row);
    }
}

} // namespace

TEST(Mailbox, SteerIsDeliveredBeforeFollowup)
{
    TestHub t;
    auto chat = t.make_chat();
    // Mail of type kInput is what the queue calls "steer" and kFollowup is "followup"; deliveries
    // below ask by those mode names, not by mail type.
    ASSERT_TRUE(queue_owner_mail(t.hub(), chat, { { "text", "steer me" } }, mail_type::kInput));
    ASSERT_TRUE(queue_owner_mail(t.hub(), chat, { { "text", "after" } }, mail_type::kFollowup));
    auto queue = list_queued_input(t.hub(), chat);
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 2u);
    EXPECT_EQ((*queue)[0].mode, "steer");
    EXPECT_EQ((*queue)[1].mode, "followup");
    json listed = queued_input_json(*queue)[0];
    EXPECT_EQ(listed["body"], (json { { "text", "steer me" } }));
    EXPECT_GT(listed["createdAt"].get<std::int64_t>(), 0);

    auto rx = subscribe_events(*t.hub().bus);
    auto steer = deliver_queued_input(t.hub(), chat, "steer");
    ASSERT_TRUE(steer);
    ASSERT_EQ(steer->size(), 1u);
    EXPECT_EQ((*steer)[0].kind, "user");
    EXPECT_EQ((*steer)[0].body, (json { { "text", "steer me" } }));
    auto events = test::drain_events(rx);
    // The row is announced before the shrunken queue, and the queue event carries what is still
    // waiting, here the one follow-up.
    EXPECT_EQ(test::event_names(events), (std::vector<std::string> { "row.added", "queue.changed" }));
    EXPECT_EQ(events[1]["queue"].size(), 1u);
    EXPECT_EQ(events[1]["queue"][0]["mode"], "followup");

    // Nothing of that mode left: no rows and no events.
    auto again = deliver_queued_input(t.hub(), chat, "steer");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_TRUE(test::drain_events(rx).empty());

    auto follow = deliver_queued_input(t.hub(), chat, "followup");
    ASSERT_TRUE(follow);
    ASSERT_EQ(follow->size(), 1u);
    // Consecutive numbers also show that the empty delivery in between used up no seq.
    EXPECT_EQ((*follow)[0].seq, (*steer)[0].seq + 1);
    EXPECT_TRUE(list_queued_input(t.hub(), chat)->empty());
}

TEST(Mailbox, ConcurrentDeliveriesWriteEachItemOnce)
{
    TestHub t;
    auto chat = t.make_chat();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(queue_owner_mail(t.hub(), chat, { { "text", std::to_string(i) } }, mail_type::kInput));
    // How the 20 items split between the threads depends on timing, 20 and 0 or 12 and 8, so only
    // the sum is fixed. An item taken twice would raise the sum, and the row count confirms it
    // against the store.
    std::size_t a = 0, b = 0;
    std::thread one([&] { a = deliver_queued_input(t.hub(), chat, "steer").value().size(); });
    std::thread two([&] { b = deliver_queued_input(t.hub(), chat, "steer").value().size(); });
    // Each counter is written by one thread and read only after both joins, so neither needs a
    // lock.
    one.join();
    two.join();
    EXPECT_EQ(a + b, 20u);
    EXPECT_EQ(chat_rows(t, chat).size(), 20u);
}

TEST(Mailbox, InvalidStoredBodyIsListedAsNull)
{
    TestHub t;
    auto chat = t.make_chat();
    // A body that does not parse becomes null both in the list and in the delivered row. It is no
    // error, so one broken item does not hold up the delivery.
    insert_mail(t, chat, "owner", chat, "INPUT", "{not json");
    auto queue = list_queued_input(t.hub(), chat);
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_TRUE((*queue)[0].body.is_null());
    auto rows = deliver_queued_input(t.hub(), chat, "steer");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE((*rows)[0].body.is_null());
}

TEST(Mailbox, QueueOperations)
{
    TestHub t;
    auto chat = t.make_chat();
    auto other = t.make_chat();
    EXPECT_EQ(op_chat_queue(t.hub(), { { "chatId", chat } }).value(), json::array());
    EXPECT_EQ(op_chat_queue(t.hub(), json::object()).error(), (ApiError { "invalid", "Missing chatId" }));
    EXPECT_EQ(queue_owner_mail(t.hub(), "nope", json::object(), mail_type::kInput).error(),
        (ApiError { "not_found", "That chat no longer exists" }));

    ASSERT_TRUE(queue_owner_mail(t.hub(), chat, { { "text", "x" } }, mail_type::kFollowup));
    ASSERT_TRUE(queue_owner_mail(t.hub(), other, { { "text", "y" } }, mail_type::kInput));
    // Same chat, but agent mail: the list below must still hold one item, since NEW_TASK is not
    // owner input.
    insert_mail(t, chat, "x", chat, "NEW_TASK", "{}");
    auto queue = list_queued_input(t.hub(), chat).value();
    ASSERT_EQ(queue.size(), 1u);
    // The checks below count on ids handed out one by one: if this item is 1, the other chat's is
    // 2 and the NEW_TASK mail is 3.
    std::int64_t mine = queue[0].id;

    // The id has to be a JSON integer: a string of digits, a fraction and null are all refused as
    // missing, while -1 further down is accepted and simply matches nothing.
    for (json bad : { json("1"), json(1.5), json() })
        EXPECT_EQ(op_chat_unqueue(t.hub(), { { "chatId", chat }, { "id", bad } }).error(),
            (ApiError { "invalid", "Missing id" }));

    auto rx = subscribe_events(*t.hub().bus);
    // Another chat's item, a NEW_TASK mail and a negative id are never removed.
    for (std::int64_t id : { mine + 1, mine + 2, std::int64_t { -1 } })
        EXPECT_EQ(
            op_chat_unqueue(t.hub(), { { "chatId", chat }, { "id", id } }).value(), (json { { "removed", false } }));
    EXPECT_EQ(op_chat_unqueue(t.hub(), { { "chatId", chat }, { "id", mine } }).value(), (json { { "removed", true } }));
    auto events = test::drain_events(rx);
    // Four calls, four events: an unqueue that removed nothing still publishes the chat's current
    // queue. The last event belongs to the call that did remove the item, hence its empty queue.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], (json { { "ev", "queue.changed" }, { "chatId", chat }, { "queue", json::array() } }));
    EXPECT_EQ(list_queued_input(t.hub(), other).value().size(), 1u);
}

TEST(Mailbox, WakeAndInterruptPredicates)
{
    TestHub t;
    auto root = t.make_chat();
    auto agent = make_sub_agent(t, root, "worker");
    Engine& engine = *t.hub().engine;
    auto interrupting
        = [&](const std::string& id) { return has_interrupting_mail(t.hub(), get_chat(t.hub(), id).value()).value(); };

    EXPECT_FALSE(has_wake_mail(engine, root));
    // An unknown chat gives a plain false, not an error.
    EXPECT_FALSE(has_wake_mail(engine, "missing"));

    // The same MESSAGE type is tried in both directions. It wakes neither side, but it interrupts
    // the root and not the sub-agent.
    insert_mail(t, root, root, agent, "MESSAGE", "{}");
    EXPECT_FALSE(has_wake_mail(engine, agent));
    EXPECT_FALSE(interrupting(agent));
    insert_mail(t, root, agent, root, "MESSAGE", "{}");
    EXPECT_FALSE(has_wake_mail(engine, root));
    EXPECT_TRUE(interrupting(root));

    insert_mail(t, root, agent, root, "FINAL_ANSWER", "{}");
    EXPECT_TRUE(has_wake_mail(engine, root));
    // Waking and interrupting are separate questions: a new task wakes the agent without
    // interrupting it, while the owner's input next does interrupt it.
    insert_mail(t, root, root, agent, "NEW_TASK", "{}");
    EXPECT_TRUE(has_wake_mail(engine, agent));
    EXPECT_FALSE(interrupting(agent));
    insert_mail(t, root, "owner", agent, "INPUT", "{}");
    EXPECT_TRUE(interrupting(agent));

    {
        // The inner scope frees the mutex before the next call, whose answer depends on this set.
        // The root's FINAL_ANSWER is still pending, so holding the chat is what turns its answer
        // from true to false.
        std::lock_guard lock(engine.held_mutex);
        engine.held.insert(root);
    }
    EXPECT_FALSE(has_wake_mail(engine, root));

    // Five mails went to two chats, and each chat is listed once, the held root included. Both
    // sides are sorted because the test relies on no particular order.
    auto recipients = with_reader(t.db(), [](DbConn& conn) { return list_mail_recipients(conn); }).value();
    std::sort(recipients.begin(), recipients.end());
    std::vector<std::string> want { root, agent };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(recipients, want);
}

TEST(Mailbox, AnAnswerFoundInACommitHoldsUntilMailIsAdded)
{
    TestHub t;
    Hub& hub = t.hub();
    Engine& engine = *hub.engine;
    auto root = t.make_chat();

    // A "none" that still holds spares the read: mail written behind the senders' backs is not seen.
    const KnownMail none { false, hub.mail_epoch.load() };
    insert_mail(t, root, "owner", root, "INPUT", "{}");
    // Without an earlier answer the store is read, so the mail is found although the epoch did not
    // move.
    EXPECT_TRUE(has_wake_mail(engine, root));
    EXPECT_FALSE(has_wake_mail(engine, root, none));
    EXPECT_TRUE(has_wake_mail(engine, root, KnownMail { true, hub.mail_epoch.load() }));

    // Whoever adds mail makes every earlier answer stale.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& root)> add; // returns the recipient
    };
    const Case cases[] = {
        { "owner input",
            [&](const std::string& chat) {
                EXPECT_TRUE(queue_owner_mail(hub, chat, { { "text", "later" } }, mail_type::kFollowup));
                return chat;
            } },
        { "an agent's answer",
            [&](const std::string& chat) {
                auto agent = make_sub_agent(t, chat, "worker");
                auto recipient = get_chat(hub, chat).value();
                // No engine is passed here: the epoch has to move with the stored mail itself, not
                // with the waking of a recipient.
                EXPECT_TRUE(send_agent_mail(hub, nullptr, chat, agent, "/root/worker", recipient,
                    mail_type::kFinalAnswer, "done", "completed"));
                return chat;
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh chat for each case, so that the mail found at the end can only be the one this
        // case added.
        auto chat = t.make_chat();
        // The epoch must be read before the mail is added; taken afterwards, this "none" would
        // count as current and hide the new mail.
        const KnownMail before { false, hub.mail_epoch.load() };
        // Having no earlier answer is not the same as knowing there is no mail, so the store would
        // have to be read.
        EXPECT_FALSE(known_without_mail(hub, std::nullopt));
        EXPECT_TRUE(known_without_mail(hub, before));
        const std::string recipient = c.add(chat);
        EXPECT_FALSE(known_without_mail(hub, before));
        EXPECT_TRUE(has_wake_mail(engine, recipient, before));
    }
}

TEST(AgentMail, FormatsPayloadLines)
{
    // Every payload line is indented by two spaces, which keeps it apart from the header fields in
    // the first column. "\r\n" counts as one break, U+2028 breaks a line too, and the final "\n"
    // leaves an empty line that is indented as well.
    EXPECT_EQ(format_mail_text("MESSAGE", "/root/a", "/root", "one\r\ntwo\u2028three\n"),
        "Message Type: MESSAGE\nTask name: /root/a\nSender: /root\nPayload:\n  one\n  two\n  three\n  ");
    EXPECT_EQ(format_mail_text("NEW_TASK", "/root", "owner", ""),
        "Message Type: NEW_TASK\nTask name: /root\nSender: owner\nPayload:\n  ");
    // A lone carriage return, a vertical tab and U+0085 (bytes C2 85) also end a line, so four
    // payload lines come out.
    EXPECT_EQ(format_mail_text("T", "a", "b", "x\ry\x0bz\xc2\x85w"),
        "Message Type: T\nTask name: a\nSender: b\nPayload:\n  x\n  y\n  z\n  w");
}

TEST(AgentMail, OneDeliveryWritesOneRowForAllPendingMail)
{
    TestHub t;
    auto root = t.make_chat();
    auto agent = make_sub_agent(t, root, "w");
    insert_mail(t, root, agent, root, "MESSAGE",
        R"({"recipientName":"/root","senderName":"/root/w","status":null,"text":"a"})");
    // This body has no recipientName, yet the event below must still name "/root" as its
    // recipient.
    insert_mail(t, root, agent, root, "FINAL_ANSWER", R"({"senderName":"/root/w","status":"completed","text":"b"})");
    insert_mail(t, root, "owner", root, "OWNER_NOTE", "broken");
    insert_mail(t, root, "owner", root, "INPUT", R"({"text":"not agent mail"})");

    auto rx = subscribe_events(*t.hub().bus);
    auto row = deliver_agent_mail(t.hub(), root);
    ASSERT_TRUE(row) << row.error().message;
    // Two layers: the result tells whether the delivery worked, the optional inside whether there
    // was any mail to write.
    ASSERT_TRUE(*row);
    EXPECT_EQ((*row)->kind, "mail");
    const json& body = (*row)->body;
    ASSERT_EQ(body["events"].size(), 3u);
    EXPECT_EQ(body["events"][1],
        (json { { "recipient", "/root" }, { "sender", "/root/w" }, { "senderId", agent }, { "status", "completed" },
            { "text", "b" }, { "type", "FINAL_ANSWER" } }));
    // The broken OWNER_NOTE is delivered all the same: its sender falls back to "/root", its
    // status is null and its text is empty, which leaves one indented empty line in the envelope.
    EXPECT_EQ(body["events"][2]["sender"], "/root");
    EXPECT_TRUE(body["events"][2]["status"].is_null());
    EXPECT_EQ(body["envelope"],
        "Message Type: MESSAGE\nTask name: /root\nSender: /root/w\nPayload:\n  a\n\n"
        "Message Type: FINAL_ANSWER\nTask name: /root\nSender: /root/w\nPayload:\n  b\n\n"
        "Message Type: OWNER_NOTE\nTask name: /root\nSender: /root\nPayload:\n  ");
    // No "queue.changed" here, because agent mail is not part of the owner's queue; the INPUT item
    // is still waiting there at the end.
    EXPECT_EQ(test::event_names(test::drain_events(rx)), (std::vector<std::string> { "row.added" }));

    auto none = deliver_agent_mail(t.hub(), root);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(list_queued_input(t.hub(), root).value().size(), 1u);
}

TEST(AgentMail, SendStoresPublishesAndSignalsTheRecipient)
{
    TestHub t;
    auto root = t.make_chat();
    auto agent_id = make_sub_agent(t, root, "worker");
    Chat agent = get_chat(t.hub(), agent_id).value();
    auto rx = subscribe_events(*t.hub().bus);
    // No runtime is attached, so the wake of NEW_TASK starts nothing; the waiter keeps the signal.
    ASSERT_TRUE(send_agent_mail(
        t.hub(), t.hub().engine, root, root, "/root", agent, mail_type::kNewTask, "do it", std::nullopt));
    auto events = test::drain_events(rx);
    ASSERT_EQ(events.size(), 1u);
    // The event names the sender and the type but not the text, which is read from the delivered
    // row.
    EXPECT_EQ(events[0],
        (json { { "ev", "mail.queued" }, { "chatId", agent_id }, { "sender", "/root" }, { "type", "NEW_TASK" } }));
    EXPECT_TRUE(test::run_coro(chat_waiter(*t.hub().engine, agent_id)->wait()));
    auto row = deliver_agent_mail(t.hub(), agent_id).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->body["events"][0],
        (json { { "recipient", "/root/worker" }, { "sender", "/root" }, { "senderId", root }, { "status", nullptr },
            { "text", "do it" }, { "type", "NEW_TASK" } }));
    EXPECT_EQ(
        row->body["envelope"], "Message Type: NEW_TASK\nTask name: /root/worker\nSender: /root\nPayload:\n  do it");

    // The agent already has a mail row by now, but only assistant rows count, so there is no body
    // yet.
    EXPECT_FALSE(with_reader(t.db(), [&](DbConn& c) { return query_last_assistant_body(c, agent_id); }).value());
    t.add_row(agent_id, "assistant", { { "text", "answer" } }, "stopped");
    // A stopped reply counts as the last one too, and its body comes back as stored JSON text, not
    // as a parsed value.
    EXPECT_EQ(*with_reader(t.db(), [&](DbConn& c) { return query_last_assistant_body(c, agent_id); }).value(),
        R"({"text":"answer"})");
}
