// The built service against input a careless or hostile client sends, and against providers that
// answer in ways the happy path never sees: refusals, failures that still cost, reused call ids.

#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance/hub_process.hpp"
#include "support/fake_provider.hpp"

namespace vindo::test {
namespace {

// Drives a running hub through its client API while a scripted provider stands in for the model,
// and checks replies, stored rows, charges and what the provider is sent next. SetUp gives each
// test a fresh hub with one saved connection and one project. A test that needs a model turn
// queues the provider's answers first, then sends a message and waits for the chat's status to
// change, since the send is answered before the turn ends. After that it reads the rows back
// through the API or inspects the requests the provider recorded. An answer must be queued before
// the request that uses it, and in the order the requests come.
class HostileInput : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test body, so tests can use the session,
    // connection and project without checking them again.
    void SetUp() override
    {
        api = open_session(hub);
        ASSERT_TRUE(api);
        // These prices are what the charging test's figures rest on: input costs 1 and output 2
        // per million tokens, which is the same as micros per token.
        json options
            = { { "prices", { { "test-model", { { "input", 1 }, { "cachedInput", 0.5 }, { "output", 2 } } } } } };
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-test", options);
        ASSERT_TRUE(saved.is_object());
        connection_id = saved["id"];
        // canonical() throws for a path that is not there, so it is applied to the existing
        // temporary folder, and "/app" is added before that folder is created.
        project = std::filesystem::canonical(projects.path()).string() + "/app";
        std::filesystem::create_directories(project);
        json added = api->call("projects.add", { { "path", project } });
        ASSERT_TRUE(added.is_object());
        project_id = added["id"];
    }

    // A titled chat (so no title request takes a scripted answer), followed on its topic.
    std::string open_chat()
    {
        // The helper returns a value, and googletest's ASSERT macros only work in functions
        // returning void. Failure is therefore told by an empty id, which callers must check
        // before going on.
        json chat = api->call("chat.create",
            { { "projectId", project_id }, { "connectionId", connection_id }, { "title", "Scripted chat" } });
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        // Without this subscription the session would have no status or delta events of the chat
        // for send_and_wait to wait on.
        EXPECT_TRUE(api->call("subscribe", { { "topics", { "chat:" + id } } }).is_object());
        return id;
    }

    // Sends a message and waits for the chat to be idle (or `end`) again; the events from the send on.
    std::vector<json> send_and_wait(
        const std::string& chat_id, const std::string& text, const std::string& end = "idle")
    {
        // The position is taken before the send, so events that arrive while the reply to the send
        // is still on its way are counted too.
        const std::size_t from = api->events().size();
        json sent = api->request("chat.send", { { "chatId", chat_id }, { "text", text } });
        EXPECT_EQ(sent["ok"], true) << sent.dump();
        // Waiting for "running" first matters: the second wait starts from that event, so an
        // "idle" left from an earlier turn cannot be taken for the end of this one.
        auto working = api->wait_event_index(from, [&](const json& e) { return chat_status(e, chat_id, "running"); });
        EXPECT_TRUE(working) << hub.diagnostics();
        if (!working)
            return {};
        auto idle = api->wait_event_index(*working, [&](const json& e) { return chat_status(e, chat_id, end); });
        EXPECT_TRUE(idle) << hub.diagnostics();
        if (!idle)
            return {};
        // The range starts at the first event after the send and stops just short of the closing
        // status event. A timeout in either wait returns an empty list instead, with the failure
        // already recorded.
        return std::vector<json>(api->events().begin() + static_cast<std::ptrdiff_t>(from),
            api->events().begin() + static_cast<std::ptrdiff_t>(*idle));
    }

    std::vector<json> replies_of(const std::string& chat_id)
    {
        // Only assistant rows are kept, in the order the page gives them, so tool rows and the
        // user's own messages do not shift the indexes tests use. A failed page call gives an
        // empty list.
        std::vector<json> out;
        json page = api->call("chat.page", { { "chatId", chat_id } });
        if (page.is_object())
            for (auto& r : page["rows"])
                if (r["kind"] == "assistant")
                    out.push_back(r);
        return out;
    }

