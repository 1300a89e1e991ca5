// ACP chats through the engine, with an agent built on the npm ACP SDK: sessions and their
// knowledge server, restarts, stops, permission requests, images and deletion.
#include <fstream>

#include "acp/images.hpp"
#include "acp/session.hpp"
#include "acp/support.hpp"
#include "api/operation_table.hpp"
#include "engine/chat_control.hpp"
#include "engine/outside_engines.hpp"
#include "engine/registry.hpp"
#include "memory/knowledge_grants.hpp"
#include "store/chats.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"

using namespace vindo;
using namespace vindo::acp;
using namespace vindo::acp::test;

namespace {

// Runs whole chats against an agent in a Node child process and judges them from two sides: the
// rows the hub stored and the log of messages the agent received. A test saves the agent and
// creates its chat with make_acp_chat, starts a turn with send, and waits with idle or eventually,
// because the turn runs on the runtime's executor and not in the test thread. The first word of
// the prompt picks how the agent behaves. The agents of one test share a log path, so counts of
// received messages cover all its chats unless the test removes the log in between.
const std::string kAgentToken = "tok-4f9a2c7e19";
// The image test expects this to reach the agent split in two: the media type from before the
// comma, and the base64 text after it unchanged.
const std::string kPng = "data:image/png;base64,iVBORw0KGgo=";

// Polls every 10 ms and returns as soon as the condition holds, so the long default limit costs
// time only when something is wrong. The last call after the loop catches a condition that came
// true during the final sleep, and gives a limit of zero one check.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Gives each test a hub whose engine can run turns, and helpers that read the stored rows and the
// agent's log afresh on every call, so they can be used inside a polled condition.
class AcpChats : public AcpFixture {
protected:
    void SetUp() override
    {
        AcpFixture::SetUp();
        // The base SetUp has to come first, since it provides the hub and the runtime used here;
        // the engine must have its executor before a test sends a message.
        attach_engine_runtime(*th_.hub().engine, runtime_->executor());
        // The knowledge server's address is built from this one: the first test expects it with
        // "/knowledge" appended among the server's arguments.
        record_base_address(th_.hub(), "http://127.0.0.1:47999");
        log_ = work_.str() + "/agent.log";
    }
    void TearDown() override
    {
        // Running turns still use the hub and the runtime, so they are stopped and waited for
        // before the base fixture takes those down. The wait ends after 30 seconds at the latest.
        stop_all_chats(*th_.hub().engine);
        eventually([&] { return !has_running_chats(*th_.hub().engine); });
        AcpFixture::TearDown();
    }

    // Saves the agent and creates a chat that uses it. The caller's environment adds switches such
    // as ACP_LOAD; the log path and the token are set afterwards and win over entries of the same
    // name. The agent id is fixed, so a second call in one test replaces the agent's settings
    // instead of adding another agent.
    std::string make_acp_chat(json env = json::object())
    {
        env["ACP_LOG"] = log_;
        env["AGENT_TOKEN"] = kAgentToken;
        json body { { "id", "sdk" }, { "name", "SDK agent" }, { "command", "node" },
            { "args", { peers_dir() + "/acp_sdk_agent.mjs" } }, { "env", env }, { "sandbox", false } };
        auto saved = save_acp_agent(th_.hub(), body);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns a string. A chat that could not be created gives an empty id.
        EXPECT_TRUE(saved) << saved.error().message;
        NewChat input;
        input.mode = "edit";
        // The part after "acp:" must be the id the agent was saved under above.
        input.engine = "acp:sdk";
        auto chat = create_chat(th_.hub(), input);
        EXPECT_TRUE(chat) << chat.error().message;
        return chat ? chat->id : "";
    }

