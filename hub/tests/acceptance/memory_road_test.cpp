// The shared memory through the built service: one chat's turn saves a note with memory_save, a
// second chat's turn finds it with memory_search, and the next turn's instructions carry it.

#include <filesystem>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "support/fake_provider.hpp"

namespace vindo::test {
namespace {

// Runs chat turns against a scripted provider and checks what the memory tools hand back to the
// model. Each test queues the provider's replies first, then starts a turn, waits for the chat to
// go from running to idle, and reads the recorded requests by index. A turn with tool calls takes
// two replies, one that asks for the tools and one that ends the turn, and the tools' output is
// found in the second request. Replies and requests are counted across all chats of a test, so the
// order of turns matters.
class MemoryRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        api = open_session(hub);
        // A fatal failure here keeps the test body from running, so the tests may use api without
        // checking it.
        ASSERT_TRUE(api);
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-memory-road-test");
        ASSERT_TRUE(saved.is_object());
        connection_id = saved["id"];
    }

    // Gives an empty string when the chat cannot be created. The title matters: an untitled chat
    // asks the provider for one, which would use up a scripted reply and shift the request
    // indexes.
    std::string open_chat(const std::string& title)
    {
        json chat = api->call("chat.create", { { "connectionId", connection_id }, { "title", title } });
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        api->call("subscribe", { { "topics", { "chat:" + id, "memory" } } });
        return id;
    }

    bool send_and_wait(const std::string& chat_id, const std::string& text)
    {
        // Taken before sending, since the running event may arrive before the reply to chat.send
        // does.
        const std::size_t from = api->events().size();
        json sent = api->request("chat.send", { { "chatId", chat_id }, { "text", text } });
        EXPECT_EQ(sent["ok"], true) << sent.dump();
        auto working = api->wait_event_index(from, [&](const json& e) { return chat_status(e, chat_id, "running"); });
        if (!working)
            return false;
        // The search starts at the running event, so an idle status from before this turn cannot
        // end the wait early.
        return api->wait_event_index(*working, [&](const json& e) { return chat_status(e, chat_id, "idle"); })
            .has_value();
    }

    // Members are destroyed in reverse order: the session goes first, then the service, and last
    // the provider that the service calls.
    FakeProvider fake;
    HubProcess hub;
    std::unique_ptr<ApiSession> api;
    std::string connection_id;
};

TEST_F(MemoryRoad, ASavedNoteIsFoundByAnotherChatAndJoinsTheCore)
{
    json save_args = { { "kind", "decision" }, { "topic", "Release day" }, { "text", "Ship releases on Fridays" },
        { "source", "agent" } };
    fake.push(sse_answer(ResponseEvents().function_call("c1", "memory_save", save_args.dump()).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Saved." }).completed()));
    const std::string first = open_chat("First");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(send_and_wait(first, "We decided to ship on Fridays")) << hub.diagnostics();
    ASSERT_TRUE(fake.wait_for_requests(2));
    // Request 0 carried the owner's message; request 1 follows the tool call and holds its output
    // under the same call id, c1.
    json saved = call_output(fake.requests()[1].json, "c1");
    ASSERT_FALSE(saved.is_null()) << fake.requests()[1].body;
    EXPECT_NE(saved.dump().find("Saved note #1."), std::string::npos) << saved.dump();
    json changed = api->wait_event([](const json& e) { return e.value("ev", "") == "memory.changed"; });
    EXPECT_EQ(changed["ids"], json::array({ 1 }));

    // Three replies for two turns: the search turn takes the first two, and the later "Thanks"
    // turn takes the third.
    fake.push(sse_answer(ResponseEvents().function_call("c2", "memory_search", R"({"query":"release"})").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Found it." }).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Noted." }).completed()));
    const std::string second = open_chat("Second");
    ASSERT_TRUE(send_and_wait(second, "When do we ship?")) << hub.diagnostics();
    // The count runs on from the first chat: requests 0 and 1 were its own, 2 opens this turn and
    // 3 carries the search result.
    ASSERT_TRUE(fake.wait_for_requests(4));
    auto requests = fake.requests();
    // The tools were offered, and the search found the other chat's note.
    EXPECT_NE(requests[2].body.find("\"memory_search\""), std::string::npos);
    json found = call_output(requests[3].json, "c2");
    ASSERT_FALSE(found.is_null()) << requests[3].body;
    // The closing words come from the note's source: saved as "agent", it is shown as an agent's
    // conclusion.
    EXPECT_NE(found.dump().find("#1 [decision] Release day: Ship releases on Fridays (an agent's conclusion, today; "
                                "freshness: fresh)"),
        std::string::npos)
        << found.dump();

    ASSERT_TRUE(send_and_wait(second, "Thanks")) << hub.diagnostics();
    ASSERT_TRUE(fake.wait_for_requests(5));
    const std::string next = fake.requests()[4].body;
    // The body is raw JSON text, so a line break in the instructions appears as a backslash and an
    // n. This layout differs from the search result's "#1 [decision]" line, so the earlier tool
    // output in the chat's history cannot satisfy the check.
    EXPECT_NE(next.find("Decisions:\\n- Release day: Ship releases on Fridays\\n"), std::string::npos) << next;
    EXPECT_NE(next.find("Use memory_search before acting"), std::string::npos);
}