    // Joins the deltas without looking at which row they belong to, so it should be given the
    // events of a single turn. Events lacking "ev" or "text" add nothing.
    static std::string streamed_text(const std::vector<json>& events)
    {
        std::string text;
        for (const auto& e : events)
            if (e.value("ev", "") == "row.delta")
                text += e.value("text", "");
        return text;
    }

    // Members are destroyed in reverse order, so the session goes before the hub it talks to, and
    // the hub goes before the project folder and the provider it uses. Keep this order when adding
    // members.
    FakeProvider fake;
    TempHome projects;
    HubProcess hub;
    std::unique_ptr<ApiSession> api;
    std::string connection_id, project_id, project;
};

// A path holding a NUL must not be shortened to the part before it, which here would name a real
// folder and be accepted.
TEST_F(HostileInput, APathWithANulIsRefusedWhole)
{
    // The length is given because a string built from the literal alone would end at the NUL. The
    // 7 characters are "/usr", the NUL and "/x".
    const std::string cut("/usr\0/x", 7);
    for (const char* op : { "projects.add", "fs.folders" }) {
        json reply = api->request(op, { { "path", cut } });
        EXPECT_EQ(reply["ok"], false) << op << ": " << reply.dump();
        EXPECT_EQ(reply["error"]["code"], "invalid") << op;
        // The message must repeat the path with its NUL and tail, which shows that the whole text
        // was judged and not just "/usr".
        EXPECT_EQ(reply["error"]["message"], cut + " does not exist") << op;
    }
    // The one project is the one SetUp added, so the refused path left nothing behind.
    EXPECT_EQ(api->call("state")["projects"].size(), 1u);
}

// An update that points at a missing connection or project is refused with a message naming which
// of the two is gone.
TEST_F(HostileInput, ChatUpdateNamesWhatIsMissing)
{
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    json no_connection
        = api->request("chat.update", { { "chatId", id }, { "fields", { { "connectionId", "gone" } } } });
    EXPECT_EQ(
        no_connection["error"], (json { { "code", "not_found" }, { "message", "That connection no longer exists" } }));
    json no_project = api->request("chat.update", { { "chatId", id }, { "fields", { { "projectId", "gone" } } } });
    EXPECT_EQ(no_project["error"], (json { { "code", "not_found" }, { "message", "That project no longer exists" } }));
    // Reads the chat again to prove that neither refused update was partly applied: both ids are
    // still the ones it was created with.
    json chat = api->call("chat.get", { { "chatId", id } });
    EXPECT_EQ(chat["connectionId"], connection_id);
    EXPECT_EQ(chat["projectId"], project_id);
}

// The connection's other fields are acceptable and only the key holds a control character, so this
// shows that a key refusal also keeps the connection itself from being stored.
TEST_F(HostileInput, ARefusedKeySavesNoConnection)
{
    // The second attempt must meet the same error as the first. If the first had left a connection
    // behind, the count below would exceed one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        json reply = api->request("connections.save",
            { { "connection", { { "name", "Bad key" }, { "api", "responses" }, { "baseUrl", fake.base_url() } } },
                { "key", "sk-\u0001" } });
        EXPECT_EQ(reply["error"], (json { { "code", "invalid" }, { "message", "That key is not valid" } }));
    }
    json list = api->call("state")["connections"];
    ASSERT_TRUE(list.is_array()) << list.dump();
    EXPECT_EQ(list.size(), 1u) << list.dump();
}

// A NUL inside a query must not make the search fail. Only success is checked, not which rows are
// found.
TEST_F(HostileInput, SearchTextWithANulIsSearchedForAsWords)
{
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    for (const char* op : { "chat.search", "search.all" }) {
        // The explicit length of 10 keeps the NUL and "hay" in the query: 6 characters, the NUL,
        // then 3 more.
        json reply = api->request(op, { { "chatId", id }, { "query", std::string("needle\0hay", 10) } });
        EXPECT_EQ(reply["ok"], true) << op << ": " << reply.dump();
    }
}