    // Returns once the message is accepted or refused, not when the turn ends, so a test can act
    // while the agent still works. A refusal, as for images the agent does not take, comes back as
    // the error.
    Result<json> send(const std::string& chat, const std::string& text, json images = json::array())
    {
        return send_chat_message(th_.hub().engine, chat, text, images, json::array(), false);
    }
    bool idle(const std::string& chat)
    {
        return eventually([&] { return !is_chat_running(*th_.hub().engine, chat); });
    }
    // A failed assertion here leaves this helper but not the calling test, which then goes on to
    // its own checks.
    void send_and_wait(const std::string& chat, const std::string& text)
    {
        auto sent = send(chat, text);
        ASSERT_TRUE(sent) << sent.error().message;
        ASSERT_TRUE(idle(chat));
    }

    // Walks the sequence numbers from 1 to the chat's last one and skips numbers that have no row,
    // so the result is in chat order. A chat that cannot be read gives an empty list, since the
    // loop condition tests it first.
    std::vector<Row> rows(const std::string& chat)
    {
        std::vector<Row> out;
        auto c = get_chat(th_.hub(), chat);
        for (std::int64_t s = 1; c && s <= c->last_seq; ++s)
            if (auto r = get_row(th_.db(), chat, s))
                out.push_back(*r);
        return out;
    }
    std::vector<Row> rows_of(const std::string& chat, const std::string& kind)
    {
        auto all = rows(chat);
        std::erase_if(all, [&](const Row& r) { return r.kind != kind; });
        return all;
    }
    // The messages the agent received with this method, in order.
    std::vector<json> received(const std::string& method)
    {
        // A log that does not exist yet gives an empty list. A line that does not parse, such as
        // one still being written, is skipped, and a message without a method compares as null and
        // never matches.
        std::vector<json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (auto j = parse_json(line); j && (*j)["method"] == method)
                out.push_back((*j)["params"]);
        return out;
    }
    // Calls an operation through the table that maps names to handlers and blocks until its result
    // is there. A name missing from the table becomes an error result, so a test can compare it
    // like any other refusal.
    Result<json> operation(const std::string& op, json request)
    {
        auto handler = server::find_operation(op);
        if (!handler)
            return fail("unknown_op", op);
        auto h = *handler;
        return run(h(server::OperationCall { th_.shared(), nullptr, op, std::move(request) }));
    }

    std::string log_;
};

// The agent holds two secrets, its own token from the settings and the knowledge token the hub
// makes for the session. Neither may reach a stored row, whether in text or in a tool call's
// title.
TEST_F(AcpChats, AFirstTurnOpensASessionWithTheKnowledgeServerAndHidesSecrets)
{
    auto chat = make_acp_chat();
    send_and_wait(chat, "secret");

    auto created = received("session/new");
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(created[0]["mcpServers"].size(), 1u);
    // The session gets one server. Its address travels in the arguments but its token in the
    // environment, and the log is where the test learns that token.
    const json& server = created[0]["mcpServers"][0];
    EXPECT_EQ(server["name"], "vindo-knowledge");
    EXPECT_EQ(server["args"][0], "knowledge-mcp");
    EXPECT_EQ(server["args"][2], "http://127.0.0.1:47999/knowledge");
    ASSERT_EQ(server["env"][0]["name"], "VINDO_KNOWLEDGE_TOKEN");
    const std::string knowledge_token = server["env"][0]["value"];
    EXPECT_EQ(knowledge_token.size(), 64u);
    EXPECT_TRUE(memory::knowledge_token_valid(th_.hub(), knowledge_token));

    auto assistant = rows_of(chat, "assistant");
    ASSERT_EQ(assistant.size(), 2u); // the text, then the empty row after the tool call
    // The row holds back a tail that could begin a secret; the knowledge token is random, so now
    // and then the last letter is such a tail, held across the tool call and written in the row
    // after it. Either way nothing is lost and the secret stays hidden.
    const std::string before = assistant[0].body["text"];
    EXPECT_EQ(before + assistant[1].body["text"].get<std::string>(), "key=[redacted] done");
    // Searching backwards from position 0 is a prefix test. It accepts both possible splits:
    // "done" whole in the first row with an empty second row, or "don" in the first and "e" in the
    // second.
    EXPECT_EQ(before.rfind("key=[redacted] don", 0), 0u) << before;
    EXPECT_EQ(assistant[1].status, "done");
    EXPECT_EQ(assistant[1].body["stopReason"], "end_turn");
    EXPECT_EQ(assistant[1].body["acpInputSeqs"], json::array({ 1 }));
    auto tools = rows_of(chat, "tool");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].body["title"], "Read [redacted]");
    // Searches the whole serialized body of rows of every kind, so a secret in a field that has no
    // check of its own still fails the test.
    for (const auto& r : rows(chat)) {
        const std::string text = dump_json(r.body);
        EXPECT_EQ(text.find(kAgentToken), std::string::npos) << text;
        EXPECT_EQ(text.find(knowledge_token), std::string::npos) << text;
    }
    EXPECT_TRUE(rows_of(chat, "notice").empty());
    EXPECT_EQ(get_chat(th_.hub(), chat)->status, "idle");

    // The next turn goes on in the kept session.
    send_and_wait(chat, "hello");
    // Both counts stay at one after two turns: neither the process nor the session was started
    // again.
    EXPECT_EQ(received("session/new").size(), 1u);
    EXPECT_EQ(received("initialize").size(), 1u);
    EXPECT_EQ(rows_of(chat, "assistant").back().body["text"], "Hello from the agent");
}

