// Discussions about notes against the scripted provider: "memory.ask" through the dispatcher, the
// trimmed detail the model sees, what is stored and charged, and the settling of proposals.

#include "memory/discussions.hpp"
#include "ops_fixture.hpp"
#include "store/chats.hpp"
#include "support/fake_provider.hpp"

namespace vindo::memory {
namespace {

using test::FakeProvider;
using test::ResponseEvents;
using test::sse_answer;
using test_support::MemoryOpsFixture;

// Wraps the pieces as streamed text that ends in a completed event, the shape of a reply that went
// well. The first usage number, 100, is what the ask test later reads back from the stored comment
// as input_tokens.
test::FakeAnswer text_answer(const std::vector<std::string>& pieces)
{
    return sse_answer(ResponseEvents().text(pieces).completed(test::usage_json(100, 20)));
}

class Discussions : public MemoryOpsFixture {
protected:
    // The text the model was given: the trimmed detail as JSON.
    json sent_detail(std::size_t request)
    {
        // The local copy must stay in scope until the parse is done, since body below is a
        // reference into it.
        auto requests = fake.requests();
        // A request that was never sent gives null instead of an index past the end, so the
        // caller's is_object check fails cleanly.
        if (request >= requests.size())
            return nullptr;
        const json& body = requests[request].json;
        // Entry 0 of the input holds the instructions and entry 1 the detail. The detail travels
        // as a string inside the request's JSON, so it needs a second parse.
        return json::parse(body["input"][1]["content"][0]["text"].get<std::string>());
    }
    // Read through memory.get, so tests see the thread as a client would: oldest first, with a new
    // question and its answer at the end.
    json comments(std::int64_t id) { return ok("memory.get", { { "id", id } })["comments"]; }
    void set_sql(const std::string& sql)
    {
        // Writes straight to the store, past the checks of the operations. A failed ASSERT leaves
        // only this helper, so the test is marked failed but runs on.
        ASSERT_TRUE(with_writer(th.db(), [&](DbConn& c) { return c.exec(sql); })) << sql;
    }

    // GoogleTest builds a new fixture for each test, so request counts and indexes start at zero
    // and no queued answer leaks into the next test.
    FakeProvider fake;
};

TEST_F(Discussions, AskStoresQuestionAndAnswerAndAProposalIsSettledOnce)
{
    // Both options are checked against the request below: miniModel is the model that gets asked,
    // while the 5000 tokens must not raise the ceiling of a discussion.
    const std::string conn
        = connection_to(fake.base_url(), { { "miniModel", "mini-model" }, { "maxOutputTokens", 5000 } });
    const auto id = save("knowledge", "Build host", "Builds run on the host called forge-1");
    // Six updates take the text from forge-1 to forge-7 and leave six older versions. Four are
    // sent, newest first, so versions[0] must read forge-6.
    for (int i = 2; i <= 7; ++i)
        ok("memory.update", { { "id", id }, { "text", "Builds run on the host called forge-" + std::to_string(i) } });
    // Ten remarks against a limit of eight: remarks 3 to 10 are sent, oldest first, so comments[0]
    // must read "remark 3".
    for (int i = 1; i <= 10; ++i)
        ok("memory.comment", { { "id", id }, { "text", "remark " + std::to_string(i) } });

    // The reply is made awkward on purpose: prose before a fenced block, a split between the
    // answer and the proposal, and blanks around the proposed text. The pieces must be joined
    // before the JSON is looked for, and the text trimmed before it is returned.
    fake.push(text_answer({ "Here you go:\n```json\n{\"answer\":\"It still holds\",",
        "\"proposal\":{\"text\":\"  Builds run on forge-7 only  \"}}\n```" }));
    json reply = ok("memory.ask", { { "id", id }, { "question", " Is this current? " }, { "connectionId", conn } });
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["answer"], "It still holds");
    EXPECT_EQ(reply["proposal"], json({ { "text", "Builds run on forge-7 only" } }));

