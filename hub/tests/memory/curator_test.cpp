// The memory curator: reading the model's answer and its actions, applying them to the notes, one
// run against a scripted provider, its guard and record, the loop's gate, and the bounded read of
// evidence files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "engine/retry.hpp"
#include "memory/curator.hpp"
#include "memory/curator_ops.hpp"
#include "memory/freshness.hpp"
#include "memory/note.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "support/fake_provider.hpp"
#include "support/run_coro.hpp"
#include "support/test_hub.hpp"
#include "util/util.hpp"

namespace vindo::memory {
namespace {

using test::FakeProvider;
using test::ResponseEvents;
using test::TestHub;

// Every unusable answer, whatever its shape, ends in this one message, which is also what the
// run's record and its event carry.
const std::string kReplyError = "The curator's answer was not the JSON it was asked for";

// Source and scope can be chosen here, because the curator treats the owner's notes differently
// and does not merge across scopes. A project's note passes "project:" and the project's id; the
// default is the empty scope.
MemoryNote insert(Db& db, const std::string& kind, const std::string& topic, const std::string& text,
    json source = { { "from", "agent" } }, const std::string& scope = "")
{
    NewNote note { kind, topic, text, "active", std::move(source), {} };
    auto inserted = with_transaction(db, [&](DbConn& c) { return insert_memory_note(c, note, "", scope); });
    EXPECT_TRUE(inserted) << inserted.error().message;
    return *inserted;
}

// Reads the row again, so the checks see what the database holds after the actions and not the
// copy kept in a batch.
MemoryNote load(Db& db, std::int64_t id)
{
    auto note = with_reader(db, [&](DbConn& c) { return load_memory_note(c, id); });
    EXPECT_TRUE(note) << note.error().message;
    return *note;
}

// A batch of the given notes as the model would see them: every body shown, no files.
CuratorBatch batch_of(Db& db, const std::vector<std::int64_t>& ids)
{
    CuratorBatch batch;
    for (auto id : ids) {
        // This copy is a snapshot. When the actions are applied, a note that was edited since it
        // was taken is skipped, so the order of building the batch and editing a note matters in
        // the tests.
        batch.notes.push_back(load(db, id));
        // Each note counts as new, that is, as waiting for the curator and not merely shown beside
        // others.
        batch.new_ids.insert(id);
        batch.files[id] = {};
        batch.bodies[id] = "";
    }
    return batch;
}

// Parses the values one by one against the known ids. A refused value simply leaves the list, so a
// test that depends on the number of actions has to check the size itself.
std::vector<CuratorAction> actions_of(const json& values, const std::set<std::int64_t>& ids)
{
    std::vector<CuratorAction> out;
    for (const auto& v : values)
        if (auto a = parse_curator_actions(v, ids))
            out.push_back(*a);
    return out;
}

// One run on a fresh runtime with a provider client, as the service runs it.
awaitable<Result<json>> run_with_client(std::shared_ptr<Hub> hub)
{
    auto ex = co_await boost::asio::this_coro::executor;
    // The client is tied to the executor of the coroutine that is running now, so each run needs a
    // client of its own.
    auto client = engine::new_provider_client(ex);
    if (!client)
        co_return fail(client.error());
    hub->engine->client = *client;
    auto run = run_curator(hub);
    auto result = co_await std::move(run);
    // The client is taken off the hub before the coroutine ends, because the executor it uses
    // belongs to this run and the hub lives on for the next one.
    hub->engine->client.reset();
    co_return result;
}

// Saves a connection that points at the given address and returns its id. Custom headers and other
// model options go in through the last argument.
std::string save_connection_to(Hub& hub, const std::string& base, json options = json::object())
{
    auto c = save_connection(
        hub, json { { "name", "Curator" }, { "model", "test-model" }, { "baseUrl", base }, { "options", options } });
    EXPECT_TRUE(c) << c.error().message;
    return c->id;
}

// Collects the events of one name until 50 milliseconds pass without any. Events of other names
// are taken off the receiver and lost, so a test that checks the order of different events has to
// read them itself.
std::vector<json> drain(EventReceiver& receiver, const std::string& name)
{
    std::vector<json> out;
    while (auto got = receiver.receive_for(std::chrono::milliseconds(50)))
        if (got->event) {
            json e = json::parse(got->event->json);
            if (e["ev"] == name)
                out.push_back(e);
        }
    return out;
}

// The retry policy is shared by the whole process. Each test saves it, sets its own, and restores
// the old one in TearDown, which gtest also runs after a fatal failure in the test body, so tests
// that run later are not affected.
class NoRetries : public testing::Test {
protected:
    void SetUp() override
    {
        // Must be read before the next line replaces it, or TearDown would restore the test's own
        // policy.
        saved_ = engine::retry_policy();
        engine::set_retry_policy(engine::RetryPolicy { 10, 0, true });
    }
    void TearDown() override { engine::set_retry_policy(saved_); }

private:
    engine::RetryPolicy saved_;
};

TEST(CuratorReply, TheAnswerIsTheSpanFromTheFirstBraceToTheLast)
{
    // The text before the first brace and after the last one is dropped, so a model that wraps its
    // JSON in polite words is still understood.
    auto prose = parse_curator_reply("Here you go:\n{\"actions\": [{\"do\": \"retire\", \"id\": 1}]}\nThanks!");
    ASSERT_TRUE(prose);
    EXPECT_EQ(prose->size(), 1u);
    // An empty list is a valid answer: the model had nothing to change.
    EXPECT_TRUE(parse_curator_reply(R"({"actions": []})")->empty());

    json many = json::array();
    for (int i = 0; i < 45; ++i)
        many.push_back({ { "do", "retire" }, { "id", i } });
    // The list is cut at 40 and the first ones stay. Of the ids 0 to 44 the last one kept is
    // therefore 39.
    auto cut = parse_curator_reply(json { { "actions", many } }.dump());
    ASSERT_EQ(cut->size(), 40u);
    EXPECT_EQ(cut->back()["id"], 39);

    // In turn: two objects, whose span from first to last brace is not one JSON value; actions
    // that are no array; a missing key; no brace at all; the last brace before the first; and a
    // span that does not parse. Nothing is salvaged from any of them.
    for (std::string bad : { R"({"actions": []} {"actions": []})", R"({"actions": {}})", R"({"acts": []})",
             "no json at all", "} backwards {", R"({"actions": [})" }) {
        auto failed = parse_curator_reply(bad);
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().code, "curator_reply");
        EXPECT_EQ(failed.error().message, kReplyError);
    }
}

// One value and whether the parser keeps it. The name becomes part of the gtest name, which is why
// it has letters only and no spaces.
struct ActionCase {
    const char* name;
    const char* value;
    bool kept;
};

class CuratorActionParse : public testing::TestWithParam<ActionCase> { };

TEST_P(CuratorActionParse, EachValueIsKeptOrDroppedWhole)
{
    // The ids the model was shown. The cases use 10 and 11 as ids from outside.
    const std::set<std::int64_t> ids { 7, 8, 9 };
    auto action = parse_curator_actions(json::parse(GetParam().value), ids);
    EXPECT_EQ(action.has_value(), GetParam().kept) << GetParam().value;
}

// An id must be a JSON integer from the set: 8.0 is a float, "7" a string, and
// 18446744073709551615 would turn into -1 if it were forced into a signed 64-bit number. A merge
// needs two different ids. In ConflictKeepsOutside the 9 is a known id but not one of the
// conflict's own 7 and 8. One bad choice drops the whole conflict.
INSTANTIATE_TEST_SUITE_P(Cases, CuratorActionParse,
    testing::Values(ActionCase { "Merge", R"({"do":"merge","ids":[7,8],"text":"One note"})", true },
        ActionCase { "CapitalVerb", R"({"do":"Merge","ids":[7,8],"text":"One note"})", false },
        ActionCase { "MergeOfOne", R"({"do":"merge","ids":[7],"text":"t"})", false },
        ActionCase { "MergeTwice", R"({"do":"merge","ids":[7,7],"text":"t"})", false },
        ActionCase { "MergeOutside", R"({"do":"merge","ids":[7,10],"text":"t"})", false },
        ActionCase { "MergeFloat", R"({"do":"merge","ids":[7,8.0],"text":"t"})", false },
        ActionCase { "MergeNoText", R"({"do":"merge","ids":[7,8]})", false },
        ActionCase { "UpdateIdString", R"({"do":"update","id":"7","text":"t"})", false },
        ActionCase { "RetireOutside", R"({"do":"retire","id":11})", false },
        ActionCase { "ConfirmHuge", R"({"do":"confirm","id":18446744073709551615})", false },
        ActionCase { "Confirm", R"({"do":"confirm","id":9})", true }, ActionCase { "Empty", R"({})", false },
        ActionCase { "NotObject", R"([1])", false },
        ActionCase { "ConflictKeepsOutside",
            R"({"do":"conflict","ids":[7,8],"question":"Which?","choices":[{"label":"A","keep":[9]}]})", false },
        ActionCase { "ConflictKeepsNothing",
            R"({"do":"conflict","ids":[7,8],"question":"Which?","choices":[{"label":"A","keep":[]}]})", false },
        ActionCase { "ConflictNoChoices", R"({"do":"conflict","ids":[7,8],"question":"Which?","choices":[]})", false },
        ActionCase { "ConflictChoiceBadText",
            R"({"do":"conflict","ids":[7,8],"question":"Which?","choices":[{"label":"A","keep":[7],"text":5}]})",
            false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CuratorActionText, ReasonsLabelsAndChoicesAreCleaned)
{
    const std::set<std::int64_t> ids { 1, 2 };
    // A reason of 301 characters is too long and is emptied, but the action itself stays, since a
    // reason only explains and changes nothing.
    auto long_reason
        = parse_curator_actions(json { { "do", "retire" }, { "id", 1 }, { "reason", std::string(301, 'r') } }, ids);
    ASSERT_TRUE(long_reason);
    EXPECT_EQ(long_reason->reason, "");
    // Outer spaces go, and each inner run of spaces and line breaks becomes a single space.
    auto spaced
        = parse_curator_actions(json { { "do", "retire" }, { "id", 1 }, { "reason", "  out \n of   date " } }, ids);
    EXPECT_EQ(spaced->reason, "out of date");

    json choices = json::array();
    for (int i = 0; i < 6; ++i)
        choices.push_back({ { "label", "Choice " + std::to_string(i) }, { "keep", { 1 } } });
    // All six choices are valid, yet only four are kept. The reason is left out for a conflict,
    // where the question takes its place.
    auto conflict
        = parse_curator_actions(json { { "do", "conflict" }, { "ids", { 1, 2 } }, { "question", "Which is right?" },
                                    { "choices", choices }, { "reason", "ignored" } },
            ids);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->choices.size(), 4u);
    EXPECT_EQ(conflict->reason, "");

    // The label is measured after its spaces are joined: 40 + 1 + 40 = 81 characters, one too
    // many.
    json long_label = { { "do", "conflict" }, { "ids", { 1, 2 } }, { "question", "Which?" },
        { "choices", { { { "label", std::string(40, 'a') + "   " + std::string(40, 'b') }, { "keep", { 1 } } } } } };
    EXPECT_FALSE(parse_curator_actions(long_label, ids));
    // Now 40 + 1 + 39 = 80 characters, which fit, although the raw label with its three spaces has
    // 82.
    long_label["choices"][0]["label"] = std::string(40, 'a') + "   " + std::string(39, 'b');
    EXPECT_TRUE(parse_curator_actions(long_label, ids));
}

TEST(CuratorRequest, TheBodyFollowsTheConnectionsOptions)
{
    // Pins the length of the instructions, so an accidental edit of the prompt shows up here. A
    // deliberate one has to change this number too.
    EXPECT_EQ(kCuratorInstructions.size(), 2157u);
    Connection c;
    c.model = "big-model";
    // A small model's name made of spaces counts as none, so the connection's main model is used.
    // The 100000 tokens are cut to 8192, and a connection without reasoning gets the instructions
    // in the system role.
    c.options = { { "miniModel", "   " }, { "maxOutputTokens", 100000 }, { "reasoning", false } };
    CuratorBatch empty;
    json body = curator_request_body(c, empty);
    EXPECT_EQ(body["model"], "big-model");
    EXPECT_EQ(body["max_output_tokens"], 8192);
    EXPECT_EQ(body["input"][0]["role"], "system");
    EXPECT_EQ(body["input"][0]["content"], std::string(kCuratorInstructions));
    // With no notes in the batch only the heading is left, which shows that the notes follow it
    // line by line.
    EXPECT_EQ(body["input"][1]["content"][0]["text"], "Notes, one JSON object per line:\n");
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["stream"], true);
    EXPECT_FALSE(body.contains("tools"));

    // The name is trimmed, 100 stays because it is below the cap, and without the reasoning option
    // the role is developer.
    c.options = { { "miniModel", " small " }, { "maxOutputTokens", 100 } };
    body = curator_request_body(c, empty);
    EXPECT_EQ(body["model"], "small");
    EXPECT_EQ(body["max_output_tokens"], 100);
    EXPECT_EQ(body["input"][0]["role"], "developer");
    // A negative limit is not passed on; the cap is used in its place.
    c.options = { { "maxOutputTokens", -5 } };
    EXPECT_EQ(curator_request_body(c, empty)["max_output_tokens"], 8192);
}

TEST(CuratorActions, AMergeKeepsTheFirstNoteAndRetiresTheOthersIntoIt)
{
    TestHub t;
    // In a new database the ids start at 1, so note number i has the id i and the test can write
    // the ids as plain numbers.
    for (int i = 1; i <= 9; ++i)
        insert(t.db(), "knowledge", "Topic " + std::to_string(i), "Fact number " + std::to_string(i));
    // The order 3, 9, 4 is not sorted on purpose: the results below must follow the order the
    // model gave and not that of the ids.
    auto batch = batch_of(t.db(), { 3, 9, 4 });
    auto actions
        = actions_of(json::parse(R"([{"do":"merge","ids":[3,9,4],"text":"The merged fact","reason":"same thing"}])"),
            batch_ids(batch));
    ASSERT_EQ(actions.size(), 1u);
    auto tally = apply_curator_actions(t.db(), batch, actions);
    ASSERT_TRUE(tally) << tally.error().message;
    EXPECT_EQ(tally->applied, 1);
    EXPECT_EQ(tally->changed, (std::vector<std::int64_t> { 3, 9, 4 }));

    MemoryNote keeper = load(t.db(), 3);
    EXPECT_EQ(keeper.text, "The merged fact");
    EXPECT_EQ(keeper.status, "active");
    // The curator is added as the last hand on the note, while the origin stays the agent's. The
    // merge leaves its trace in the source: which notes went in, and why.
    EXPECT_EQ(keeper.source["by"], "curator");
    EXPECT_EQ(keeper.source["from"], "agent");
    EXPECT_EQ(keeper.source["curated"]["merge"], json::array({ 9, 4 }));
    EXPECT_EQ(keeper.source["curated"]["reason"], "same thing");
    // The merged notes are not deleted. They stay as retired rows that point to the note that took
    // over their content.
    for (std::int64_t id : { 9, 4 }) {
        MemoryNote loser = load(t.db(), id);
        EXPECT_EQ(loser.status, "retired");
        EXPECT_EQ(loser.source["retired"]["mergedInto"], 3);
        EXPECT_EQ(loser.source["retired"]["by"], "curator");
    }
    // Every note of the batch left the queue; the others were never in it.
    EXPECT_EQ(*count_uncurated(t.db()), 6);
}

TEST(CuratorActions, ChangedNotesTakenIdsScopesAndOwnerWordsAreNotActedOn)
{
    TestHub t;
    // Adds the project first, so that the scope of the second note names one that exists.
    auto project = with_writer(t.db(), [](DbConn& c) {
        return c.exec("INSERT INTO projects(id,name,path,created_at) VALUES ('p1','P','/tmp/curator-project',1)");
    });
    ASSERT_TRUE(project) << project.error().message;
    auto a = insert(t.db(), "knowledge", "A", "Alpha fact");
    auto b = insert(t.db(), "knowledge", "B", "Beta fact", { { "from", "agent" } }, "project:p1");
    // The owner's own words are treated differently: a rewording is put to the owner as a question
    // and is not carried out.
    auto owner = insert(t.db(), "knowledge", "C", "The owner's words", { { "from", "owner" } });
    auto moved = insert(t.db(), "knowledge", "D", "Delta fact");
    auto batch = batch_of(t.db(), { a.id, b.id, owner.id, moved.id });
    // An agent edits one note while the model thinks.
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& c) {
        // The time is moved forward explicitly, because an edit in the same millisecond as the
        // insert would otherwise leave it unchanged.
        return c.exec(
            "UPDATE memories SET text='Delta, edited', updated_at=updated_at+5 WHERE id=" + std::to_string(moved.id));
    }));
    // In order: the merge is skipped because the scopes differ; retiring the first note is
    // applied, as the skipped merge did not use up its id; the update of that same note is
    // skipped, since it has been acted on; the owner's note becomes a question; the edited note is
    // skipped. That makes 1 applied, 1 asked and 3 skipped.
    json values = json::array({
        { { "do", "merge" }, { "ids", { a.id, b.id } }, { "text", "Across scopes" } },
        { { "do", "retire" }, { "id", a.id } },
        { { "do", "update" }, { "id", a.id }, { "text", "Second claim" } },
        { { "do", "update" }, { "id", owner.id }, { "text", "Reworded" }, { "reason", "clearer" } },
        { { "do", "update" }, { "id", moved.id }, { "text", "Stale view" } },
    });
    auto tally = apply_curator_actions(t.db(), batch, actions_of(values, batch_ids(batch)));
    ASSERT_TRUE(tally) << tally.error().message;
    EXPECT_EQ(tally->applied, 1);
    EXPECT_EQ(tally->asked, 1);
    EXPECT_EQ(tally->skipped, 3);
    EXPECT_EQ(load(t.db(), a.id).status, "retired");
    EXPECT_EQ(load(t.db(), b.id).status, "active");

    MemoryNote asked = load(t.db(), owner.id);
    // The text stays as the owner wrote it. The proposal exists only in the question, with the
    // model's reason in brackets after it.
    EXPECT_EQ(asked.text, "The owner's words");
    ASSERT_TRUE(asked.question);
    EXPECT_EQ((*asked.question)["text"], "The curator suggests rewording this note to: \u201CReworded\u201D (clearer)");
    EXPECT_EQ((*asked.question)["choices"][0]["label"], "Use the new wording");
    EXPECT_EQ((*asked.question)["choices"][1]["label"], "Keep as is");
    // An open question makes the note disputed until it is settled.
    EXPECT_EQ(asked.freshness, "disputed");

    MemoryNote stale = load(t.db(), moved.id);
    EXPECT_EQ(stale.text, "Delta, edited");
    // Reads the column directly to show that the edited note was not marked as done. Its new text
    // has not been seen by the model, so it has to come up again in a later run.
    auto curated = with_reader(t.db(), [&](DbConn& c) -> Result<std::int64_t> {
        TRY_ASSIGN(Statement st, c.prepare("SELECT curated FROM memories WHERE id=?1"));
        st.bind(1, moved.id);
        TRY(st.step_row());
        return st.int64(0);
    });
    EXPECT_EQ(*curated, 0);
}