// Checks the order of keys in the reply as it was sent, which a comparison of parsed objects would
// not show, so the test works on the raw text.
TEST_F(HostileInput, TheSentRowKeepsItsFieldOrder)
{
    fake.push(sse_answer(ResponseEvents().text({ "ok" }).completed()));
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    json sent = api->request("chat.send", { { "chatId", id }, { "text", "hello" } });
    ASSERT_EQ(sent["ok"], true) << sent.dump();
    const std::string& text = api->last_reply_text();
    auto row = text.find("\"row\":{");
    ASSERT_NE(row, std::string::npos) << text;
    // The 16 characters are the 7 of the "row" key with its colon and brace, and the 9 of "chatId"
    // with its quotes and colon. Together they prove that chatId comes first in the row.
    EXPECT_EQ(text.substr(row, 16), "\"row\":{\"chatId\":") << text;
    // The search begins at the row, so a key of the same name earlier in the reply is not mistaken
    // for the row's own.
    auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\":", row); };
    EXPECT_LT(at("chatId"), at("seq"));
    EXPECT_LT(at("seq"), at("kind"));
    EXPECT_LT(at("kind"), at("status"));
    EXPECT_LT(at("updatedAt"), at("body"));
    api->wait_event([&](const json& e) { return chat_status(e, id, "idle"); });
}

// Pieces of one message are joined as they come, while two messages in one reply are parted by a
// blank line. The separator must be in the streamed deltas as well as the stored text, or a client
// following live would see something else than after a reload.
TEST_F(HostileInput, MessagesAreSetApartAndARefusalIsShown)
{
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    fake.push(sse_answer(ResponseEvents().text({ "First ", "part." }).text({ "Second part." }).completed()));
    auto events = send_and_wait(id, "two messages");
    EXPECT_EQ(streamed_text(events), "First part.\n\nSecond part.");
    auto replies = replies_of(id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["body"]["text"], "First part.\n\nSecond part.");
    EXPECT_FALSE(replies[0]["body"].contains("refusal"));

    // A refusal arrives through events of its own kind, yet must be streamed and stored as
    // ordinary text. The row ends as "done", and only the "refusal" flag tells it from a normal
    // answer; the reply before it has no such key.
    fake.push(sse_answer(ResponseEvents().refusal({ "I can't ", "help with that." }).completed()));
    events = send_and_wait(id, "something refused");
    EXPECT_EQ(streamed_text(events), "I can't help with that.");
    replies = replies_of(id);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]["status"], "done");
    EXPECT_EQ(replies[1]["body"]["text"], "I can't help with that.");
    EXPECT_EQ(replies[1]["body"]["refusal"], true);
}

// Tokens used by a reply that fails or stops short still count toward the chat's usage.
TEST_F(HostileInput, FailedAndIncompleteRepliesAreCharged)
{
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    auto failed = ResponseEvents().text({ "partial" }).failed("The model crashed");
    // The last scripted event is the failure itself, so the usage is attached to the event that
    // ends the reply.
    failed.back()["response"]["usage"] = usage_json(1000, 500);
    fake.push(sse_answer(failed));
    send_and_wait(id, "fails", "error");
    json chat = api->call("chat.get", { { "chatId", id } });
    // 1000 input at 1 and 500 output at 2 per million tokens: an estimate of 2000 micros.
    EXPECT_EQ(chat["usage"]["input"], 1000) << chat.dump();
    EXPECT_EQ(chat["usage"]["estimateMicros"], 2000) << chat.dump();

    auto incomplete = ResponseEvents().text({ "cut" }).incomplete("x", usage_json(1000, 500));
    // With the details gone the hub has no reason to read, and must still take the usage from the
    // same response.
    incomplete.back()["response"].erase("incomplete_details");
    fake.push(sse_answer(incomplete));
    send_and_wait(id, "stops short");
    chat = api->call("chat.get", { { "chatId", id } });
    // The chat's usage is a running total: 2000 micros from the failed reply plus 2000 from this
    // one.
    EXPECT_EQ(chat["usage"]["estimateMicros"], 4000) << chat.dump();
    auto replies = replies_of(id);
    // The failed reply has a row too, so the incomplete one is at index 1. Its status is "done"
    // although the text was cut.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]["status"], "done");
}