    // What the model saw: the four newest versions, the eight latest comments without their
    // sources, the note as read and the question.
    json detail = sent_detail(0);
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail["question"], "Is this current?");
    EXPECT_EQ(detail["note"]["text"], "Builds run on the host called forge-7");
    ASSERT_EQ(detail["versions"].size(), 4u);
    EXPECT_EQ(detail["versions"][0]["text"], "Builds run on the host called forge-6");
    ASSERT_EQ(detail["comments"].size(), 8u);
    EXPECT_EQ(detail["comments"][0]["text"], "remark 3");
    EXPECT_FALSE(detail["comments"][0].contains("source"));
    EXPECT_FALSE(detail["comments"][0].contains("proposal"));
    auto request = fake.requests()[0];
    EXPECT_EQ(request.json["model"], "mini-model");
    EXPECT_EQ(request.json["max_output_tokens"], 2048);
    // The default makes a request without tools pass as well as one with an empty list; either way
    // the model is offered nothing to call.
    EXPECT_EQ(request.json.value("tools", json::array()), json::array());
    EXPECT_NE(
        request.json["input"][0]["content"].get<std::string>().find("Answer the owner's question"), std::string::npos);
    // This note came from no chat, so no session is named. TheNotesChatIsChargedAndNamed covers
    // the opposite case.
    EXPECT_EQ(request.headers.count("x-session-id"), 0u);
    EXPECT_EQ(request.headers["authorization"], "Bearer sk-discussion");

    // The two comments: the owner's question, then the answer with its proposal waiting.
    json thread = comments(id);
    // Ten remarks plus the question and the answer make twelve, which puts the question at index
    // 10 and the answer at 11.
    ASSERT_EQ(thread.size(), 12u);
    EXPECT_EQ(thread[10]["author"], "owner");
    EXPECT_EQ(thread[10]["text"], "Is this current?");
    EXPECT_EQ(thread[11]["author"], "agent");
    EXPECT_EQ(thread[11]["id"], reply["commentId"]);
    EXPECT_EQ(thread[11]["proposalState"], "open");
    EXPECT_EQ(thread[11]["source"]["model"], "mini-model");
    EXPECT_EQ(thread[11]["source"]["chatId"], nullptr);
    // The answer keeps the note's text as it stood when the model was asked, so it still shows
    // what the proposal was about after the note moves on.
    EXPECT_EQ(thread[11]["source"]["base"]["text"], "Builds run on the host called forge-7");
    EXPECT_EQ(thread[11]["source"]["usage"]["input_tokens"], 100);

    // The reply carries the whole note again, with versions newest first, so the reason for this
    // change is at index 0 while the comment keeps index 11.
    json applied = ok("memory.proposal", { { "commentId", reply["commentId"] }, { "action", "apply" } });
    EXPECT_EQ(applied["note"]["text"], "Builds run on forge-7 only");
    EXPECT_EQ(applied["note"]["status"], "active");
    EXPECT_EQ(applied["note"]["source"]["confirmed"], true);
    EXPECT_EQ(applied["versions"][0]["reason"], "Applied discussion proposal");
    EXPECT_EQ(applied["comments"][11]["proposalState"], "applied");

    // Once applied, a proposal can be neither applied again nor dismissed; both actions get the
    // same refusal.
    for (const char* action : { "apply", "dismiss" })
        EXPECT_EQ(error_of("memory.proposal", { { "commentId", reply["commentId"] }, { "action", action } }),
            "invalid: This proposal is already settled");
    // A comment that never had a proposal reads as settled too.
    EXPECT_EQ(error_of("memory.proposal", { { "commentId", thread[10]["id"] }, { "action", "dismiss" } }),
        "invalid: This proposal is already settled");
}