TEST(CuratorActions, AConflictAddsKeepAllUnlessAChoiceKeepsEveryNote)
{
    TestHub t;
    auto one = insert(t.db(), "knowledge", "Port", "The server listens on 8080");
    auto two = insert(t.db(), "knowledge", "Port", "The server listens on 9090");
    auto batch = batch_of(t.db(), { one.id, two.id });
    // Each choice keeps one of the two notes and none keeps both, so a third one, to keep them
    // all, is added at the end. The owner is never forced to give up a note.
    json value = { { "do", "conflict" }, { "ids", { one.id, two.id } }, { "question", "Which port?" },
        { "choices",
            { { { "label", "8080" }, { "keep", { one.id } } }, { { "label", "9090" }, { "keep", { two.id } } } } } };
    auto tally = apply_curator_actions(t.db(), batch, actions_of(json::array({ value }), batch_ids(batch)));
    ASSERT_TRUE(tally) << tally.error().message;
    EXPECT_EQ(tally->asked, 1);
    MemoryNote first = load(t.db(), one.id);
    MemoryNote second = load(t.db(), two.id);
    EXPECT_EQ(first.status, "conflict");
    EXPECT_EQ(second.status, "conflict");
    ASSERT_TRUE(first.question && second.question);
    // The same question is stored on both notes, so either one shows the whole choice.
    EXPECT_EQ(*first.question, *second.question);
    const json& choices = (*first.question)["choices"];
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[2]["label"], "Keep all of them");

    // A second hub, so that the notes already in conflict above cannot play a part here.
    TestHub u;
    auto x = insert(u.db(), "knowledge", "Port", "Listens on 8080");
    auto y = insert(u.db(), "knowledge", "Port", "Listens on 9090");
    auto both = batch_of(u.db(), { x.id, y.id });
    value["ids"] = { x.id, y.id };
    // The second choice already keeps both notes. Adding another would offer the same thing twice,
    // so the count stays at two.
    value["choices"]
        = { { { "label", "First" }, { "keep", { x.id } } }, { { "label", "Both" }, { "keep", { x.id, y.id } } } };
    ASSERT_TRUE(apply_curator_actions(u.db(), both, actions_of(json::array({ value }), batch_ids(both))));
    EXPECT_EQ((*load(u.db(), x.id).question)["choices"].size(), 2u);
}