// The agent's token cut around a tool call: what may begin it is never shown before the agent's
// next text decides it, or the turn's end releases it.
TEST_F(AcpChats, ASecretCutByAToolCallIsHeldAcrossIt)
{
    struct Case {
        const char* name;
        // Strings are pieces of agent text and objects are tool calls, played in this order.
        json steps;
        std::vector<std::string> texts; // the assistant rows' texts, in order
    };
    const json tool { { "tool", "t1" } };
    const std::vector<Case> cases {
        { "completed after the call", { "key=tok-4f", tool, "9a2c7e19 done" }, { "key=", "[redacted] done" } },
        { "cut in three and a call", { "key=tok-", "4f9a", tool, "2c7e19 done" }, { "key=", "[redacted] done" } },
        { "no text after the call", { "key=tok-4f", tool }, { "key=", "tok-4f" } },
        { "not the secret after all", { "key=tok-4f", tool, "X done" }, { "key=", "tok-4fX done" } },
    };
    auto chat = make_acp_chat();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one chat, so the rows of earlier cases are told apart by their sequence
        // numbers.
        const std::int64_t before = get_chat(th_.hub(), chat)->last_seq;
        send_and_wait(chat, "chunks " + dump_json(c.steps));
        std::vector<std::string> texts;
        for (const auto& r : rows_of(chat, "assistant"))
            if (r.seq > before)
                texts.push_back(r.body.value("text", std::string()));
        EXPECT_EQ(texts, c.texts);
    }
}

// Runs the same two turns with an agent that can load sessions and one that cannot, with its
// process closed between the turns. The first must get its old session back without a word to the
// user; the second gets a new session and the chat gets a notice.
TEST_F(AcpChats, ANewProcessLoadsTheStoredSessionOnlyWhenTheAgentCan)
{
    for (bool can_load : { true, false }) {
        SCOPED_TRACE(can_load ? "loadSession" : "no loadSession");
        // Restarts the message counts for this pass. Removing a file that is not there is no
        // error, as on the first pass.
        std::filesystem::remove(log_);
        auto chat = make_acp_chat(can_load ? json { { "ACP_LOAD", "1" } } : json::object());
        send_and_wait(chat, "hello");
        // Every process goes, as in a restart of the hub; the session record stays in the settings.
        close_acp_turn_waits(*th_.hub().acp);
        send_and_wait(chat, "hello again");
        auto notices = rows_of(chat, "notice");
        if (can_load) {
            auto loaded = received("session/load");
            ASSERT_EQ(loaded.size(), 1u);
            auto record = get_setting(th_.hub(), session_setting_key(chat));
            // Two layers are checked: that the setting could be read, and that it has a value. The
            // id in it must be the one the agent was asked to load.
            ASSERT_TRUE(record && *record);
            EXPECT_EQ(loaded[0]["sessionId"], (**record)["sessionId"]);
            // A loaded session is given the knowledge server again, just as a new one is.
            EXPECT_EQ(loaded[0]["mcpServers"][0]["name"], "vindo-knowledge");
            EXPECT_EQ(received("session/new").size(), 1u);
            EXPECT_TRUE(notices.empty());
        } else {
            EXPECT_TRUE(received("session/load").empty());
            EXPECT_EQ(received("session/new").size(), 2u);
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].body["text"], kNewSessionNotice);
        }
        EXPECT_EQ(rows_of(chat, "assistant").back().status, "done");
    }
}