// A reply the provider marks incomplete is stored as incomplete, with its reason when it gives
// one, so no reader takes a cut reply for a finished one.
TEST_F(HostileInput, ACutReplyIsStoredAsCutWithOrWithoutAReason)
{
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    struct Case {
        const char* name;
        json details; // the response's "incomplete_details"; a discarded value leaves the key out
        json incomplete; // what the row's body says
    };
    // Only the first case carries a usable reason. Null, a missing key, an empty object, an empty
    // string and a number must each fall back to "unknown", so that the mark is present even when
    // the provider explains nothing.
    const Case cases[] = {
        { "a reason", { { "reason", "max_output_tokens" } }, "max_output_tokens" },
        { "details null", nullptr, "unknown" },
        { "no details", json::value_t::discarded, "unknown" },
        { "details without a reason", json::object(), "unknown" },
        { "an empty reason", { { "reason", "" } }, "unknown" },
        { "a reason that is no text", { { "reason", 7 } }, "unknown" },
    };
    for (const auto& c : cases) {
        auto events = ResponseEvents().text({ "cut" }).incomplete("x");
        if (c.details.is_discarded())
            events.back()["response"].erase("incomplete_details");
        else
            events.back()["response"]["incomplete_details"] = c.details;
        fake.push(sse_answer(events));
        send_and_wait(id, c.name);
        // The cases share one chat, so its replies pile up and the last one belongs to the case
        // just sent.
        auto replies = replies_of(id);
        ASSERT_FALSE(replies.empty()) << c.name;
        EXPECT_EQ(replies.back()["body"]["text"], "cut") << c.name;
        // A missing mark is read as null, which equals none of the expected values, so a row
        // without the mark fails here.
        EXPECT_EQ(replies.back()["body"].value("incomplete", json()), c.incomplete)
            << c.name << ": " << replies.back().dump();
    }
    // A finished reply carries no mark.
    fake.push(sse_answer(ResponseEvents().text({ "whole" }).completed()));
    send_and_wait(id, "finish");
    auto replies = replies_of(id);
    ASSERT_FALSE(replies.empty());
    EXPECT_FALSE(replies.back()["body"].contains("incomplete")) << replies.back().dump();
}