// Gives these tests a suite name of their own, and with it the changed retry policy around each of
// them.
class CuratorRun : public NoRetries { };

TEST_F(CuratorRun, DuplicatesAreMergedThroughTheScriptedModelAndAnnounced)
{
    TestHub t;
    FakeProvider fake;
    auto first = insert(t.db(), "knowledge", "Release day", "Releases ship on Fridays");
    auto second = insert(t.db(), "knowledge", "Shipping", "We ship every Friday");
    // The extra header is there to show that the connection's options reach the real request; it
    // is looked for below.
    const std::string connection
        = save_connection_to(t.hub(), fake.base_url(), { { "headers", { { "X-Team", "memory" } } } });
    // Done before the subscription below, because configuring sends an event of its own, which
    // would otherwise stand first in the list.
    ASSERT_TRUE(configure_curator(t.hub(), json { { "curatorConnection", connection } }));
    json answer = { { "actions",
        { { { "do", "merge" }, { "ids", { first.id, second.id } }, { "text", "Releases ship on Fridays" },
            { "reason", "same fact" } } } } };
    // The answer comes in three pieces with prose around the JSON, so the run has to join the
    // stream before it looks for the braces.
    fake.push(test::sse_answer(
        ResponseEvents().text({ "Sure. ", answer.dump(), " Done." }).completed(test::usage_json(30, 7))));
    auto receiver = subscribe_events(*t.hub().bus);

    auto result = test::run_coro(run_with_client(t.shared()));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["applied"], 1);
    EXPECT_EQ((*result)["fresh"], 2);
    EXPECT_EQ((*result)["notes"], 2);
    EXPECT_EQ((*result)["skipped"], 0);
    // The token numbers come from the closing event of the stream, 30 in and 7 out, and are handed
    // through into the result.
    EXPECT_EQ((*result)["usage"]["input_tokens"], 30);
    EXPECT_EQ(load(t.db(), second.id).status, "retired");

    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers["x-team"], "memory");
    EXPECT_EQ(sent[0].json["input"][0]["role"], "developer");
    // The second input message holds the notes, each as a JSON object on a line of its own. The
    // first holds the instructions.
    const std::string lines = sent[0].json["input"][1]["content"][0]["text"];
    EXPECT_NE(lines.find("\"new\":true"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"source\":\"agent\""), std::string::npos) << lines;

    auto record = read_curator_record(t.db());
    EXPECT_EQ((*record)["connectionId"], connection);
    // The record keeps the very result that the caller got, so the status can show the last run
    // afterwards.
    EXPECT_EQ((*record)["result"], *result);
    EXPECT_FALSE(record->contains("error"));

    // Collects the events of all names, since their order is what is tested. The drain helper
    // would throw away the notice of the changed notes.
    std::vector<json> events;
    while (auto got = receiver.receive_for(std::chrono::milliseconds(200)))
        if (got->event)
            events.push_back(json::parse(got->event->json));
    std::vector<std::string> names;
    for (const auto& e : events)
        names.push_back(e["ev"]);
    // The changed notes are announced between the two states, so whoever hears that the run is
    // done has already heard which notes changed.
    EXPECT_EQ(names, (std::vector<std::string> { "memory.curator", "memory.changed", "memory.curator" }));
    EXPECT_EQ(events[0]["state"], "running");
    EXPECT_EQ(events[1]["ids"], json::array({ first.id, second.id }));
    EXPECT_EQ(events[2]["state"], "done");

    // Nothing waits any more: the next run returns the zero result and keeps the record.
    auto again = test::run_coro(run_with_client(t.shared()));
    // The script holds no second answer, so this also shows that an empty queue never asks the
    // model. Overwriting the record here would lose the outcome of the last run that did
    // something.
    EXPECT_EQ(*again, json::parse(R"({"applied":0,"asked":0,"notes":0,"skipped":0})"));
    EXPECT_EQ(*read_curator_record(t.db()), *record);
}