TEST_F(AcpChats, AStopSendsOneCancelAndTheAnsweredPromptEndsStopped)
{
    auto chat = make_acp_chat();
    ASSERT_TRUE(send(chat, "slow"));
    // Waiting for the agent's first text makes sure the prompt has reached it, so the stop meets a
    // turn in progress and has something to cancel.
    ASSERT_TRUE(eventually([&] {
        auto a = rows_of(chat, "assistant");
        return !a.empty() && a[0].body["text"] == "working";
    }));
    // The star takes the value out of the result, so this asks whether a turn was really stopped
    // and not just whether the call succeeded.
    ASSERT_TRUE(*stop_chat(th_.hub().engine, chat));
    ASSERT_TRUE(idle(chat));
    EXPECT_EQ(received("session/cancel").size(), 1u);
    auto assistant = rows_of(chat, "assistant");
    // The row and the chat use different words for the same stop: the row ends "stopped" and the
    // chat becomes "paused". No stop reason from the agent is kept in the row.
    EXPECT_EQ(assistant.back().status, "stopped");
    EXPECT_EQ(assistant.back().body["stopReason"], nullptr);
    EXPECT_EQ(get_chat(th_.hub(), chat)->status, "paused");
    // The agent answered the cancel: its session stays for the next turn.
    send_and_wait(chat, "hello");
    EXPECT_EQ(received("session/new").size(), 1u);
}

TEST_F(AcpChats, AnAgentThatIgnoresTheCancelIsLeftAfterTwoSeconds)
{
    auto chat = make_acp_chat();
    ASSERT_TRUE(send(chat, "stubborn"));
    ASSERT_TRUE(eventually([&] { return !rows_of(chat, "assistant").empty(); }));
    // Taken before the stop, so the measured time includes the whole wait for the agent.
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(*stop_chat(th_.hub().engine, chat));
    ASSERT_TRUE(idle(chat));
    // Shows that the agent was given its time to answer the cancel. The bound sits 100 ms under
    // the two seconds; the upper limit is just the one in idle.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(1900));
    EXPECT_EQ(rows_of(chat, "assistant").back().status, "stopped");
    EXPECT_EQ(received("session/cancel").size(), 1u);
    // Its process was not kept: the next turn starts another one with a new session.
    send_and_wait(chat, "hello");
    EXPECT_EQ(received("initialize").size(), 2u);
    EXPECT_EQ(rows_of(chat, "notice").back().body["text"], kNewSessionNotice);
}