// The client's own ids come back exactly as written, and the integers it pages with are taken at
// their bounds without overflowing.
TEST_F(HostileInput, RidsAndPageBoundsAreTakenExactly)
{
    // These ids change if they pass through a number type: the first is 2^64 + 1, "1.10" would
    // lose its zero, and "-0" and "1E3" could be written differently. The last is an object with a
    // space inside, so the original text has to be echoed.
    for (const std::string rid :
        { "18446744073709551617", "12345678901234567890123", "1.10", "-0", "1E3", R"({"n":[1.50, 2]})" }) {
        auto reply = api->request_text(R"({"rid":)" + rid + R"(,"op":"chats.list"})");
        // rfind with position 0 matches only at the start of the text, so this is a starts-with
        // test on the raw reply.
        EXPECT_EQ(reply.rfind(R"({"ok":true,"re":)" + rid + R"(,"result":)", 0), 0u) << reply;
        // Here the id comes after "op" with a space before it, and the operation does not exist.
        // The refusal must echo the id just as exactly, without the space that stood outside the
        // value.
        auto refused = api->request_text(R"({"op":"no.such.op", "rid": )" + rid + "}");
        EXPECT_NE(refused.find(R"(,"ok":false,"re":)" + rid + "}"), std::string::npos) << refused;
    }
    // A byte order mark before the object, which the parser passes over.
    const std::pair<std::string, std::string> led[] = {
        { "\xEF\xBB\xBF{\"rid\":7,\"op\":\"hello\"}", "7" },
        { "\xEF\xBB\xBF {\"op\":\"hello\",\"rid\":1.10}", "1.10" },
    };
    // The mark takes three bytes, so an id cut from the raw text by position has to allow for
    // them. The second text adds a space after the mark and puts the id last.
    for (const auto& [text, rid] : led) {
        auto reply = api->request_text(text);
        EXPECT_EQ(reply.rfind(R"({"ok":true,"re":)" + rid + R"(,"result":)", 0), 0u) << reply;
    }

    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    // Two turns give at least four rows, a message and a reply for each, which makes "the whole
    // chat", "nothing" and "only the last row" clearly different results below.
    for (const char* text : { "one", "two" }) {
        fake.push(sse_answer(ResponseEvents().text({ text }).completed()));
        send_and_wait(id, text);
    }
    json all = api->call("chat.page", { { "chatId", id } });
    ASSERT_TRUE(all.is_object());
    std::vector<std::int64_t> seqs;
    // The sequence numbers of an unbounded page, in page order, are the reference the cases are
    // compared with.
    for (const auto& r : all["rows"])
        seqs.push_back(r["seq"]);
    ASSERT_GE(seqs.size(), 4u) << all.dump();

    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::int64_t> none;
    // One set of page fields and the sequence numbers the page must hold, in order.
    struct Case {
        const char* name;
        json fields;
        std::vector<std::int64_t> rows;
    };
    // Stepping one below the lowest or one above the highest value would overflow a signed 64-bit
    // integer, so these bounds expose careless arithmetic. The limits are 2^64 - 1 and 2^63,
    // neither of which fits the signed type; turned negative by a conversion, they could give an
    // empty page instead of the full one.
    const Case cases[] = {
        { "around the lowest", { { "around", kMin } }, seqs },
        { "around the highest", { { "around", kMax } }, seqs },
        { "around the lowest, every row asked", { { "around", kMin }, { "limit", ~std::uint64_t { 0 } } }, seqs },
        { "around the highest, one row", { { "around", kMax }, { "limit", 1 } }, { seqs.back() } },
        { "before the lowest", { { "before", kMin } }, none },
        { "before the highest", { { "before", kMax } }, seqs },
        { "after the lowest", { { "after", kMin } }, seqs },
        { "after the highest", { { "after", kMax } }, none },
        { "limit past 64 signed bits", { { "limit", std::uint64_t { 1 } << 63 } }, seqs },
    };
    for (const auto& c : cases) {
        json fields = c.fields;
        fields["chatId"] = id;
        // Uses request and not call, so that an error reply can be printed, and a missing answer
        // is reported with the hub's diagnostics.
        json page = api->request("chat.page", fields);
        ASSERT_TRUE(page.is_object()) << c.name << ": no answer\n" << hub.diagnostics();
        ASSERT_EQ(page["ok"], true) << c.name << ": " << page.dump();
        std::vector<std::int64_t> got;
        for (const auto& r : page["result"]["rows"])
            got.push_back(r["seq"]);
        EXPECT_EQ(got, c.rows) << c.name;
    }
}