TEST_F(CuratorRun, BusyNoConnectionAndBadAnswersAreRecorded)
{
    TestHub t;
    insert(t.db(), "knowledge", "Editor", "The owner edits in a terminal");
    auto receiver = subscribe_events(*t.hub().bus);

    {
        // The claim is held by this object and belongs to the database's path. It lasts until the
        // end of the block, and the status reads it to say whether a run is going on.
        auto guard = claim_curator_run(curator_db_path(t.hub()));
        ASSERT_TRUE(guard);
        EXPECT_EQ((*curator_status(t.hub()))["running"], true);
        auto busy = test::run_coro(run_with_client(t.shared()));
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().code, "busy");
        EXPECT_EQ(busy.error().message, "The curator is already running");
    }
    EXPECT_EQ((*curator_status(t.hub()))["running"], false);

    // No connection is chosen and no chat uses one, so the run ends before it can reach a
    // provider.
    auto none = test::run_coro(run_with_client(t.shared()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "no_connection");
    EXPECT_EQ(none.error().message, kNoConnectionMessage);
    auto record = *read_curator_record(t.db());
    EXPECT_EQ(record["error"], std::string(kNoConnectionMessage));
    EXPECT_TRUE(record["lastRunAt"].is_number_integer());
    EXPECT_FALSE(record.contains("connectionId"));
    // Neither the busy attempt nor the one without a connection got as far as announcing a start,
    // so listeners hear nothing about them. Only the record tells of the second.
    EXPECT_TRUE(drain(receiver, "memory.curator").empty());
    auto status = *curator_status(t.hub());
    EXPECT_TRUE(status["usingConnectionId"].is_null());
    EXPECT_TRUE(status["result"].is_null());
    EXPECT_EQ(status["pending"], 1);

    // Two objects side by side fail the run as a whole; the record and the event carry the message.
    FakeProvider fake;
    const std::string connection = save_connection_to(t.hub(), fake.base_url());
    auto chat = t.make_chat();
    // With no connection chosen for the curator, the one that a chat uses serves instead. Saving a
    // connection alone would leave the chat without it.
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& c) {
        return c.exec("UPDATE chats SET connection_id='" + connection + "' WHERE id='" + chat + "'");
    }));
    // The exchange itself succeeds here and only the content is unusable, so the error comes from
    // reading the answer.
    fake.push(test::sse_answer(ResponseEvents().text({ R"({"actions": []} {"actions": []})" }).completed()));
    auto bad = test::run_coro(run_with_client(t.shared()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "curator_reply");
    record = *read_curator_record(t.db());
    EXPECT_EQ(record["error"], kReplyError);
    EXPECT_EQ(record["connectionId"], connection);
    auto events = drain(receiver, "memory.curator");
    // This run did start, so there are two events: first running, then failed.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["state"], "failed");
    EXPECT_EQ(events[1]["error"], kReplyError);
    // The failed run leaves its note in the queue, and the next one can pick it up again.
    EXPECT_EQ(*count_uncurated(t.db()), 1);
}