// Follows one request from its stored row to its settled outcome. Wrong answers in between must be
// refused without using the request up, or the right answer later would find nothing to answer.
TEST_F(AcpChats, APermissionRequestWaitsForTheUsersAnswer)
{
    auto chat = make_acp_chat();
    ASSERT_TRUE(send(chat, "permission"));
    std::optional<Row> notice;
    ASSERT_TRUE(eventually([&] {
        // This keeps a copy of the row as it was when found. It does not follow later changes,
        // which is why the row is read again after the turn.
        for (auto& r : rows_of(chat, "notice"))
            if (r.body.value("code", "") == "acp_permission")
                notice = r;
        return notice.has_value();
    }));
    EXPECT_EQ(notice->status, "running");
    EXPECT_EQ(notice->body["text"], "Edit config t1");
    EXPECT_EQ(notice->body["toolCall"]["kind"], "edit");
    EXPECT_EQ(
        notice->body["options"][0], (json { { "kind", "allow_once" }, { "name", "Allow" }, { "optionId", "allow" } }));
    // The row is stored a moment before its request is registered: the chat waits once both are.
    EXPECT_TRUE(
        eventually([&] { return engine::chat_waiting(th_.hub(), *get_chat(th_.hub(), chat)) == "permission"; }));
    const std::string request_id = notice->body["requestId"];

    // The agent did not offer this option, so the answer is refused and the request goes on
    // waiting.
    json answer { { "chatId", chat }, { "requestId", request_id }, { "optionId", "maybe" } };
    EXPECT_EQ(operation("acp.permission", answer).error(),
        (ApiError { "invalid", "That option does not belong to this chat's permission request" }));
    answer["optionId"] = "allow";
    // The option is now valid but the chat is wrong: knowing the request id alone is not enough to
    // answer it.
    answer["chatId"] = "another-chat";
    EXPECT_EQ(operation("acp.permission", answer).error().code, "invalid");
    answer["chatId"] = chat;
    auto answered = operation("acp.permission", answer);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(*answered, (json { { "answered", true } }));
    // The same answer a second time finds no request, so an outcome cannot be changed once given.
    EXPECT_EQ(
        operation("acp.permission", answer).error(), (ApiError { "not_found", "This permission request has ended" }));
    EXPECT_EQ(operation("acp.permission", json { { "chatId", chat } }).error(),
        (ApiError { "invalid", "Missing requestId" }));

    ASSERT_TRUE(idle(chat));
    auto settled = get_row(th_.db(), chat, notice->seq);
    EXPECT_EQ(settled->status, "done");
    EXPECT_EQ(settled->body["outcome"], (json { { "optionId", "allow" }, { "outcome", "selected" } }));
    // The agent repeats the option it was told, which proves the answer reached it and was not
    // just stored in the row.
    EXPECT_EQ(rows_of(chat, "assistant").back().body["text"], "chosen: allow");
    EXPECT_EQ(engine::chat_waiting(th_.hub(), *get_chat(th_.hub(), chat)), nullptr);
}

TEST_F(AcpChats, AStopCancelsTheWaitingPermissionRequest)
{
    auto chat = make_acp_chat();
    ASSERT_TRUE(send(chat, "permission"));
    // Waits for the chat to report the request and not for its row, because the row is stored
    // first and the stop must find the request registered.
    ASSERT_TRUE(
        eventually([&] { return engine::chat_waiting(th_.hub(), *get_chat(th_.hub(), chat)) == "permission"; }));
    ASSERT_TRUE(*stop_chat(th_.hub().engine, chat));
    ASSERT_TRUE(idle(chat));
    auto notices = rows_of(chat, "notice");
    auto permission
        = std::find_if(notices.begin(), notices.end(), [](const Row& r) { return r.body.contains("requestId"); });
    ASSERT_NE(permission, notices.end());
    EXPECT_EQ(permission->status, "done");
    // A cancelled outcome carries no option id, unlike a selected one.
    EXPECT_EQ(permission->body["outcome"], (json { { "outcome", "cancelled" } }));
    EXPECT_EQ(received("session/cancel").size(), 1u);
    EXPECT_EQ(rows_of(chat, "assistant").back().status, "stopped");
    EXPECT_EQ(engine::chat_waiting(th_.hub(), *get_chat(th_.hub(), chat)), nullptr);
}