// Recorded from a real provider: every reply numbers its calls from call_0 again.
TEST_F(HostileInput, CallIdsReusedAcrossRepliesReachTheModelPaired)
{
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    // Both folders exist, so the two listings have real targets and the calls differ by path
    // although their ids are equal.
    std::filesystem::create_directories(project + "/one");
    std::filesystem::create_directories(project + "/two");
    fake.push(sse_answer(ResponseEvents("resp_1").function_call("call_0", "ls", R"({"path":"one"})").completed()));
    fake.push(sse_answer(ResponseEvents("resp_2").function_call("call_0", "ls", R"({"path":"two"})").completed()));
    fake.push(sse_answer(ResponseEvents("resp_3").text({ "Both listed." }).completed()));
    send_and_wait(id, "list both");
    ASSERT_TRUE(fake.wait_for_requests(3)) << hub.diagnostics();
    // Index 2 is the third request, sent after both calls have run. It is the first whose history
    // holds the two calls with the same id.
    const json input = fake.requests()[2].json["input"];
    std::vector<std::string> calls, outputs;
    for (const auto& item : input) {
        if (item.value("type", "") == "function_call")
            calls.push_back(item["call_id"]);
        if (item.value("type", "") == "function_call_output")
            outputs.push_back(item["call_id"]);
    }
    ASSERT_EQ(calls.size(), 2u) << input.dump();
    // The first call keeps the provider's id and the second must be given another, or the model
    // could not tell which output answers which call.
    EXPECT_EQ(calls[0], "call_0");
    EXPECT_NE(calls[1], "call_0");
    // Comparing the lists whole demands that the outputs carry the same ids as the calls, in the
    // same order.
    EXPECT_EQ(outputs, calls) << input.dump();
}

