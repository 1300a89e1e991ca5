/*
 * Runs compactions and title tasks against a client that answers from a script, then checks the
 * request sent, the rows left behind and the events told. A compaction sends the chat's context
 * for a summary and either leaves a checkpoint row in front of the kept messages or removes that
 * row again and adds a notice. It can be started by hand, by the token threshold or by a context
 * overflow, and these differ in what counts as a failure. Title tasks run on a real runtime in the
 * background, so their tests poll the store until the title state settles.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/compaction.hpp"
#include "engine/registry.hpp"
#include "engine/titles.hpp"
#include "engine/tools/tool_context.hpp"
#include "scripted_client.hpp"
#include "store/chats.hpp"
#include "store/context.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/lifecycle.hpp"
#include "support/event_drain.hpp"
#include "support/fake_provider.hpp"
#include "support/run_coro.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::engine;
using vindo::test::ResponseEvents;
using vindo::test::Scripted;
using vindo::test::ScriptedClient;
using vindo::test::TestHub;

namespace {

// Builds a streamed answer with one chunk for each event, so text given in several parts also
// arrives in several parts.
Scripted sse(const std::vector<json>& events)
{
    Scripted s;
    s.headers["content-type"] = "text/event-stream";
    for (const auto& e : events)
        s.chunks.push_back(vindo::test::sse_event(e));
    return s;
}

// Builds a refused request: a status with a JSON body in place of a stream.
Scripted failure(int status, std::string body)
{
    Scripted s;
    s.status = status;
    s.headers["content-type"] = "application/json";
    s.chunks.push_back(std::move(body));
    return s;
}

// Its model name differs from the "m" that Fixture puts into a compaction request, so a test can
// tell which of the two was used.
Connection test_connection()
{
    Connection c;
    c.id = "conn-test";
    c.name = "test";
    c.api = "responses";
    c.base_url = "http://127.0.0.1:9/v1";
    c.model = "conn-model";
    return c;
}

// One chat on a test hub. The hub is declared first because the chat's id is made from it, and
// members are initialised in the order they are declared.
struct Fixture {
    TestHub t;
    std::string chat_id = t.make_chat("Long chat");
    std::shared_ptr<ScriptedClient> client;

    // Makes everything a compaction needs. The script holds one answer for each request expected,
    // so an empty script goes with a test in which nothing should be sent. Each call replaces the
    // client, so look at its requests before making another context.
    CompactionContext context(std::vector<Scripted> script, StopSignalPtr stop = new_stop_signal())
    {
        client = std::make_shared<ScriptedClient>(std::move(script));
        CompactionContext ctx;
        ctx.hub = t.shared();
        ctx.client = client;
        ctx.chat = get_chat(t.hub(), chat_id).value();
        ctx.connection = test_connection();
        ctx.request = connection_request_options(
            ctx.connection.base_url, json::object(), std::nullopt, "m", std::nullopt, "Be helpful.", {});
        // Adds to the request built just above, so it has to come after it.
        request_headers(ctx.request, chat_id, "turn-1");
        ctx.stop = std::move(stop);
        ctx.timing = { std::chrono::seconds(5), 1000 };
        return ctx;
    }

    // Five messages of about 10,000 tokens each, then a short reply.
    void add_long_history()
    {
        // Rows 1, 3 and 5 are the user's, 2 and 4 the assistant's, and the short reply becomes row
        // 6. Each long row repeats a letter of its own.
        for (int i = 0; i < 5; ++i)
            t.add_row(chat_id, i % 2 ? "assistant" : "user", { { "text", std::string(40000, 'a' + i) } });
        t.add_row(chat_id, "assistant", { { "text", "ok" } });
    }

    std::vector<Row> context_rows() { return read_model_context(t.db(), chat_id).value(); }
    // Reads the rows anew at each call, so a second compaction sees what the first one wrote.
    std::shared_ptr<const std::vector<Row>> shared_context_rows()
    {
        return std::make_shared<const std::vector<Row>>(context_rows());
    }
};

} // namespace

TEST(Compaction, SuccessfulCompactionWritesItsRowAndTheNextContextStartsFromIt)
{
    Fixture f;
    f.add_long_history();
    auto rx = subscribe_events(*f.t.hub().bus);
    // The summary comes in two parts with line breaks around it; the stored one is joined and
    // trimmed.
    auto ctx = f.context({ sse(ResponseEvents().text({ "\n## Objective\n", "Keep going.\n" }).completed()) });
    auto done = test::run_coro(run_manual_compaction(ctx, f.context_rows()));
    ASSERT_TRUE(done) << done.error().message;

    ASSERT_EQ(f.client->requests.size(), 1u);
    json sent = json::parse(f.client->requests[0].body);
    EXPECT_EQ(sent["tool_choice"], "none");
    EXPECT_EQ(sent["truncation"], "disabled");
    ASSERT_EQ(sent["input"].size(), 8u); // instructions, six rows, the checkpoint instruction
    // The ends are exclusive: rows 1 to 3 are replaced and rows 4 to 6 stay. These are the same
    // numbers as keepFrom 4 and kept 3 in the checkpoint below.
    EXPECT_NE(sent["input"][7]["content"][0]["text"].get<std::string>().find(
                  "\"replacedRanges\":[{\"endExclusive\":4,\"start\":1}],\"retainedRanges\":[{\"endExclusive\":7,"
                  "\"start\":4}]"),
        std::string::npos);

    auto rows = f.context_rows();
    // The checkpoint and the three kept rows. The checkpoint comes first in the context although
    // its seq, 7, is the highest, because it stands for the messages before row 4.
    ASSERT_EQ(rows.size(), 4u);
    const Row& checkpoint = rows[0];
    EXPECT_EQ(checkpoint.kind, "compaction");
    EXPECT_EQ(checkpoint.status, "done");
    EXPECT_EQ(checkpoint.seq, 7);
    const json& body = checkpoint.body;
    EXPECT_EQ(body["summary"], "## Objective\nKeep going.");
    EXPECT_EQ(body["keepFrom"], 4);
    EXPECT_EQ(body["kept"], 3);
    EXPECT_EQ(body["reason"], "manual");
    EXPECT_EQ(body["model"], "m");
    EXPECT_TRUE(body["spend"].is_object());
    EXPECT_LT(body["tokensAfter"].get<std::int64_t>(), body["tokensBefore"].get<std::int64_t>());
    EXPECT_EQ(rows[1].seq, 4);

    auto input = rows_to_input(rows);
    EXPECT_EQ(input.items[0],
        user_text_item("The conversation history before this point was compacted into the following "
                       "summary:\n\n<summary>\n## Objective\nKeep going.\n</summary>"));

    auto events = test::drain_events(rx);
    std::vector<std::string> seen = test::event_names(events);
    // The compaction row is added before the summary is there and updated once it is done. The
    // chat's own event comes last, after the rows.
    EXPECT_EQ(seen.front(), "row.added");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "row.updated"), seen.end());
    EXPECT_EQ(events.back()["ev"], "chat.updated");
    // Compacting does not end the run, so the chat is still "running"; settling the status is left
    // to whoever started it.
    EXPECT_EQ(events.back()["chat"]["status"], "running");
    EXPECT_EQ(get_chat(f.t.hub(), f.chat_id)->status, "running");
}

TEST(Compaction, SummaryAnsweredWithAToolCallKeepsTheMessages)
{
    Fixture f;
    f.add_long_history();
    auto before = f.context_rows();
    auto rx = subscribe_events(*f.t.hub().bus);
    // The answer has usable text as well as a tool call. The call alone spoils it, and "Sure" is
    // not taken as a summary.
    auto ctx = f.context({ sse(ResponseEvents().text({ "Sure" }).function_call("call_1", "bash", "{}").completed()) });
    // A manual compaction that could not condense still succeeds; the failure is told in a notice
    // row.
    ASSERT_TRUE(test::run_coro(run_manual_compaction(ctx, before)));

    auto after = f.context_rows();
    // All earlier rows and one more, the notice. The compaction row that was begun is not among
    // them.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after[0].seq, before[0].seq);
    const Row& notice = after.back();
    EXPECT_EQ(notice.kind, "notice");
    EXPECT_EQ(notice.body,
        (json { { "level", "info" },
            { "text",
                "Could not condense earlier messages: The summary request returned a tool call. Nothing was run, and "
                "the earlier messages were kept as they were. The chat goes on with them in full." } }));
    auto seen = test::event_names(test::drain_events(rx));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "row.removed"), seen.end());
    // The removed compaction row is gone from the chat.
    EXPECT_FALSE(get_row(f.t.db(), f.chat_id, 7));
    EXPECT_EQ(get_chat(f.t.hub(), f.chat_id)->status, "running");
}

TEST(Compaction, NothingToCondenseSendsNothing)
{
    Fixture f;
    f.t.add_row(f.chat_id, "user", { { "text", "hi" } });
    // The one short message is recent enough to be kept, so no request is made and a notice says
    // why.
    auto ctx = f.context({});
    ASSERT_TRUE(test::run_coro(run_manual_compaction(ctx, f.context_rows())));
    EXPECT_TRUE(f.client->requests.empty());
    auto rows = f.context_rows();
    EXPECT_EQ(rows.back().body["text"], "Nothing to condense yet: the recent messages stay as they are.");
}

TEST(Compaction, ANoticeThatCannotBeWrittenEndsTheTurn)
{
    Fixture f;
    f.t.add_row(f.chat_id, "user", { { "text", "hi" } });
    ASSERT_TRUE(with_writer(f.t.db(), [](DbConn& conn) {
        // Makes the database refuse notices and nothing else, so the other writes of the run still
        // work.
        return conn.exec("CREATE TRIGGER refuse_notices BEFORE INSERT ON rows WHEN NEW.kind = 'notice' "
                         "BEGIN SELECT RAISE(FAIL, 'disk is full'); END;");
    }));
    auto ctx = f.context({});
    auto r = test::run_coro(run_manual_compaction(ctx, f.context_rows()));
    // With no notice there would be no trace of what happened, so here the write error itself
    // comes back as the result.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("disk is full"), std::string::npos) << r.error().message;
}

TEST(Compaction, ThresholdFailureWarnsOnceAndOverflowOfTheSummaryIsTooLarge)
{
    Fixture f;
    f.add_long_history();
    // A small window puts the chat over its threshold.
    auto ctx = f.context({ failure(400, R"({"error":{"message":"maximum context length exceeded"}})") });
    ctx.connection.options = { { "contextWindow", 60000 } };
    // Belongs to the caller and lives as long as the turn. The first failure sets it, and later
    // calls with the same flag return at once.
    bool failed = false;
    auto compacted = test::run_coro(run_threshold_compaction(ctx, f.shared_context_rows(), &failed));
    ASSERT_TRUE(compacted) << compacted.error().message;
    // False means that nothing was compacted. It is a value and not an error, so the turn can go
    // on with its full context.
    EXPECT_FALSE(*compacted);
    EXPECT_TRUE(failed);
    auto rows = f.context_rows();
    // The provider's complaint about the context length gets a code of its own, apart from other
    // failures.
    EXPECT_EQ(rows.back().body["code"], "compaction_too_large");
    EXPECT_EQ(rows.back().body["level"], "warning");
    // A second request of the same turn does not try again.
    auto again = test::run_coro(run_threshold_compaction(ctx, f.shared_context_rows(), &failed));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(f.client->requests.size(), 1u);
}

TEST(Compaction, StopAndOverflowWithNothingToCondense)
{
    Fixture f;
    f.add_long_history();
    auto stop = new_stop_signal();
    // Raised before the run begins, so the stop is found without any request.
    stop->raise();
    auto ctx = f.context({}, stop);
    auto stopped = test::run_coro(run_manual_compaction(ctx, f.context_rows()));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "stopped");
    EXPECT_EQ(f.context_rows().back().kind, "assistant"); // no notice for a stop

    Fixture small;
    // A notice gives nothing to condense, so the overflow cannot be cured.
    small.t.add_row(small.chat_id, "notice", { { "text", "hi" } });
    ApiError overflow { "context_overflow", "too long" };
    auto failed = test::run_coro(run_overflow_compaction(small.context({}), small.context_rows(), overflow));
    ASSERT_FALSE(failed);
    // The overflow passed in comes back unchanged, so the caller reports the original cause and
    // not a compaction error.
    EXPECT_EQ(failed.error(), overflow);
}

namespace {

// A chat with a placeholder title and one message, on a hub whose engine has a running executor.
// Title tasks need that executor, as start_title_task returns before the title is there.
struct TitleFixture {
    TestHub t;
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(2, 1);
    std::string chat_id = t.make_chat();
    std::shared_ptr<ScriptedClient> client;

    // The hub outlives the runtime here, and its engine holds the runtime's executor.
    ~TitleFixture() { test::retire_runtime(std::move(runtime)); }

    explicit TitleFixture(std::vector<Scripted> script)
    {
        runtime->start();
        client = std::make_shared<ScriptedClient>(std::move(script));
        Engine& engine = *t.hub().engine;
        attach_engine_runtime(engine, runtime->executor());
        engine.client = client;
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a
        // constructor. The placeholder state set here is what allows a title task to start.
        EXPECT_TRUE(set_placeholder_title(t.hub(), chat_id, "plan a trip"));
        t.add_row(chat_id, "user", { { "text", "Plan a trip to Lisbon for May" } });
    }

    // Reads the chat anew, so each task is started with the title state of that moment.
    ToolContext turn()
    {
        return ToolContext { t.shared(), t.hub().engine, get_chat(t.hub(), chat_id).value(), new_stop_signal(),
            std::nullopt };
    }

    // Waits until the title state leaves "asking".
    Chat settled()
    {
        // Waits up to 500 times 10 ms, five seconds in all. On running out it records a failure
        // and still returns the chat, so the caller's checks show the state it was stuck in.
        for (int i = 0; i < 500; ++i) {
            auto chat = get_chat(t.hub(), chat_id).value();
            if (chat.title_state != "asking")
                return chat;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the title task did not finish";
        return get_chat(t.hub(), chat_id).value();
    }
};

} // namespace

TEST(Titles, CleanedModelTitleReplacesThePlaceholder)
{
    // Cleaning removes the "Title: " label, the bold marks and the final full stop, even though
    // the marks are split over two parts of the stream.
    TitleFixture f({ sse(ResponseEvents().text({ "Title: **Trip ", "to Lisbon**." }).completed()) });
    auto rx = subscribe_events(*f.t.hub().bus);
    // The blanks around the reply are trimmed before it is quoted in the prompt.
    start_title_task(f.turn(), test_connection(), "  Here is a plan.  ");
    Chat chat = f.settled();
    EXPECT_EQ(chat.title, "Trip to Lisbon");
    EXPECT_EQ(chat.title_state, "generated");

    ASSERT_EQ(f.client->requests.size(), 1u);
    json sent = json::parse(f.client->requests[0].body);
    // A title request is kept small: a low effort, a cap on the output, and no tools.
    EXPECT_EQ(sent["max_output_tokens"], 1024);
    EXPECT_FALSE(sent.contains("include"));
    EXPECT_FALSE(sent.contains("tools"));
    EXPECT_EQ(sent["reasoning"], (json { { "effort", "low" } }));
    EXPECT_EQ(sent["model"], "conn-model");
    const std::string prompt = sent["input"][1]["content"][0]["text"];
    EXPECT_NE(prompt.find("First user message:\n\"Plan a trip to Lisbon for May\"\nFirst reply:\n\"Here is a plan.\""),
        std::string::npos);

    bool updated = false;
    // The state in the store does not tell whether the event has been delivered yet, so the events
    // are polled as well, for up to ten seconds. Other events may come first and are passed over.
    for (int i = 0; i < 1000 && !updated; ++i) {
        for (const auto& e : test::drain_events(rx))
            updated = updated || (e["ev"] == "chat.updated" && e["chat"]["title"] == "Trip to Lisbon");
        if (!updated)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(updated);
}

TEST(Titles, ToolCallAnswerFailsAndOwnerTitlesAreLeftAlone)
{
    TitleFixture f({ sse(ResponseEvents().function_call("c", "bash", "{}").completed()) });
    start_title_task(f.turn(), test_connection(), "reply");
    Chat chat = f.settled();
    EXPECT_EQ(chat.title_state, "failed");
    // A failed task leaves the placeholder title in place and changes the state alone.
    EXPECT_EQ(chat.title, "plan a trip");

    // Neither a reply without text, nor a chat whose state is not the placeholder starts a task.
    TitleFixture g({});
    start_title_task(g.turn(), test_connection(), " \n ");
    // Giving the chat a title also clears its title state, so the next start finds no placeholder
    // and sends nothing.
    ASSERT_TRUE(update_chat(g.t.hub(), g.chat_id, { { "title", "Mine" } }));
    start_title_task(g.turn(), test_connection(), "reply");
    EXPECT_EQ(get_chat(g.t.hub(), g.chat_id)->title_state, "");
    EXPECT_TRUE(g.client->requests.empty());
}

TEST(Compaction, ASummaryThatFreesTooLittleRoomFailsOnlyAtTheThreshold)
{
    // Window 1000: threshold 500. The summary of 1,600 characters leaves about 633 tokens, which is
    // less than before but still above the threshold.
    std::string summary(1600, 's');
    for (const char* reason : { "threshold", "manual" }) {
        // A new chat for each reason, so that the second pass does not start from the rows of the
        // first.
        Fixture f;
        // At four characters a token, this row is about 2,000 tokens and the two after it 100
        // each. Condensing the first and keeping the other two leaves 400 for the summary and 200
        // for the rows, which is 600 of the 633 counted.
        f.t.add_row(f.chat_id, "user", { { "text", std::string(8000, 'u') } });
        f.t.add_row(f.chat_id, "assistant", { { "text", std::string(400, 'a') } });
        f.t.add_row(f.chat_id, "user", { { "text", std::string(400, 'b') } });
        auto ctx = f.context({ sse(ResponseEvents().text({ summary }).completed()) });
        ctx.connection.options = { { "contextWindow", 1000 } };
        if (std::string(reason) == "threshold") {
            bool failed = false;
            auto done = test::run_coro(run_threshold_compaction(ctx, f.shared_context_rows(), &failed));
            ASSERT_TRUE(done) << done.error().message;
            // 633 is still above 500, so the threshold run gives up the summary and keeps the
            // messages.
            EXPECT_FALSE(*done);
            const Row notice = f.context_rows().back();
            EXPECT_EQ(notice.body["code"], "compaction_no_progress");
            std::string text = notice.body["text"];
            EXPECT_NE(text.find("freed too little room (about "), std::string::npos) << text;
            EXPECT_NE(text.find(" tokens before, 633 after), so the earlier messages were kept as they were."),
                std::string::npos)
                << text;
        } else {
            // By hand it is enough that the context became smaller, so the same summary is
            // accepted.
            ASSERT_TRUE(test::run_coro(run_manual_compaction(ctx, f.context_rows())));
            auto rows = f.context_rows();
            EXPECT_EQ(rows.front().kind, "compaction");
            EXPECT_EQ(rows.front().body["tokensAfter"], 633);
            // Row 1 alone was condensed; rows 2 and 3 follow the checkpoint.
            EXPECT_EQ(rows.front().body["keepFrom"], 2);
        }
    }
}

TEST(Titles, TitleModelOptionAndTheCostLimit)
{
    TitleFixture f({ sse(ResponseEvents().text({ "A title" }).completed()) });
    Connection connection = test_connection();
    // The option wins over the connection's own model and is sent exactly as written, blanks
    // included.
    connection.options = { { "titleModel", " mini " } };
    start_title_task(f.turn(), connection, "reply");
    EXPECT_EQ(f.settled().title, "A title");
    EXPECT_EQ(json::parse(f.client->requests.at(0).body)["model"], " mini ");

    // A family at its cost limit sends nothing and goes back to the placeholder.
    TitleFixture g({});
    // The limit is 1 and the usage added next is 5, so the chat is past its limit before the task
    // starts.
    ASSERT_TRUE(update_chat(g.t.hub(), g.chat_id, { { "limitMicros", 1 } }));
    ASSERT_TRUE(add_chat_usage(g.t.hub(), g.chat_id, json::object(), true, 5, false, 0));
    start_title_task(g.turn(), test_connection(), "reply");
    Chat chat = g.settled();
    EXPECT_EQ(chat.title_state, "placeholder");
    EXPECT_TRUE(g.client->requests.empty());
}