TEST_F(CuratorRun, AHeaderWithALineBreakIsNeverSent)
{
    TestHub t;
    FakeProvider fake;
    insert(t.db(), "knowledge", "Editor", "The owner edits in a terminal");
    const std::string connection = save_connection_to(t.hub(), fake.base_url());
    // Set directly and not through configure_curator, so the run uses this connection without any
    // chat.
    ASSERT_TRUE(put_memory_setting(t.db(), "memory.curatorConnection", connection));
    // Written past the connection checks, as an older or hand-edited database could hold it.
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& c) -> Result<void> {
        TRY_ASSIGN(Statement st, c.prepare("UPDATE connections SET options=?2 WHERE id=?1"));
        // In a raw string the \r\n stay as written, and the JSON parser turns them into a real
        // carriage return and line feed. Sent like that, the rest of the value would form a header
        // line of its own.
        st.bind(1, connection).bind(2, R"({"headers":{"X-Note":"a\r\nInjected: yes"}})");
        return st.run();
    }));
    auto run = test::run_coro(run_with_client(t.shared()));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, "invalid");
    // Zero requests show that the value is refused before anything goes out, and not after the
    // provider has answered.
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(CuratorState, ConfigureAndTheConnectionInUse)
{
    TestHub t;
    auto receiver = subscribe_events(*t.hub().bus);
    // An empty string, a missing key and an unknown id are all refused. Clearing the choice takes
    // an explicit null, so a forgotten key cannot do it by accident.
    EXPECT_EQ(configure_curator(t.hub(), json { { "curatorConnection", "" } }).error().message,
        "curatorConnection must be a connection id or null");
    EXPECT_EQ(configure_curator(t.hub(), json::object()).error().code, "invalid");
    EXPECT_EQ(configure_curator(t.hub(), json { { "curatorConnection", "nope" } }).error().message,
        "That connection no longer exists");

    // These addresses are only stored; nothing in this test connects to them.
    const std::string chosen = save_connection_to(t.hub(), "http://127.0.0.1:9/v1");
    const std::string latest = save_connection_to(t.hub(), "http://127.0.0.1:9/v2");
    auto status = configure_curator(t.hub(), json { { "curatorConnection", chosen } });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["connectionId"], chosen);
    EXPECT_EQ((*status)["usingConnectionId"], chosen);
    EXPECT_EQ(*read_memory_setting(t.db(), "memory.curatorConnection"), chosen);

    auto chat = t.make_chat();
    // Gives the fallback something to find once the chosen connection is gone.
    ASSERT_TRUE(with_writer(t.db(),
        [&](DbConn& c) { return c.exec("UPDATE chats SET connection_id='" + latest + "' WHERE id='" + chat + "'"); }));
    ASSERT_TRUE(delete_connection(t.hub(), chosen));
    status = curator_status(t.hub());
    // Deleting the connection leaves the setting alone. The status therefore reports both the
    // choice, which no longer exists, and the connection that would really be used.
    EXPECT_EQ((*status)["connectionId"], chosen);
    EXPECT_EQ((*status)["usingConnectionId"], latest);

    status = configure_curator(t.hub(), json { { "curatorConnection", nullptr } });
    EXPECT_TRUE((*status)["connectionId"].is_null());
    // One event for each of the two successful calls; the refused ones and the deletion send none
    // under this name.
    EXPECT_EQ(drain(receiver, "memory.curator").size(), 2u);
}