TEST_F(Discussions, AFailedAnswerStoresNothing)
{
    const std::string conn = connection_to(fake.base_url());
    const auto id = save("lesson", "Timeouts", "Raise the test timeout before adding retries");
    // The cases fail at different stages: the provider refuses, the stream ends without a finished
    // answer, the text is not one JSON object, or the object has a wrong answer or proposal. The
    // prefix of each expected error tells which check spoke.
    struct Case {
        const char* name;
        test::FakeAnswer answer;
        std::string expected;
    } cases[] = {
        { "number", text_answer({ "{\"answer\": 42, \"proposal\": null}" }), "knowledge_reply: The answer needs text" },
        { "two objects", text_answer({ "{\"answer\":\"a\"} {\"answer\":\"b\"}" }),
            "knowledge_reply: The answer was not valid JSON" },
        { "prose", text_answer({ "I think it holds." }), "knowledge_reply: The answer was not valid JSON" },
        { "tool call", sse_answer(ResponseEvents().function_call("c1", "memory_search", "{}").completed()),
            "knowledge_reply: The knowledge request did not finish an answer" },
        { "incomplete", sse_answer(ResponseEvents().text({ "{\"answer\":\"cut" }).incomplete("max_output_tokens")),
            "knowledge_reply: The knowledge request did not finish an answer" },
        { "unknown field", text_answer({ "{\"answer\":\"ok\",\"proposal\":{\"kind\":\"lesson\"}}" }),
            "invalid: Unknown proposal field" },
        { "refused by the provider", test::failure(400, R"({"error":{"message":"bad model"}})"), "" },
    };
    for (auto& c : cases) {
        // Moving the answer out is why the loop takes each case by non-const reference; only the
        // name and the expected error are read afterwards.
        fake.push(std::move(c.answer));
        auto error = error_of("memory.ask", { { "id", id }, { "question", "Still true?" }, { "connectionId", conn } });
        // An empty expectation accepts any error, so the case does not depend on how the
        // provider's own refusal is worded.
        if (c.expected.empty())
            EXPECT_NE(error, "ok") << c.name;
        else
            EXPECT_EQ(error, c.expected) << c.name;
    }
    // One check after the loop covers every case, as a comment left by any of them would still be
    // here. The question must not be kept either: it is stored only together with an answer.
    EXPECT_EQ(comments(id), json::array());
}

TEST_F(Discussions, ProposalsApplyOnlyToTheNoteTheModelSaw)
{
    const std::string conn = connection_to(fake.base_url());
    const auto id = save("knowledge", "Staging", "Staging resets every Monday");
    // Takes the proposal as raw JSON text, has the provider return it and gives back the id of the
    // answer's comment. If the ask fails, the id is null, so a reply that is no object is never
    // indexed.
    auto ask = [&](const std::string& proposal) {
        fake.push(text_answer({ "{\"answer\":\"Noted\",\"proposal\":" + proposal + "}" }));
        json reply = ok("memory.ask", { { "id", id }, { "question", "Right?" }, { "connectionId", conn } });
        return reply.is_object() ? reply["commentId"] : json(nullptr);
    };

    const json stale = ask("{\"text\":\"Staging resets every Sunday\"}");
    // Only the topic changes, while the proposal is about the text. That is enough to make it
    // stale: any such edit after the question blocks applying.
    ok("memory.update", { { "id", id }, { "topic", "Staging server" } });
    EXPECT_EQ(error_of("memory.proposal", { { "commentId", stale }, { "action", "apply" } }),
        "invalid: The note changed since this proposal; ask again before applying");
    EXPECT_EQ(stored(id).text, "Staging resets every Monday");
    // The refused apply left the proposal open, so it can still be dismissed.
    json dismissed = ok("memory.proposal", { { "commentId", stale }, { "action", "dismiss" } });
    EXPECT_EQ(dismissed["comments"].back()["proposalState"], "dismissed");

    // An empty proposal means the note holds as it is. Applying it leaves the text alone but marks
    // the note as confirmed by the owner and adds one version.
    const json keep = ask("{}");
    const auto versions = "SELECT count(*) FROM memory_versions WHERE memory_id=" + std::to_string(id);
    // Counted after the topic update and the ask, so the difference of one comes from the apply
    // alone.
    const auto before = count(versions);
    json kept = ok("memory.proposal", { { "commentId", keep }, { "action", "apply" } });
    EXPECT_EQ(kept["note"]["text"], "Staging resets every Monday");
    EXPECT_EQ(kept["note"]["source"]["by"], "owner");
    EXPECT_TRUE(kept["note"]["source"]["confirmedAt"].is_number_integer());
    EXPECT_EQ(count(versions), before + 1);

    // Asked after the previous apply, so it rests on the note as that apply left it and is not
    // stale.
    const json retire = ask("{\"retire\":true}");
    EXPECT_EQ(ok("memory.proposal", { { "commentId", retire }, { "action", "apply" } })["note"]["status"], "retired");
}