// The agent asks 65 times in one turn. The first 64 requests wait; the next one goes over the
// limit and ends the turn with an error, which settles the 64 waiting ones as cancelled and leaves
// none registered.
TEST_F(AcpChats, TheSixtyFifthWaitingRequestIsRefused)
{
    auto chat = make_acp_chat();
    send_and_wait(chat, "many 65");
    int cancelled = 0;
    for (const auto& r : rows_of(chat, "notice"))
        if (r.body.contains("requestId") && r.status == "done" && r.body["outcome"]["outcome"] == "cancelled")
            ++cancelled;
    EXPECT_EQ(cancelled, 64);
    auto last = rows_of(chat, "assistant").back();
    EXPECT_EQ(last.status, "error");
    EXPECT_EQ(
        last.body["error"], (json { { "code", "acp_limit" }, { "message", "Too many ACP permission requests" } }));
    EXPECT_EQ(get_chat(th_.hub(), chat)->status, "error");
    // The map is shared with the threads that run turns, so it is read under its mutex. The lock
    // ends with the test body, before TearDown stops the chats.
    std::lock_guard lock(th_.hub().acp->permissions_m);
    EXPECT_TRUE(th_.hub().acp->permissions.empty());
}

TEST_F(AcpChats, ImagesGoOnlyToAnAgentThatAcceptsThem)
{
    auto refusing = make_acp_chat();
    const ApiError no_images { "invalid", "This ACP agent does not accept images" };
    // Before the agent has said anything the engine cannot tell; the check starts the agent to learn it.
    EXPECT_EQ(send(refusing, "look", json::array({ { { "dataUrl", kPng } } })).error().code, "acp_capabilities");
    EXPECT_EQ(run(probe_image_support(th_.shared(), refusing)).error(), no_images);
    // The second check gives the same answer without another start: the log still shows a single
    // "initialize" below.
    EXPECT_EQ(run(probe_image_support(th_.shared(), refusing)).error(), no_images);
    EXPECT_EQ(send(refusing, "look", json::array({ { { "dataUrl", kPng } } })).error(), no_images);
    EXPECT_EQ(received("initialize").size(), 1u);
    // A refused message leaves nothing in the chat, not even the user's own row.
    EXPECT_EQ(rows(refusing).size(), 0u);

    std::filesystem::remove(log_);
    // The agent keeps its id but has a new environment, and the check now succeeds, so the refusal
    // learned before the change does not carry over.
    auto accepting = make_acp_chat(json { { "ACP_IMAGES", "1" } });
    ASSERT_TRUE(run(probe_image_support(th_.shared(), accepting)));
    auto sent = send(accepting, "echo", json::array({ { { "dataUrl", kPng } } }));
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(idle(accepting));
    auto echoed = parse_json(rows_of(accepting, "assistant").back().body["text"].get<std::string>());
    ASSERT_TRUE(echoed);
    // The agent answers with the prompt it received as a JSON array; the image is its second
    // element.
    EXPECT_EQ((*echoed)[1], (json { { "data", "iVBORw0KGgo=" }, { "mimeType", "image/png" }, { "type", "image" } }));
    // The process the check started is the one the turn used.
    EXPECT_EQ(received("initialize").size(), 1u);
}

TEST_F(AcpChats, DeletingAChatEndsItsSession)
{
    auto chat = make_acp_chat();
    send_and_wait(chat, "hello");
    pid_t pid = 0;
    {
        // The lock is held just long enough to copy the pid. The mutex guards the sessions that
        // the delete below has to change, so it must be free by then.
        std::lock_guard lock(th_.hub().acp->sessions_m);
        ASSERT_TRUE(th_.hub().acp->sessions.contains(chat));
        pid = th_.hub().acp->sessions[chat]->connection->process->child.pid();
    }
    ASSERT_TRUE(process_exists(pid));
    const std::string token = received("session/new").at(0)["mcpServers"][0]["env"][0]["value"];
    ASSERT_TRUE(memory::knowledge_token_valid(th_.hub(), token));
    ASSERT_TRUE(operation("chat.delete", json { { "chatId", chat } }));
    // Checked without polling: the process must be gone and its token void by the time the delete
    // returns.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(memory::knowledge_token_valid(th_.hub(), token));
    std::lock_guard lock(th_.hub().acp->sessions_m);
    EXPECT_FALSE(th_.hub().acp->sessions.contains(chat));
}

} // namespace