TEST(CuratorGate, RunsOnlyWhenNotesWaitLongEnoughAndQuietly)
{
    constexpr std::int64_t now = 10'000'000'000;
    constexpr std::int64_t min = 60'000;
    // Times are given as distances before now, so a negative one lies in the future. The rows show
    // two ways to open the gate: with five notes, a newest one that has been quiet for two minutes
    // and a last run eleven minutes ago are enough even while chats are busy; otherwise an hour
    // must have passed with nothing busy. The ninth row has five notes but a newest one of this
    // very moment, so it opens by the hour alone.
    struct Case {
        const char* name;
        std::int64_t n, newest_ago;
        bool busy;
        std::int64_t last_ago;
        bool open;
    } cases[] = {
        { "nothing waits", 0, 10 * min, false, 120 * min, false },
        { "few notes, under an hour", 4, 10 * min, false, 59 * min, false },
        { "few notes, an hour, calm", 4, 10 * min, false, 60 * min, true },
        { "few notes, an hour, busy", 4, 10 * min, true, 60 * min, false },
        { "five quiet notes, busy", 5, 2 * min, true, 11 * min, true },
        { "five fresh notes, busy", 5, 1 * min, true, 11 * min, false },
        { "five notes, under ten minutes", 5, 60 * min, false, 9 * min, false },
        { "last run in the future", 5, 60 * min, false, -5 * min, false },
        { "five fresh notes, an hour, calm", 5, 0, false, 60 * min, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(curator_gate_open(c.n, now - c.newest_ago, c.busy, now - c.last_ago, now), c.open) << c.name;
    // The smallest value stands for a run that lies endlessly far back. A plain now minus last
    // would overflow here, and the gate must still open.
    EXPECT_TRUE(curator_gate_open(1, 0, false, INT64_MIN, now));
    // The opposite end: -10000000000 minus the largest value does not fit into 64 bits. Wrapped
    // around it would look like a long positive wait, while the last run really lies in the
    // future, so the gate stays shut.
    EXPECT_FALSE(curator_gate_open(1, 0, false, INT64_MAX, -now));
}

TEST(CuratorBatch, EvidenceFilesAreReadBoundedAndWithoutBlocking)
{
    test::TempHome home;
    // Opened directly and not through the test hub, so the database has no sandbox policy and the
    // files are read in this process. The assertion below holds that condition in place.
    auto db = open_database((home / "hub.db").string());
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->agent_policy());
    const std::string text = (home / "notes.txt").string(), big = (home / "big.txt").string(),
                      fifo = (home / "pipe").string(), link = (home / "link").string(),
                      binary = (home / "bin").string();
    test::write_file(text, "port = 8080\n");
    // One byte over the limit: the file is refused as a whole and not cut.
    test::write_file(big, std::string(kEvidenceTextLimit + 1, 'a'));
    // Two bytes that can never occur in UTF-8, with the length given explicitly, so the file is
    // refused as not being text.
    test::write_file(binary, std::string("\xff\xfe", 2));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    EXPECT_EQ(read_evidence_text(**db, text), "port = 8080\n");
    EXPECT_FALSE(read_evidence_text(**db, big));
    EXPECT_FALSE(read_evidence_text(**db, binary));
    // Nobody writes to the FIFO: a blocking open would hang here.
    EXPECT_FALSE(read_evidence_text(**db, fifo));
    // The link leads to the same pipe, so it is the target that has to be judged and not the link.
    EXPECT_FALSE(read_evidence_text(**db, link));

    // One character over what the model is shown: the text is cut to 8000 and marked as
    // incomplete. The hash still covers all 8001, so it can be compared with the file itself.
    json excerpt = evidence_excerpt(4, "f", std::string(8001, 'x'));
    EXPECT_EQ(excerpt["complete"], false);
    EXPECT_EQ(excerpt["text"].get<std::string>().size(), 8000u);
    EXPECT_EQ(excerpt["hash"], sha256_hex(std::string(8001, 'x')));
    EXPECT_EQ(excerpt["id"], 4);
}

TEST(CuratorBatch, PicksDueNotesFirstAndShowsEachNoteOnce)
{
    TestHub t;
    // These three get the ids 1 to 3, which the expected order below uses as plain numbers.
    for (int i = 0; i < 3; ++i)
        insert(t.db(), "knowledge", "Fresh " + std::to_string(i), "Plain fact number " + std::to_string(i));
    std::vector<std::int64_t> due;
    // Falling use counts, so the order of insertion is also the order in which due notes should be
    // picked. Each is made due straight in the table, without a freshness pass.
    for (int uses : { 9, 7, 5, 3, 1, 0 }) {
        auto n
            = insert(t.db(), "knowledge", "Due " + std::to_string(uses), "Old fact with uses " + std::to_string(uses));
        ASSERT_TRUE(with_writer(t.db(), [&](DbConn& c) {
            return c.exec("UPDATE memories SET freshness='due', review_at=1, uses=" + std::to_string(uses)
                + " WHERE id=" + std::to_string(n.id));
        }));
        due.push_back(n.id);
    }
    auto picked = with_reader(t.db(), [](DbConn& c) { return pick_curator_notes(c); });
    ASSERT_TRUE(picked);
    // Only four due notes come first, those used 9, 7, 5 and 3 times. The ones with 1 and 0 uses
    // are left out here, and the plain notes follow in the order of their ids.
    EXPECT_EQ(*picked, (std::vector<std::int64_t> { due[0], due[1], due[2], due[3], 1, 2, 3 }));

    auto batch = prepare_curator_batch(t.hub());
    ASSERT_TRUE(batch) << batch.error().message;
    // The same seven notes that were picked above: four due and three plain.
    EXPECT_EQ(batch->new_ids.size(), 7u);
    std::set<std::int64_t> seen;
    // The insert reports false for an id that is already in the set, so a note listed twice fails
    // here with its number.
    for (const auto& n : batch->notes)
        EXPECT_TRUE(seen.insert(n.id).second) << n.id;
    // The line as the model gets it. A note without evidence still has its files key, with an
    // empty list, and the source is reduced to the plain word for where the note came from.
    json line = curator_note_line(*batch, batch->notes.front(), now_ms());
    EXPECT_EQ(line["new"], true);
    EXPECT_EQ(line["articleOmitted"], false);
    EXPECT_EQ(line["files"], json::array());
    EXPECT_EQ(line["source"], "agent");
}

} // namespace
} // namespace vindo::memory