TEST_F(Discussions, TheNotesChatIsChargedAndNamed)
{
    const std::string conn = connection_to(fake.base_url());
    NewChat in;
    in.mode = "edit";
    in.title = "Where it was said";
    // The first ask below passes no connectionId, so the connection has to come from this chat.
    in.connection_id = conn;
    auto chat = create_chat(th.hub(), in);
    ASSERT_TRUE(chat);
    const auto id = save("knowledge", "Logs", "Service logs rotate at 5 MiB");
    // Ties the note to the chat by hand. The title written here, "Private", differs from the
    // chat's real one, so finding it in a request would show that the note's source had leaked.
    set_sql("UPDATE memories SET source=json_set(source,'$.chatId','" + chat->id
        + "','$.chatTitle','Private') WHERE id=" + std::to_string(id));

    fake.push(text_answer({ "{\"answer\":\"Yes\",\"proposal\":null}" }));
    json reply = ok("memory.ask", { { "id", id }, { "question", "Still?" } });
    EXPECT_EQ(reply["proposal"], nullptr);
    auto request = fake.requests().at(0);
    EXPECT_EQ(request.headers["x-session-id"], chat->id);
    EXPECT_EQ(request.headers["x-turn-id"], chat->id + "-knowledge");
    // Searches the raw body, so the title is caught wherever in the request it might turn up.
    EXPECT_EQ(request.body.find("Private"), std::string::npos);
    EXPECT_EQ(comments(id)[1]["source"]["chatId"], chat->id);
    auto charged = get_chat(th.hub(), chat->id);
    ASSERT_TRUE(charged);
    // The chat from create_chat is a copy made before the ask; only a fresh read shows the added
    // usage.
    EXPECT_NE(charged->usage, chat->usage);

    // A family at its cost limit sends nothing.
    set_sql("UPDATE chats SET spend_micros=500, limit_micros=500 WHERE id='" + chat->id + "'");
    // Spend equal to the limit, 500 of 500, already counts as reached. The request count stays at
    // the one from the first ask.
    EXPECT_EQ(error_of("memory.ask", { { "id", id }, { "question", "Again?" } }),
        "cost_limit: The chat's cost limit has been reached");
    EXPECT_EQ(fake.request_count(), 1u);

    // A chat that is gone falls back to the curator's connection, and the answer names no chat.
    set_sql("DELETE FROM chats");
    // Must run before the curator's connection is set below, as it needs both sources of a
    // connection to be absent.
    EXPECT_EQ(error_of("memory.ask", { { "id", id }, { "question", "Again?" } }),
        "no_connection: The curator needs a connection: start a chat, or choose one on the Memory page");
    ASSERT_TRUE(put_memory_setting(th.db(), "memory.curatorConnection", conn));
    fake.push(text_answer({ "{\"answer\":\"Still yes\",\"proposal\":null}" }));
    json again = ok("memory.ask", { { "id", id }, { "question", "Again?" } });
    EXPECT_EQ(comments(id).back()["source"]["chatId"], nullptr);
}