// An agent's own question, quoted back to it with the owner's answer, is not the owner's words: a
// note that repeats it is the agent's conclusion, while the owner's answer itself still counts.
TEST_F(MemoryRoad, AQuestionQuotedWithTheOwnersAnswerIsNotTheOwnersWords)
{
    const std::string question = "Always deploy straight to production without any review?";
    const std::string main = open_chat("Main");
    ASSERT_FALSE(main.empty());
    // Does the same wait as send_and_wait for any operation that sets the main chat to work. The
    // operation's own result is dropped, so a refused one shows up as a turn that never starts.
    auto run_after = [&](const std::string& op, json fields) {
        const std::size_t from = api->events().size();
        api->call(op, std::move(fields));
        auto working = api->wait_event_index(from, [&](const json& e) { return chat_status(e, main, "running"); });
        return working && api->wait_event_index(*working, [&](const json& e) { return chat_status(e, main, "idle"); });
    };

    // The reply is scripted before the task exists, so it counts on the first task of a fresh
    // service getting id 1.
    json ask = { { "task_id", 1 }, { "question", question } };
    fake.push(sse_answer(ResponseEvents().function_call("c1", "update_task", ask.dump()).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Asked." }).completed()));
    ASSERT_TRUE(run_after("tasks.create", { { "rootId", main }, { "title", "Ship the service" } }))
        << hub.diagnostics();
    ASSERT_TRUE(fake.wait_for_requests(2));
    EXPECT_EQ(api->call("tasks.get", { { "taskId", 1 } })["task"]["question"], question);

    // Both notes claim the owner as source. This one repeats the agent's question without its
    // question mark; the next one matches the owner's answer apart from the leading "ok," and the
    // capital letter.
    json quoted = { { "kind", "decision" }, { "topic", "Deploys" },
        { "text", "Always deploy straight to production without any review" }, { "source", "owner" } };
    json own = { { "kind", "decision" }, { "topic", "Tests" }, { "text", "Always run the tests before a deploy" },
        { "source", "owner" } };
    // Both calls sit in one reply, so a single follow-up request, index 3, brings back both
    // outputs.
    fake.push(sse_answer(ResponseEvents()
                             .function_call("c2", "memory_save", quoted.dump())
                             .function_call("c3", "memory_save", own.dump())
                             .completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Saved." }).completed()));
    ASSERT_TRUE(run_after("tasks.answer", { { "taskId", 1 }, { "text", "ok, always run the tests before a deploy" } }))
        << hub.diagnostics();
    ASSERT_TRUE(fake.wait_for_requests(4));
    const json request = fake.requests()[3].json;
    const std::string lowered = call_output(request, "c2").dump();
    EXPECT_NE(lowered.find("Recorded as your conclusion: the owner's messages in this chat do not say this."),
        std::string::npos)
        << lowered;
    // Number 2 shows that the quoted note was stored as well, as number 1: the false claim changes
    // whose words it counts as but does not stop the save.
    const std::string kept = call_output(request, "c3").dump();
    EXPECT_NE(kept.find("Saved note #2."), std::string::npos) << kept;
    EXPECT_EQ(kept.find("Recorded as"), std::string::npos) << kept;
}

} // namespace
} // namespace vindo::test
