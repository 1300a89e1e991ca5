/*
 * Runs whole chat turns against a scripted provider, and grep searches in a test hub's sandbox. A
 * turn test queues the provider's answers in the order the engine will ask for them, sends a
 * message, waits for the engine to go idle, and then compares the stored rows, the events told to
 * the interface and the requests the provider received. Events arrive on a thread of their own, so
 * tests poll for them even after the engine is idle. Sub-agents and their mail are set up by
 * writing to the store directly.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "engine/chat_control.hpp"
#include "engine/mailbox.hpp"
#include "engine/meter.hpp"
#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "engine/run.hpp"
#include "engine/run_hooks.hpp"
#include "engine/tools/shell_tools.hpp"
#include "engine/turn_request.hpp"
#include "engine/turn_step.hpp"
#include "mcp/config.hpp"
#include "run_fixture.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/context_cache.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/fake_provider.hpp"
#include "support/run_coro.hpp"

namespace vindo::test {
namespace {

// Joins a scripted provider to a hub whose connection points at it. fake comes first because f
// takes its address while being built; members are destroyed in reverse, so the hub side goes
// before the provider it talks to.
struct Turn : ::testing::Test {
    FakeProvider fake;
    RunFixture f { fake.base_url() };

    // The last argument is for breaking into a run: it is false here, for a message that starts a
    // turn, while tests that send during a run pass true and get the message queued.
    Result<json> send(const std::string& id, const std::string& text)
    {
        return send_chat_message(f.engine(), id, text, json::array(), json::array(), false);
    }
    std::vector<Row> of_kind(const std::string& id, const std::string& kind)
    {
        // Rows keep the order of rows_of, so back() is the latest of its kind.
        std::vector<Row> out;
        for (auto& r : f.rows_of(id))
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
    // Earlier conversation, enough to condense.
    void history(const std::string& id, int pairs)
    {
        // The rows go straight into the store without a turn, so no provider answer is used up.
        // Each pair adds a question and an answer of a little over 400 characters: "question 0"
        // and 400 letters make 410.
        for (int i = 0; i < pairs; ++i) {
            f.t.add_row(id, "user",
                json {
                    { "text", "question " + std::to_string(i) + std::string(400, 'q') }, { "images", json::array() } });
            f.t.add_row(id, "assistant",
                json { { "text", "answer " + std::to_string(i) + std::string(400, 'a') }, { "calls", json::array() },
                    { "reasoning", "" }, { "model", "test-model" } });
        }
    }
};

TEST_F(Turn, AnswerStreamsIntoARowAndAnUntitledChatGetsATitle)
{
    // An untitled chat asks twice: the first answer is the reply, the second goes to the title.
    // Queued the other way round, the reply would read "Title: ...".
    fake.push(sse_answer(ResponseEvents().text({ "Hel", "lo", " there" }).completed(usage_json(12, 3))));
    fake.push(sse_answer(ResponseEvents().text({ "Title: **Trip to Lisbon**." }).completed(usage_json(5, 2))));
    const std::string id = f.make_connected_chat();
    ASSERT_TRUE(send(id, "Plan a trip"));
    ASSERT_TRUE(f.idle_engine());
    // The label, the bold marks and the final period are stripped from the title. It is polled
    // for, as it comes from a request of its own.
    ASSERT_TRUE(eventually([&] { return get_chat(f.hub(), id)->title == "Trip to Lisbon"; }));

    auto replies = of_kind(id, "assistant");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, "done");
    EXPECT_EQ(replies[0].body["text"], "Hello there");
    EXPECT_EQ(replies[0].body["model"], "test-model");
    EXPECT_EQ(replies[0].body["usage"]["input_tokens"], 12);
    EXPECT_TRUE(replies[0].body["spend"].is_object());
    EXPECT_TRUE(replies[0].body["items"].is_array());

    auto chat = get_chat(f.hub(), id);
    EXPECT_EQ(chat->status, "idle");
    EXPECT_FALSE(chat->usage.empty());

    // The request carried the turn id of the chat and its last row.
    auto reqs = fake.requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers["x-turn-id"], id + "-1");
    EXPECT_EQ(reqs[0].json["model"], "test-model");

    // The reply came in three pieces, so at least three deltas are due.
    ASSERT_TRUE(eventually([&] { return f.events_named("row.delta").size() >= 3; }));
    auto added = f.events_named("row.added");
    ASSERT_GE(added.size(), 2u);
    // The first added row is the user's message; the reply is the second, told while it is still
    // streaming.
    EXPECT_EQ(added[1]["row"]["kind"], "assistant");
    EXPECT_EQ(added[1]["row"]["status"], "streaming");
    std::string streamed;
    for (auto& d : f.events_named("row.delta"))
        streamed += d.value("text", "");
    // The joined deltas must equal the reply exactly, which also shows that the title's text did
    // not go out as deltas.
    EXPECT_EQ(streamed, "Hello there");
    ASSERT_TRUE(eventually([&] {
        auto updates = f.events_named("chat.updated");
        return !updates.empty() && updates.back()["chat"]["status"] == "idle";
    }));
}

// A titled chat's turn stores its message with "running" and its last reply with "idle": the
// interface still hears each change on its own, in the order the changes are made.
TEST_F(Turn, ATitledChatsTurnTellsEachChangeInOrder)
{
    // A titled chat asks for no title, so a single answer is enough.
    fake.push(sse_answer(ResponseEvents().text({ "Hi" }).completed(usage_json(12, 3))));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "Hello"));
    ASSERT_TRUE(f.idle_engine());
    ASSERT_TRUE(eventually([&] {
        auto updates = f.events_named("chat.updated");
        return !updates.empty() && updates.back()["chat"]["status"] == "idle";
    }));
    std::vector<std::string> seen;
    for (const auto& e : f.events()) {
        const std::string ev = e.value("ev", "");
        // " usage" is added when the event's chat carries a non-empty usage object, so the list
        // also shows when the usage became known: after the reply is done, one event before idle.
        // Deltas are skipped.
        if (ev == "chat.updated")
            seen.push_back(ev + " " + e["chat"]["status"].get<std::string>()
                + (e["chat"]["usage"].is_object() && !e["chat"]["usage"].empty() ? " usage" : ""));
        else if (ev == "row.added" || ev == "row.updated")
            seen.push_back(
                ev + " " + e["row"]["kind"].get<std::string>() + " " + e["row"]["status"].get<std::string>());
    }
    EXPECT_EQ(seen,
        (std::vector<std::string> { "row.added user done", "chat.updated running", "row.added assistant streaming",
            "row.updated assistant done", "chat.updated running usage", "chat.updated idle usage" }));
    EXPECT_EQ(f.status_of(id), "idle");
}

// The request goes out while the reply row is being stored: what streams before the row is stored
// is told after its "row.added", with its number.
TEST_F(Turn, WhatStreamsBeforeTheReplyRowIsStoredIsToldAfterIt)
{
    fake.push(sse_answer(ResponseEvents().text({ "Hel", "lo" }).completed(usage_json(12, 3))));
    // Just before the request, the writer is taken until the answer has had time to stream in.
    std::thread holder;
    std::atomic<bool> sent_first { false };
    engine::RunHooks hooks;
    // The hook must run just once here: assigning to holder while it is still joinable would end
    // the program.
    hooks.thinking = [&](Hub& hub, const std::string&) {
        std::promise<void> held;
        auto taken = held.get_future();
        // The thread takes its own copy of the database handle and owns the promise; mutable lets
        // it call set_value. The writer is given back when the thread's scope ends, after the
        // pause.
        holder = std::thread([&, db = hub.db, held = std::move(held)]() mutable {
            auto writer = lease_writer(*db);
            held.set_value();
            // True if the request left while the writer was held, so the turn cannot have stored
            // its reply row first.
            sent_first = fake.wait_for_requests(1, std::chrono::seconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        // The turn goes on only when the writer is taken; without this wait it could store the row
        // first and the test would show nothing.
        taken.wait();
    };
    engine::set_run_hooks(*f.engine(), std::move(hooks));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "Hello"));
    ASSERT_TRUE(f.idle_engine());
    holder.join();
    EXPECT_TRUE(sent_first.load());
    // The events reach the fixture on a thread of their own: the reply's is the last to wait for.
    ASSERT_TRUE(eventually([&] { return !f.events_named("row.updated").empty(); }));

    std::vector<std::string> seen;
    // Starting at -1 makes a delta told before its "row.added" fail the comparison below.
    std::int64_t reply_seq = -1;
    for (const auto& e : f.events()) {
        const std::string ev = e.value("ev", "");
        if (ev == "row.added" && e["row"]["kind"] == "assistant") {
            reply_seq = e["row"]["seq"].get<std::int64_t>();
            seen.push_back("added");
        } else if (ev == "row.delta") {
            EXPECT_EQ(e["seq"].get<std::int64_t>(), reply_seq);
            seen.push_back(e.value("text", ""));
        } else if (ev == "row.updated") {
            seen.push_back("updated");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string> { "added", "Hel", "lo", "updated" }));
    auto replies = of_kind(id, "assistant");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].seq, reply_seq);
    EXPECT_EQ(replies[0].status, "done");
    EXPECT_EQ(replies[0].body["text"], "Hello");
}

TEST_F(Turn, InputSteeredDuringTheReplyTakesAnotherStepBeforeTheChatIsIdle)
{
    // The 100 ms delay keeps the first reply open while the message is steered in.
    fake.push(sse_answer(ResponseEvents().text({ "Fir", "st" }).completed(), std::chrono::milliseconds(100)));
    fake.push(sse_answer(ResponseEvents().text({ "Second" }).completed()));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "Hello"));
    // The provider has the request but the reply is not finished; sent now, the message is queued
    // for the run in progress.
    ASSERT_TRUE(eventually([&] { return fake.requests().size() == 1; }));
    auto steered = send_chat_message(f.engine(), id, "now", json::array(), json::array(), true);
    ASSERT_TRUE(steered && (*steered)["queued"].get<bool>());
    ASSERT_TRUE(f.idle_engine());

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].body.find("now"), std::string::npos);
    auto replies = of_kind(id, "assistant");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies.back().body["text"], "Second");
    // One run: the chat is told "idle" once, after the second reply. The events reach the fixture
    // on a thread of their own: the last is waited for.
    std::vector<std::string> statuses;
    ASSERT_TRUE(eventually([&] {
        statuses.clear();
        for (const auto& e : f.events_named("chat.updated"))
            statuses.push_back(e["chat"]["status"].get<std::string>());
        return !statuses.empty() && statuses.back() == "idle";
    }));
    // An extra "idle" between the two replies would show here, even though the last status is
    // right.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "idle"), 1) << ::testing::PrintToString(statuses);
    EXPECT_EQ(statuses.back(), "idle");
    EXPECT_EQ(f.status_of(id), "idle");
}

TEST_F(Turn, TheSixthIdenticalCallInARowIsRefused)
{
    // The call ids differ, so calls count as identical by their tool and arguments.
    for (int i = 0; i < 6; ++i)
        fake.push(sse_answer(ResponseEvents()
                                 .function_call("call_" + std::to_string(i), "read", R"({"path":"a.txt"})")
                                 .completed(usage_json(10, 2))));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "read it"));
    ASSERT_TRUE(f.idle_engine());
    auto tools = of_kind(id, "tool");
    ASSERT_EQ(tools.size(), 6u);
    // The first five are handed on and answered with a message, which is why they carry a
    // duration. The sixth is refused before it starts: it has no duration, and its details are
    // marked skipped.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tools[i].body["output"], "This chat has no project folder, so it has no file or shell tools.");
        EXPECT_TRUE(tools[i].body.contains("durationMs"));
    }
    EXPECT_EQ(tools[5].body["output"], "Not run. Stopped: the model made the same tool call 6 times in a row.");
    EXPECT_EQ(tools[5].body["details"], json({ { "skipped", true } }));
    EXPECT_FALSE(tools[5].body.contains("durationMs"));
    EXPECT_EQ(tools[5].status, "error");
    auto rows = f.rows_of(id);
    EXPECT_EQ(rows.back().kind, "notice");
    EXPECT_EQ(rows.back().body["text"], "Stopped: the model made the same tool call 6 times in a row.");
    EXPECT_EQ(f.status_of(id), "idle");
    // Six answers, six requests: the run ends with the notice instead of asking again.
    EXPECT_EQ(fake.request_count(), 6u);
}

// Arguments nested 100,000 deep would overflow the stack wherever the value is copied or printed:
// the call is answered as invalid arguments and the turn goes on.
TEST_F(Turn, DeeplyNestedArgumentsAreInvalid)
{
    // The brackets balance, so the text is valid JSON; the depth is what gets refused. The
    // arguments are stored as null and not as the nested value.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    fake.push(sse_answer(ResponseEvents().function_call("c1", "read", R"({"path":)" + deep + "}").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "ok" }).completed()));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "go"));
    ASSERT_TRUE(f.idle_engine());
    auto tools = of_kind(id, "tool");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].body["output"], "The tool arguments were not valid JSON");
    EXPECT_EQ(tools[0].body["args"], nullptr);
    EXPECT_EQ(of_kind(id, "assistant").back().body["text"], "ok");
}

TEST_F(Turn, ArgumentsThatAreNotAnObjectAndUnknownToolsAnswerTheModel)
{
    fake.push(sse_answer(ResponseEvents()
                             .function_call("c1", "read", "[1, 2]")
                             .function_call("c2", "nope", "not json")
                             .function_call("c3", "frobnicate", "{}")
                             .completed()));
    fake.push(sse_answer(ResponseEvents().text({ "ok" }).completed()));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "go"));
    ASSERT_TRUE(f.idle_engine());
    auto tools = of_kind(id, "tool");
    ASSERT_EQ(tools.size(), 3u);
    // "[1, 2]" parses, so it is kept in args, but it gets the same answer as text that is not
    // JSON.
    EXPECT_EQ(tools[0].body["output"], "The tool arguments were not valid JSON");
    EXPECT_EQ(tools[0].body["args"], json::array({ 1, 2 }));
    // nope is also an unknown tool; the bad arguments are reported first.
    EXPECT_EQ(tools[1].body["args"], nullptr);
    EXPECT_EQ(tools[1].body["output"], "The tool arguments were not valid JSON");
    EXPECT_EQ(tools[2].body["output"], "Tool frobnicate not found");
    EXPECT_EQ(of_kind(id, "assistant").back().body["text"], "ok");
    // The second request answered every call.
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    int outputs = 0;
    for (auto& item : reqs[1].json["input"])
        if (item.value("type", "") == "function_call_output")
            ++outputs;
    EXPECT_EQ(outputs, 3);
}

// A reply whose calls hold a mebibyte and more lets go of them while its body is stored and runs
// them with the arguments read back from the stored text: each call gets exactly its own.
TEST_F(Turn, ALongReplysCallsRunWithTheArgumentsTheyCameWith)
{
    std::vector<std::string> arguments;
    ResponseEvents reply;
    for (int i = 0; i < 3; ++i) {
        // 400u << 10 is 409,600 letters, so the three calls come to more than 1,228,800 bytes,
        // past the 1,048,576 of a mebibyte. A different letter in each call would reveal mixed-up
        // arguments.
        std::string text(400u << 10, static_cast<char>('a' + i));
        // Quotes, a backslash, a newline and multi-byte characters must survive being escaped and
        // read back.
        text += " \"quoted\" \\ caf\u00e9 \xf0\x9f\x99\x82 line\nend " + std::to_string(i);
        arguments.push_back(dump_json(json { { "text", text } }));
        reply.function_call("c" + std::to_string(i), "nope" + std::to_string(i), arguments.back());
    }
    fake.push(sse_answer(reply.completed()));
    fake.push(sse_answer(ResponseEvents().text({ "ok" }).completed()));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "go"));
    ASSERT_TRUE(f.idle_engine());
    auto tools = of_kind(id, "tool");
    ASSERT_EQ(tools.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tools[i].body["callId"], "c" + std::to_string(i));
        // The tool row is compared as a value; the stored calls and the next request below are
        // compared as text, byte for byte.
        EXPECT_EQ(tools[i].body["args"], json::parse(arguments[i]));
        EXPECT_EQ(tools[i].body["output"], "Tool nope" + std::to_string(i) + " not found");
    }
    const auto stored = of_kind(id, "assistant").front().body;
    ASSERT_EQ(stored["calls"].size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stored["calls"][i]["arguments"], arguments[i]);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    int calls = 0;
    for (auto& item : reqs[1].json["input"])
        if (item.value("type", "") == "function_call") {
            // Relies on the calls being sent again in their original order.
            EXPECT_EQ(item["arguments"], arguments[calls++]);
        }
    EXPECT_EQ(calls, 3);
}

// A family joins with one registration: the turn offers its tools, the meter counts the same
// request, the dispatch hands it the calls, and no instruction names a tool that is not offered.
TEST_F(Turn, ARegisteredToolOwnerIsSeenByTheTurnTheMeterAndTheDispatch)
{
    engine::ToolOwner probe;
    probe.name = "probe";
    // This order places the family after the built-in ones: probe_tool is last in the list below.
    probe.order = 50;
    probe.definitions = [](const ToolContext&) {
        return std::vector<engine::ToolDef> { { "probe_tool", "Probes.", engine::tool_schema(json::object(), {}) } };
    };
    // The lambda receives the names that are offered, so the sentence appears only along with its
    // tool.
    probe.instructions = [](const ToolContext&, const std::vector<std::string>& offered) {
        return std::find(offered.begin(), offered.end(), "probe_tool") != offered.end() ? "Use probe_tool to probe."
                                                                                        : "";
    };
    probe.handles = [](std::string_view name) { return name == "probe_tool"; };
    // The input is taken by value because a coroutine keeps its parameters but not what references
    // point to.
    probe.call = [](engine::ToolCallInput input) -> awaitable<engine::Outcome> {
        co_return engine::Outcome { "probed " + input.arguments.dump(), nullptr, false };
    };
    engine::add_tool_owner(*f.engine(), probe);

    fake.push(sse_answer(ResponseEvents().function_call("p1", "probe_tool", R"({"x":1})").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "ok" }).completed()));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "probe"));
    ASSERT_TRUE(f.idle_engine());
    auto tools = of_kind(id, "tool");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].body["output"], "probed {\"x\":1}");
    EXPECT_EQ(tools[0].status, "done");

    auto reqs = fake.requests();
    ASSERT_FALSE(reqs.empty());
    std::vector<std::string> sent;
    for (const auto& t : reqs[0].json["tools"])
        sent.push_back(t["name"]);
    // Builds the request as a turn would but sends nothing; its tool list must equal the one the
    // provider received, order included.
    auto prepared
        = engine::prepare_turn_request(f.shared_hub(), f.engine(), *get_chat(f.hub(), id), new_stop_signal(), false);
    ASSERT_TRUE(prepared);
    std::vector<std::string> metered;
    for (const auto& t : prepared->request.tools)
        metered.push_back(t.name);
    // A chat without a project: the agent team's, the task board's and the memory's tools, then
    // the probe.
    EXPECT_EQ(sent,
        (std::vector<std::string> { "spawn_agent", "send_message", "followup_task", "wait_agent", "interrupt_agent",
            "list_agents", "update_task", "list_tasks", "memory_search", "memory_save", "memory_confirm",
            "memory_comment", "memory_forget", "probe_tool" }));
    EXPECT_EQ(metered, sent);
    const std::string instructions = reqs[0].json["input"][0]["content"];
    EXPECT_NE(instructions.find("Use probe_tool to probe."), std::string::npos);
    EXPECT_NE(instructions.find("You are `/root`"), std::string::npos);
    // This chat has no project folder, so bash and write are not offered and the instructions must
    // not name them.
    for (const char* unoffered : { "`bash`", "`write`" })
        EXPECT_EQ(instructions.find(unoffered), std::string::npos) << unoffered;
}

// Steps reuse the tool list while no family's state changes, and see a change at the very next
// step: a call that changes what a family offers, and an MCP server enabled between two steps.
TEST_F(Turn, ToolListsAreReusedUntilWhatIsOfferedChanges)
{
    // Both are shared so that any copy of the lambdas works on the same values as the test.
    auto state = std::make_shared<std::atomic<int>>(0);
    auto built = std::make_shared<std::atomic<int>>(0);
    engine::ToolOwner probe;
    probe.name = "probe";
    probe.order = 50;
    // built counts how often the list is really made, which tells reuse from a rebuild with equal
    // content.
    probe.definitions = [state, built](const ToolContext&) {
        ++*built;
        const std::string name = *state == 0 ? "probe_before" : "probe_after";
        return std::vector<engine::ToolDef> { { name, "Probes.", engine::tool_schema(json::object(), {}) } };
    };
    // The list is reused while this key stays the same; it goes from "0" to "1" with state.
    probe.definitions_key
        = [state](const ToolContext&) -> std::optional<std::string> { return std::to_string(state->load()); };
    probe.handles = [](std::string_view name) { return name.starts_with("probe_"); };
    // state lives in the lambda object, not in the coroutine's own frame, so the registered owner
    // has to outlive the call.
    probe.call = [state](engine::ToolCallInput) -> awaitable<engine::Outcome> {
        *state = 1;
        co_return engine::Outcome { "changed", nullptr, false };
    };
    engine::add_tool_owner(*f.engine(), probe);
    const std::string id = f.make_connected_chat("titled");
    auto offered = [&] {
        auto prepared = engine::prepare_turn_request(
            f.shared_hub(), f.engine(), *get_chat(f.hub(), id), new_stop_signal(), false);
        EXPECT_TRUE(prepared);
        return prepared ? prepared->request.tools : engine::ToolList {};
    };
    // This one reads the JSON the provider got; offered_names reads the list prepared in the hub.
    auto names = [](const json& tools) {
        std::set<std::string> out;
        for (const auto& t : tools)
            out.insert(t["name"].get<std::string>());
        return out;
    };
    auto offered_names = [&] {
        std::set<std::string> out;
        for (const auto& t : offered())
            out.insert(t.name);
        return out;
    };

    const auto first = offered();
    const auto again = offered();
    EXPECT_TRUE(first.same_as(again));
    EXPECT_EQ(built->load(), 1);

    // The call sets state to 1, so the first request offers probe_before and the second, in the
    // same run, probe_after.
    fake.push(sse_answer(ResponseEvents().function_call("p1", "probe_before", "{}").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "ok" }).completed()));
    ASSERT_TRUE(send(id, "probe"));
    ASSERT_TRUE(f.idle_engine());
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(names(reqs[0].json["tools"]).contains("probe_before"));
    EXPECT_FALSE(names(reqs[1].json["tools"]).contains("probe_before"));
    EXPECT_TRUE(names(reqs[1].json["tools"]).contains("probe_after"));
    // What went out is the kept list's own text.
    EXPECT_EQ(reqs[1].json["tools"], json::parse(*offered().text(false)));

    EXPECT_FALSE(offered_names().contains("mcp"));
    ASSERT_TRUE(mcp::store_mcp_server(f.hub(), json { { "name", "s" }, { "command", "x" } }, std::nullopt));
    EXPECT_TRUE(offered_names().contains("mcp"));
    // The third argument names the stored server to change; nullopt above added a new one.
    // Disabled, it takes the mcp tool out of the next list.
    ASSERT_TRUE(mcp::store_mcp_server(
        f.hub(), json { { "name", "s" }, { "command", "x" }, { "enabled", false } }, std::string("s")));
    EXPECT_FALSE(offered_names().contains("mcp"));
}

TEST_F(Turn, TextBeforeAPauseOfTheProviderIsStoredWithinAboutASecond)
{
    // No completed event follows the text, so the reply cannot end by itself and the stored text
    // must come from a save made while it streams.
    fake.push(stall_after(ResponseEvents().text({ "Thinking ", "aloud" }).events()));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "go"));
    // Nothing more comes after the text, and yet the row holds it: a crash now would keep it.
    ASSERT_TRUE(eventually([&] {
        auto replies = of_kind(id, "assistant");
        return replies.size() == 1 && replies[0].body["text"] == "Thinking aloud";
    }));
    EXPECT_EQ(of_kind(id, "assistant")[0].status, "streaming");
    ASSERT_TRUE(*stop_chat(f.engine(), id));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(of_kind(id, "assistant")[0].status, "stopped");
}

TEST_F(Turn, StopDuringTheFirstOfThreeCallsRefusesTheOthers)
{
    // The first call waits up to 60 seconds, long enough for the stop to find it running.
    fake.push(sse_answer(ResponseEvents()
                             .function_call("w1", "wait_agent", R"({"timeout_ms":60000})")
                             .function_call("w2", "wait_agent", "{}")
                             .function_call("r3", "read", R"({"path":"x"})")
                             .completed()));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "wait"));
    // There is one row while three calls are pending: a call's row is made when its turn comes,
    // and the calls run one after another.
    ASSERT_TRUE(eventually([&] {
        auto tools = of_kind(id, "tool");
        return tools.size() == 1 && tools[0].status == "running";
    }));
    ASSERT_TRUE(*stop_chat(f.engine(), id));
    ASSERT_TRUE(f.idle_engine());
    auto tools = of_kind(id, "tool");
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].body["output"], "Wait interrupted by Stop.");
    EXPECT_EQ(tools[0].body["details"], json({ { "code", "stopped" } }));
    // The calls that were not reached still get rows with an id, a name and an output, so no call
    // of the reply is left without an answer.
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(tools[i].body["output"], "Not run: the owner stopped the turn.");
        EXPECT_EQ(tools[i].body["details"], json({ { "skipped", true } }));
        EXPECT_TRUE(tools[i].body.contains("callId"));
        EXPECT_TRUE(tools[i].body.contains("name"));
    }
    EXPECT_EQ(f.status_of(id), "paused");
    auto rows = f.rows_of(id);
    EXPECT_EQ(rows.back().body["code"], "paused");
}

TEST_F(Turn, ContextOverflowCondensesAndResendsOnce)
{
    // A 400 counts as an overflow by what its message says; the next test words it differently and
    // is understood too.
    const std::string overflow = R"({"error":{"message":"This model's maximum context length is 100 tokens"}})";
    // The answers in order are the refusal, the summary made by condensing, and the reply to the
    // request sent again.
    fake.push(failure(400, overflow));
    fake.push(sse_answer(ResponseEvents().text({ "Summary of the early talk." }).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Fine now" }).completed()));
    const std::string id = f.make_connected_chat("titled");
    history(id, 6);
    ASSERT_TRUE(send(id, "continue"));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(id), "idle");
    EXPECT_EQ(of_kind(id, "compaction").size(), 1u);
    auto replies = of_kind(id, "assistant");
    EXPECT_EQ(replies.back().body["text"], "Fine now");
    EXPECT_EQ(replies.back().status, "done");
    ASSERT_TRUE(eventually([&] { return f.events_named("row.removed").size() == 1; }));
    EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(Turn, ASecondOverflowInOneTurnClosesTheReplyWithTheError)
{
    const std::string overflow = R"({"error":{"message":"The input exceeds the context length"}})";
    // Condensing is tried once in a turn. The second refusal is final: the third answer closes the
    // reply with the error, and no fourth is queued.
    fake.push(failure(400, overflow));
    fake.push(sse_answer(ResponseEvents().text({ "Summary." }).completed()));
    fake.push(failure(400, overflow));
    const std::string id = f.make_connected_chat("titled");
    history(id, 6);
    ASSERT_TRUE(send(id, "continue"));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(id), "error");
    auto last = of_kind(id, "assistant").back();
    EXPECT_EQ(last.status, "error");
    EXPECT_EQ(last.body["error"]["code"], "context_overflow");
}

TEST_F(Turn, AChatWithoutAConnectionEndsBeforeTheModelIsAsked)
{
    const std::string id = f.t.make_chat("bare");
    // Either result of the start is accepted; what counts is that the run ends and no request goes
    // out.
    ASSERT_TRUE(start_chat_run(f.engine(), id) || true);
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(Grep, ShowsTheFirstHundredOfManyMatchesAndRefusesWithoutASandbox)
{
    TestHub t;
    TempHome outside; // the hub's own home is closed to agents
    const auto project = outside.path() / "project";
    std::string text;
    for (int i = 0; i < 250; ++i)
        text += "needle " + std::to_string(i) + "\n";
    write_file(project / "src" / "a.txt", text);
    write_file(project / "long.txt", "needle " + std::string(700, 'x') + "\n");
    engine::Workspace ws { project.string(), (t.home().path() / "outputs").string(), t.hub().sandbox, t.hub().child_env,
        false };

    auto r = run_coro(engine::run_grep_tool(ws, json { { "pattern", "needle [0-9]+" }, { "path", "src" } }, nullptr));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(r->is_error) << r->output;
    EXPECT_EQ(r->details["count"], 250);
    EXPECT_EQ(r->details["path"], "src");
    const std::string& out = r->output;
    EXPECT_TRUE(out.ends_with("\n[100 of 250 matches shown]"));
    // Names are relative to the searched path, hence "a.txt" and not "src/a.txt".
    EXPECT_TRUE(out.starts_with("a.txt:"));
    // A hundred match lines and the notice make 101 lines, with 100 newlines between them.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 100);

    // The matching line is 7 + 700 = 707 characters long; what is shown of it is cut at 500, with
    // anything printed before the match included.
    auto wide = run_coro(engine::run_grep_tool(ws, json { { "pattern", "x{600}" }, { "limit", 5000 } }, nullptr));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->output.size(), 500u);

    // No match is a normal outcome, told in words, and not an error.
    auto none = run_coro(engine::run_grep_tool(ws, json { { "pattern", "haystack" } }, nullptr));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->output, "No matches.");
    EXPECT_EQ(none->details["count"], 0);

    // An unclosed group is not a valid pattern; that failure comes as an Outcome with is_error,
    // while the missing sandbox below is a Result error.
    auto bad = run_coro(engine::run_grep_tool(ws, json { { "pattern", "(" } }, nullptr));
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->is_error);

    ws.sandbox.reset();
    auto refused = run_coro(engine::run_grep_tool(ws, json { { "pattern", "x" } }, nullptr));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ApiError { "sandbox_unavailable", "grep requires an agent sandbox" }));
}

TEST_F(Turn, TheStepAtTheLimitRefusesItsCalls)
{
    // The limit is 400; a lower one runs the same path in a fraction of the time.
    f.engine()->step_limit = 40;
    // The path differs in each call, or the guard against six identical calls would end the turn
    // first.
    for (int i = 0; i < 40; ++i)
        fake.push(
            sse_answer(ResponseEvents()
                           .function_call("c" + std::to_string(i), "read", "{\"path\":\"" + std::to_string(i) + "\"}")
                           .completed(usage_json(10, 2))));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "loop"));
    ASSERT_TRUE(f.idle_engine());
    auto tools = of_kind(id, "tool");
    ASSERT_EQ(tools.size(), 40u);
    // Index 38 is step 39, the last whose call is carried out; step 40 reaches the limit and its
    // call is refused.
    EXPECT_EQ(tools[38].body["output"], "This chat has no project folder, so it has no file or shell tools.");
    EXPECT_EQ(tools[39].body["output"], "Not run. Stopped after 40 steps in one turn.");
    EXPECT_EQ(f.rows_of(id).back().body["text"], "Stopped after 40 steps in one turn.");
    EXPECT_EQ(Engine {}.step_limit, 400u);
}

TEST_F(Turn, AnOwnerMessageEndsAWaitAndTheWaitHasItsBounds)
{
    // 5000 ms is under the minimum and is raised to 10 s, as the output tells.
    fake.push(sse_answer(ResponseEvents().function_call("w1", "wait_agent", R"({"timeout_ms":5000})").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "done" }).completed()));
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(send(id, "wait for it"));
    ASSERT_TRUE(eventually([&] {
        auto tools = of_kind(id, "tool");
        return tools.size() == 1 && tools[0].status == "running";
    }));
    // Sent while the wait runs, the message ends it early and is listed under the sender "owner".
    // Unlike a Stop, this leaves the call done and the turn goes on to its next answer.
    auto queued = send_chat_message(f.engine(), id, "stop waiting", json::array(), json::array(), true);
    ASSERT_TRUE(queued);
    EXPECT_TRUE((*queued)["queued"].get<bool>());
    ASSERT_TRUE(f.idle_engine());
    auto tools = of_kind(id, "tool");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].body["output"], "Wait interrupted by new input. (The wait was raised to the 10 s minimum.)");
    EXPECT_EQ(tools[0].body["details"], json({ { "senders", json::array({ "owner" }) } }));
    EXPECT_EQ(tools[0].status, "done");

    ToolContext context { f.shared_hub(), f.engine(), *get_chat(f.hub(), id), new_stop_signal(), std::nullopt };
    // This is one over the maximum. Too short a wait is raised, but too long a one is refused.
    auto too_long = run_coro(run_wait_agent(context, json { { "timeout_ms", 3600001 } }));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), (ApiError { "subagent_arguments", "timeout_ms must be at most 3600000" }));
}

TEST(Grep, AStopEndsTheSearchAndItsProcess)
{
    TestHub t;
    TempHome outside;
    const auto project = outside.path() / "project";
    std::filesystem::create_directories(project);
    // A pipe nobody writes to: grep waits on it until it is killed.
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
    engine::Workspace ws { project.string(), (t.home().path() / "outputs").string(), t.hub().sandbox, t.hub().child_env,
        false };
    auto stop = new_stop_signal();
    // The thread holds its own share of the signal. The 300 ms give grep time to start and block
    // on the pipe.
    std::thread raiser([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        raise_stop(*stop);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_coro(engine::run_grep_tool(ws, json { { "pattern", "x" }, { "path", "pipe" } }, stop));
    // Joined before the assertions: a failed ASSERT returns, and destroying a thread that is still
    // joinable ends the program.
    raiser.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError { "stopped", "Stopped" }));
    // Against a search that would never end; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// Creates a chat under root directly in the store; the parent and the task name make it a
// sub-agent. It gets no connection, so a test that runs it has to set one.
std::string sub_agent_of(Hub& hub, const std::string& root, const std::string& task)
{
    NewChat in;
    in.mode = "edit";
    in.title = task;
    in.parent_id = root;
    in.task_name = task;
    auto chat = create_chat(hub, in);
    EXPECT_TRUE(chat) << (chat ? "" : chat.error().message);
    return chat->id;
}

// Puts a message in the store as if an agent had sent it. The names and status in the body are
// fixed, from /root/helper to /root, whatever the arguments; the columns hold the real ids.
// delivered_at is not set, so the message is still to be taken.
void mail(Hub& hub, const std::string& root, const std::string& from, const std::string& to, const std::string& type,
    const std::string& text)
{
    auto ok = with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement s,
            conn.prepare("INSERT INTO mail(root_id, sender, recipient, type, body, created_at) VALUES (?1, ?2, ?3, ?4, "
                         "?5, 1)"));
        s.bind(1, root).bind(2, from).bind(3, to).bind(4, type).bind(5,
            dump_json(json { { "recipientName", "/root" }, { "senderName", "/root/helper" }, { "status", "completed" },
                { "text", text } }));
        return s.run();
    });
    engine::note_mail_added(hub); // as every sender of mail does
    // A failed ASSERT leaves this function only; the calling test goes on.
    ASSERT_TRUE(ok) << ok.error().message;
}

TEST_F(Turn, ARootChatWaitsForItsWorkingAgentsThenTakesTheirAnswers)
{
    // The first answer ends the root's reply while the helper is still at work; the second is used
    // once the helper's answer has been taken.
    fake.push(sse_answer(ResponseEvents().text({ "Started the helper." }).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "The helper is done." }).completed()));
    const std::string root = f.make_connected_chat("titled");
    const std::string helper = sub_agent_of(f.hub(), root, "helper");
    mail(f.hub(), root, root, helper, "NEW_TASK", "do it"); // the helper has work: it counts as working
    ASSERT_TRUE(send(root, "delegate"));
    // The reply is over but the run is not: it waits for the helper and still counts as running.
    ASSERT_TRUE(eventually([&] { return f.status_of(root) == "waiting"; }));
    ASSERT_TRUE(is_chat_running(*f.engine(), root));

    // The helper finishes: its task is taken and its answer waits for the root.
    ASSERT_TRUE(with_writer(*f.hub().db, [](DbConn& conn) -> Result<void> {
        // No run of the helper takes place; marking its task as delivered makes it count as no
        // longer working.
        TRY_ASSIGN(Statement s, conn.prepare("UPDATE mail SET delivered_at=2 WHERE type='NEW_TASK'"));
        return s.run();
    }));
    mail(f.hub(), root, helper, root, "FINAL_ANSWER", "all done");
    // Comes after the mail is stored, so the woken run finds it.
    wake_chat_waiter(*f.engine(), root);
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(root), "idle");
    EXPECT_EQ(of_kind(root, "mail").size(), 1u);
    EXPECT_EQ(of_kind(root, "assistant").back().body["text"], "The helper is done.");
    std::vector<std::string> statuses;
    ASSERT_TRUE(eventually([&] {
        statuses.clear();
        for (auto& e : f.events_named("chat.updated"))
            if (e["chat"]["id"] == root)
                statuses.push_back(e["chat"]["status"]);
        return !statuses.empty() && statuses.back() == "idle";
    }));
    // Searching on from "waiting" shows the order: the run went back to "running" before it ended.
    auto waiting = std::find(statuses.begin(), statuses.end(), "waiting");
    ASSERT_NE(waiting, statuses.end());
    EXPECT_NE(std::find(waiting, statuses.end(), "running"), statuses.end());
}

TEST_F(Turn, AMessageToASubAgentLeavesANoteForItsRoot)
{
    // The helper's reply takes the first answer, and the root, woken by it, the second.
    fake.push(sse_answer(ResponseEvents().text({ "ok" }).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "noted" }).completed()));
    const std::string root = f.make_connected_chat("titled");
    const std::string helper = sub_agent_of(f.hub(), root, "helper");
    ASSERT_TRUE(update_chat(f.hub(), helper, json { { "connectionId", f.connection_id } }));
    ASSERT_TRUE(send(helper, "use tabs"));
    ASSERT_TRUE(f.idle_engine());
    auto note = with_reader(*f.hub().db, [&](DbConn& conn) -> Result<std::string> {
        TRY_ASSIGN(Statement s, conn.prepare("SELECT body FROM mail WHERE recipient=?1 AND type='OWNER_NOTE'"));
        s.bind(1, root);
        TRY(s.step_row());
        return s.text(0);
    });
    ASSERT_TRUE(note) << note.error().message;
    EXPECT_EQ((*parse_json(*note))["text"], "The owner told /root/helper directly:\nuse tabs");
    // The note waits for the root; the helper's final report is what wakes it, and both arrive
    // together at its safe point.
    ASSERT_TRUE(f.idle_engine());
    EXPECT_EQ(f.status_of(root), "idle");
    auto mail = of_kind(root, "mail");
    // Both messages land in one mail row, the note first; the second event's text is the helper's
    // own reply.
    ASSERT_EQ(mail.size(), 1u);
    ASSERT_EQ(mail[0].body["events"].size(), 2u);
    EXPECT_EQ(mail[0].body["events"][0]["type"], "OWNER_NOTE");
    EXPECT_EQ(mail[0].body["events"][1]["type"], "FINAL_ANSWER");
    EXPECT_EQ(mail[0].body["events"][1]["text"], "ok");
}

// Without reported usage the turn's estimate moves on from what the chat's last one kept of its
// settled rows: the turn condenses exactly when a fresh count of every row passes the threshold.
TEST_F(Turn, TheKeptEstimateCondensesWhenAFreshCountPassesTheThreshold)
{
    auto window = save_connection(f.hub(),
        json { { "name", "Window" }, { "model", "test-model" }, { "baseUrl", fake.base_url() },
            { "options", json { { "contextWindow", 40000 } } } });
    ASSERT_TRUE(window) << window.error().message;
    const std::string id = f.make_connected_chat("titled");
    ASSERT_TRUE(update_chat(f.hub(), id, json { { "connectionId", window->id } }));
    history(id, 12);
    auto meter = [&] {
        auto m = engine::context_meter(f.engine(), id);
        EXPECT_TRUE(m) << m.error().message;
        return m ? *m : json::object();
    };
    // Two turns below the threshold, with replies that report no usage, leave settled rows behind.
    for (const char* text : { "one", "two" }) {
        // Null usage leaves the engine no count from the provider, so it has to estimate.
        fake.push(sse_answer(ResponseEvents().text({ "fine" }).completed(nullptr)));
        ASSERT_TRUE(send(id, text));
        ASSERT_TRUE(f.idle_engine());
    }
    EXPECT_TRUE(of_kind(id, "compaction").empty());
    json before = meter();
    ASSERT_EQ(before["method"], "estimate");
    const std::int64_t room = before["threshold"].get<std::int64_t>() - before["used"].get<std::int64_t>();
    // The next message is sized from room - 60, which must come out well above zero for the step
    // to mean anything.
    ASSERT_GT(room, 100);

    // A message just short of the room, then one that passes it.
    fake.push(sse_answer(ResponseEvents().text({ "still fine" }).completed(nullptr)));
    // One token is taken as four characters: with a room of 1000 the message has 940 * 4 = 3760
    // characters and leaves about 60 tokens, part of which the short reply uses.
    ASSERT_TRUE(send(id, std::string(static_cast<std::size_t>(room - 60) * 4, 'm')));
    ASSERT_TRUE(f.idle_engine());
    EXPECT_TRUE(of_kind(id, "compaction").empty()) << dump_json(meter());
    fake.push(sse_answer(ResponseEvents().text({ "Summary so far." }).completed(nullptr)));
    fake.push(sse_answer(ResponseEvents().text({ "condensed" }).completed(nullptr)));
    // 400 characters are about 100 tokens, more than the 60 or so left, so this turn condenses
    // first: the summary answer is used before the reply.
    ASSERT_TRUE(send(id, std::string(400, 'p')));
    ASSERT_TRUE(f.idle_engine());
    auto compactions = of_kind(id, "compaction");
    ASSERT_EQ(compactions.size(), 1u);
    EXPECT_EQ(compactions[0].body["reason"], "threshold");
    EXPECT_EQ(of_kind(id, "assistant").back().body["text"], "condensed");
}

// A turn that ends with its reply lets go of the chat's context before it says so: the next turn,
// which may start as soon as the chat is idle, then extends the kept list in place instead of
// copying every row of it.
TEST_F(Turn, AnEndingTurnLetsGoOfTheContextBeforeItEnds)
{
    fake.push(sse_answer(ResponseEvents().text({ "ok" }).completed(usage_json(12, 3))));
    const std::string root = f.make_connected_chat("titled");
    // A sub-agent's run tells its end through the hooks, from inside the turn's last commit.
    const std::string helper = sub_agent_of(f.hub(), root, "helper");
    ASSERT_TRUE(update_chat(f.hub(), helper, json { { "connectionId", f.connection_id } }));
    f.t.add_row(helper, "user", json { { "text", "earlier" } });
    // Watches the list without holding it, so the count taken in the hook is of other holders
    // alone.
    std::weak_ptr<const std::vector<Row>> read;
    {
        // kept holds the list as well; the block ends that hold before the turn starts.
        auto kept = read_kept_context(*f.hub().db, helper);
        ASSERT_TRUE(kept) << kept.error().message;
        read = kept->rows;
    }
    // Stays at -1 if the hook is not called for the helper, which fails the check below.
    std::atomic<long> holders_at_end { -1 };
    engine::RunHooks hooks;
    hooks.run_finished = [&](const std::shared_ptr<Engine>&, const std::string& chat_id, const std::string&,
                             const std::optional<std::string>&) -> Result<void> {
        if (chat_id == helper)
            holders_at_end = read.use_count();
        return {};
    };
    engine::set_run_hooks(*f.engine(), std::move(hooks));
    ASSERT_TRUE(send(helper, "go on"));
    ASSERT_TRUE(f.idle_engine());
    // Two would mean that the turn still held the list, zero that the list had been dropped or
    // replaced.
    EXPECT_EQ(holders_at_end.load(), 1) << "only the kept context holds the list the turn read";
    EXPECT_EQ(of_kind(helper, "assistant").back().body["text"], "ok");
}

} // namespace
} // namespace vindo::test