// In the raw string below, \r\n are JSON escapes that SQLite stores untouched; they become real
// line breaks only when the options are parsed. The ask must then fail before anything is sent.
TEST_F(Discussions, HeaderValuesWithLineBreaksNeverLeave)
{
    const std::string conn = connection_to(fake.base_url());
    // A stored option from before the check on saving, or written by hand.
    set_sql(
        R"(UPDATE connections SET options='{"headers":{"X-Team":"blue\r\nX-Injected: 1"}}' WHERE id=')" + conn + "'");
    const auto id = save("knowledge", "Team", "The blue team owns the hub");
    // An answer is queued although none should be fetched, so a request that did slip out would
    // succeed and fail the test.
    fake.push(text_answer({ "{\"answer\":\"Yes\",\"proposal\":null}" }));
    auto r = call("memory.ask", { { "id", id }, { "question", "Who?" }, { "connectionId", conn } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "provider_unreachable");
    // The message has to name the header, so the owner can tell which option to correct.
    EXPECT_NE(r.error().message.find("X-Team"), std::string::npos) << r.error().message;
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_EQ(comments(id), json::array());
}

// Calls ask_about_note below the dispatcher, so that a test can set its own limits. The arguments
// are taken by value because a coroutine may outlive the caller's temporaries.
awaitable<Result<AskAnswer>> ask_directly(std::shared_ptr<Hub> hub, Connection connection, AskLimits limits)
{
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = engine::new_provider_client(ex);
    if (!client)
        co_return fail(client.error());
    // The client is built on this coroutine's executor and lent to the hub for one question. It is
    // taken out again before the coroutine returns, whether the answer succeeded or not.
    hub->engine->client = std::move(*client);
    auto asking = ask_about_note(hub, std::move(connection), std::nullopt, "Answer.", json::object(), limits);
    auto answer = co_await std::move(asking);
    hub->engine->client.reset();
    co_return answer;
}

TEST_F(Discussions, OneDeadlineCoversTheWholeExchange)
{
    const std::string conn = connection_to(fake.base_url());
    auto connection = get_connection(th.hub(), conn);
    ASSERT_TRUE(connection);
    // Retried once, then silence: the deadline counts from the start, not per attempt.
    engine::set_retry_policy(engine::RetryPolicy { 100, 1, true });
    // The 503 uses up the single retry. The second attempt starts an answer and goes silent, so
    // only the deadline can end it.
    fake.push(test::failure(503, "{}"));
    fake.push(test::stall_after(ResponseEvents().text({ "{\"answer\":" }).events()));
    AskLimits limits;
    // Long enough that a loaded machine still makes the retry inside it; the stall then ends it.
    limits.deadline = std::chrono::seconds(3);
    const auto started = std::chrono::steady_clock::now();
    auto answer = test::run_coro(ask_directly(th.shared(), *connection, limits));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code + ": " + answer.error().message, "provider_stalled: The knowledge request timed out");
    // Ten times the deadline, a loose bound that tolerates a slow machine yet still catches a wait
    // that nobody ends.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Two requests prove that the retry took place, and so that the deadline ran across both
    // attempts.
    EXPECT_EQ(fake.request_count(), 2u);
}

TEST(DiscussionReplies, TheAnswerAndItsProposalAreRead)
{
    // Only the form is judged here: exactly one JSON object, with prose or a fence around it
    // allowed. An answer that is itself an object passes, and that nested case also fails any
    // reading that stops at the first closing brace. That the answer is text is checked later, as
    // the "number" case of memory.ask shows.
    struct Case {
        std::string text;
        std::string expected; // the JSON read, or the error
    } replies[] = {
        { "```json\n{\"answer\":\"a\"}\n```", R"({"answer":"a"})" },
        { "  sure: {\"answer\":{\"nested\":1}} bye", R"({"answer":{"nested":1}})" },
        { "{\"answer\":\"a\"} and {\"answer\":\"b\"}", "The answer was not valid JSON" },
        { "} backwards {", "The answer was not valid JSON" },
        { "no braces", "The answer was not valid JSON" },
    };
    for (const auto& c : replies) {
        auto r = parse_knowledge_reply(c.text);
        EXPECT_EQ(r ? r->dump() : r.error().message, c.expected) << c.text;
    }
    // Every field may be left out, but one that is present must be valid: a null text is an error,
    // not an absent field. Runs of blanks in a topic shrink to one, so "  New   topic " becomes
    // "New topic".
    struct ProposalCase {
        json value;
        std::string expected;
    } proposals[] = {
        { json::object(), "{}" },
        { { { "topic", "  New   topic " }, { "retire", false } }, R"({"retire":false,"topic":"New topic"})" },
        { json::array(), "A proposal must be an object" },
        { { { "kind", "lesson" } }, "Unknown proposal field" },
        { { { "text", nullptr } }, "Proposal text must be text" },
        { { { "text", "" } }, "A note needs text" },
        { { { "retire", "yes" } }, "retire must be true or false" },
    };
    for (const auto& c : proposals) {
        auto r = parse_proposal(c.value);
        // Compares the dumped text, in which keys come out sorted: retire stands before topic
        // although the input has them the other way round.
        EXPECT_EQ(r ? r->dump() : r.error().message, c.expected) << c.value.dump();
    }
}

} // namespace
} // namespace vindo::memory