// One reply that gives two calls the same id: both run, and the model sees each call with its own
// output under ids of their own.
TEST_F(HostileInput, TwoCallsOfOneReplyWithTheSameIdReachTheModelPaired)
{
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    // The two folders hold files with different names, so each listing shows which call it came
    // from.
    write_file(std::filesystem::path(project) / "one" / "first.txt", "1");
    write_file(std::filesystem::path(project) / "two" / "second.txt", "2");
    fake.push(sse_answer(ResponseEvents("resp_1")
                             .function_call("call_0", "ls", R"({"path":"one"})")
                             .function_call("call_0", "ls", R"({"path":"two"})")
                             .completed()));
    fake.push(sse_answer(ResponseEvents("resp_2").text({ "Both listed." }).completed()));
    send_and_wait(id, "list both");
    ASSERT_TRUE(fake.wait_for_requests(2)) << hub.diagnostics();
    const json input = fake.requests()[1].json["input"];
    std::vector<std::string> calls, outputs, texts;
    for (const auto& item : input) {
        if (item.value("type", "") == "function_call")
            calls.push_back(item["call_id"]);
        if (item.value("type", "") == "function_call_output") {
            outputs.push_back(item["call_id"]);
            // The output is dumped to text so the file name can be looked for whatever shape the
            // value has.
            texts.push_back(item["output"].dump());
        }
    }
    ASSERT_EQ(calls.size(), 2u) << input.dump();
    EXPECT_EQ(calls[0], "call_0");
    EXPECT_NE(calls[1], "call_0");
    // This has to be an ASSERT: it also proves that there are two outputs, which the indexing of
    // texts below relies on.
    ASSERT_EQ(outputs, calls) << input.dump();
    // Equal ids alone would not reveal swapped outputs, so the content is checked too: the first
    // call listed "one", the second "two".
    EXPECT_NE(texts[0].find("first.txt"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("second.txt"), std::string::npos) << texts[1];
}

// `levels` arrays, each inside the one before.
json nested_arrays(std::size_t levels)
{
    json v = json::array();
    // The innermost empty array is already the first level, so counting starts at 1: for 3 levels
    // two wraps give [[[]]]. Zero yields the same single array as one.
    for (std::size_t i = 1; i < levels; ++i)
        v = json::array({ std::move(v) });
    return v;
}

// An output item that nests `depth` levels in all, sent whole with "response.output_item.done" (its
// event one level deeper) after a streamed text, and a "response.completed" without "output", so
// that the item is what the reply keeps. Up to the reader's limit less two the reply is kept and
// reads back whole; deeper, it would be stored inside the body where the hub's reader refuses it
// (the row read back as null, its text, calls and items gone), so it ends as a clear error.
TEST_F(HostileInput, AReplyKeepsOnlyItemsItCanReadBack)
{
    // The stored row adds two levels around an item, the body object and its "items" array, so an
    // item this deep reaches the limit exactly. One level more still fits inside its event, which
    // adds only one, so it can be read on arrival but not from storage.
    const std::size_t kept_depth = kJsonMaxDepth - 2;
    struct Case {
        const char* name;
        const char* type;
        // Levels of the item in total, its own object included.
        std::size_t depth;
    };
    const Case cases[] = {
        { "a message at the deepest kept", "message", kept_depth },
        { "a message one level deeper", "message", kept_depth + 1 },
        { "a call at the deepest kept", "function_call", kept_depth },
        { "a call one level deeper", "function_call", kept_depth + 1 },
    };
    for (const auto& c : cases) {
        const std::string id = open_chat();
        ASSERT_FALSE(id.empty()) << c.name;
        const bool call = std::string(c.type) == "function_call";
        json item = call
            ? json { { "type", "function_call" }, { "id", "fc0" }, { "call_id", "call_deep" }, { "name", "ls" },
                  { "arguments", R"({"path":"."})" } }
            : json { { "type", "message" }, { "id", "m0" }, { "role", "assistant" },
                  { "content",
                      json::array(
                          { { { "type", "output_text" }, { "text", "Deep" }, { "annotations", json::array() } } }) } };
        // Copied before the deep part is added, so the announcement stays shallow and only the
        // finished item tests the limit. A message is announced with empty content because its
        // text follows as a delta.
        json announced = item;
        if (!call)
            announced["content"] = json::array();
        // The item's own object is the first level, so the arrays get one less than the wanted
        // depth.
        item["extra"] = nested_arrays(c.depth - 1);
        std::vector<json> events {
            { { "type", "response.created" }, { "response", { { "id", "resp_deep" } } } },
            { { "type", "response.output_item.added" }, { "output_index", 0 }, { "item", announced } },
        };
        if (!call)
            events.push_back({ { "type", "response.output_text.delta" }, { "output_index", 0 }, { "delta", "Deep" } });
        events.push_back({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } });
        events.push_back({ { "type", "response.completed" },
            { "response", { { "id", "resp_deep" }, { "status", "completed" }, { "usage", usage_json(10, 5) } } } });
        // The cases share one provider, so its request count is noted here to find this case's
        // requests later.
        const std::size_t asked = fake.request_count();
        fake.push(sse_answer(events));
        const bool kept = c.depth <= kept_depth;
        // A call that runs makes the hub ask the model again, which needs a second answer. A
        // refused call makes no such request, and an answer queued for it would be left over for
        // the next case.
        if (kept && call)
            fake.push(sse_answer(ResponseEvents().text({ "Listed." }).completed()));
        send_and_wait(id, c.name, kept ? "idle" : "error");

        json page = api->call("chat.page", { { "chatId", id } });
        ASSERT_TRUE(page.is_object()) << c.name;
        std::vector<json> replies, tools;
        for (const auto& r : page["rows"]) {
            if (r["kind"] == "assistant")
                replies.push_back(r);
            if (r["kind"] == "tool")
                tools.push_back(r);
        }
        ASSERT_FALSE(replies.empty()) << c.name;
        // A kept call leads to a second reply in the same chat, so the one under test is the
        // first.
        const json& reply = replies.front();
        ASSERT_TRUE(reply["body"].is_object()) << c.name << ": the reply reads back as " << reply["body"].type_name();
        if (kept) {
            EXPECT_EQ(reply["status"], "done") << c.name;
            ASSERT_EQ(reply["body"]["items"].size(), 1u) << c.name;
            // Compares the whole item, nested part included, which shows that it was neither
            // trimmed nor flattened on the way through storage.
            EXPECT_EQ(reply["body"]["items"][0], item) << c.name;
        } else {
            EXPECT_EQ(reply["status"], "error") << c.name;
            EXPECT_EQ(reply["body"]["error"]["code"], "provider_stream") << c.name;
            EXPECT_NE(reply["body"]["error"]["message"].get<std::string>().find("nested deeper"), std::string::npos)
                << c.name << ": " << reply["body"]["error"].dump();
        }
        if (!call) {
            // Holds for both message cases: text already streamed stays in the row even when the
            // reply then ends as an error.
            EXPECT_EQ(reply["body"]["text"], "Deep") << c.name;
            continue;
        }
        // A kept call runs and reaches the model paired with its output; a refused one runs not at all.
        if (kept) {
            ASSERT_TRUE(fake.wait_for_requests(asked + 2)) << c.name << hub.diagnostics();
            // The request at index asked carried the user's message, so the one after it carries
            // the call's result.
            const json next = fake.requests()[asked + 1].json;
            EXPECT_TRUE(call_output(next, "call_deep").is_object()) << c.name;
            bool replayed = false;
            // The output alone is not enough: the call must also be in the replayed history under
            // the same id.
            for (const auto& i : next["input"])
                replayed
                    = replayed || (i.value("type", "") == "function_call" && i.value("call_id", "") == "call_deep");
            EXPECT_TRUE(replayed) << c.name;
            EXPECT_EQ(tools.size(), 1u) << c.name;
        } else {
            // Exactly one request means the hub did not go back to the model after the refusal,
            // and the missing tool row means the call was not started.
            EXPECT_EQ(fake.request_count(), asked + 1) << c.name;
            EXPECT_TRUE(tools.empty()) << c.name;
        }
    }
}

// Arguments the model nests as deep as the reader takes are valid JSON, but the tool row keeps them
// one level down: they are refused to the model as the call's error, and the row reads back, so
// the next request still pairs the call with its output. One level less is kept as it came.
TEST_F(HostileInput, ToolArgumentsTooDeepForTheirRowAreRefusedAsTheCallsError)
{
    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    // The arguments object is one level itself, so the arrays inside it take the remaining depth -
    // 1.
    auto arguments = [](std::size_t depth) { return json { { "path", nested_arrays(depth - 1) } }; };
    // The row's body adds one level around the arguments, so this depth ends exactly at the
    // reader's limit, and the other call's arguments go one past it.
    const json kept = arguments(kJsonMaxDepth - 1);
    // Both calls name a tool that does not exist, so neither does any work and their error texts
    // show how far each one got.
    fake.push(sse_answer(ResponseEvents()
                             .function_call("call_kept", "no_such_tool", kept.dump())
                             .function_call("call_deep", "no_such_tool", arguments(kJsonMaxDepth).dump())
                             .completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
    send_and_wait(id, "deep arguments");
    ASSERT_TRUE(fake.wait_for_requests(2)) << hub.diagnostics();

    json page = api->call("chat.page", { { "chatId", id } });
    // Keyed by call id, so the checks below do not depend on the order in which the two rows were
    // stored.
    std::map<std::string, json> tools;
    for (const auto& r : page["rows"])
        if (r["kind"] == "tool") {
            ASSERT_TRUE(r["body"].is_object()) << "a tool row reads back as " << r["body"].type_name();
            tools[r["body"]["callId"]] = r;
        }
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools["call_kept"]["body"]["args"], kept);
    // This call got as far as the tool lookup, so its depth was accepted. The other one's output
    // speaks of nesting instead, although its tool is just as unknown.
    EXPECT_EQ(tools["call_kept"]["body"]["output"], "Tool no_such_tool not found");
    EXPECT_EQ(tools["call_deep"]["status"], "error");
    // The arguments are stored as null rather than cut short, which keeps the row itself readable.
    EXPECT_TRUE(tools["call_deep"]["body"]["args"].is_null());
    EXPECT_EQ(tools["call_deep"]["body"]["output"], "The tool arguments nest deeper than 255 levels");

    // The second request must hold an output for each call, the refused one included, because the
    // model is owed an answer to every call it made.
    const json next = fake.requests()[1].json;
    for (const char* call : { "call_kept", "call_deep" })
        EXPECT_TRUE(call_output(next, call).is_object()) << call << ": " << next["input"].dump().substr(0, 2000);
}

} // namespace
} // namespace vindo::test
