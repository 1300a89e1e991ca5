// One client's wait holds no other client: while several stops, sign-ins, MCP saves or pastes
// wait (for the writer another process holds, for a program that does not read), while a chosen
// skill waits for the login environment, and while a save of the vault syncs its file slowly,
// another client's requests are answered in milliseconds. And a sign-in link that could not make
// its session, because the writer was held too long, still signs in afterwards.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "outside_connection.hpp"
#include "support/fake_provider.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"

namespace vindo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Client B's requests, one every 20 ms in turn, until `done` (at least one round); the slowest.
// Every answer must be a success.
milliseconds worst_answer_until(
    ApiSession& b, const std::vector<std::pair<std::string, json>>& ops, const std::function<bool()>& done)
{
    milliseconds worst { 0 };
    const auto limit = Clock::now() + std::chrono::seconds(120);
    for (std::size_t i = 0; (i < ops.size() || !done()) && Clock::now() < limit; ++i) {
        const auto& [op, fields] = ops[i % ops.size()];
        const auto sent = Clock::now();
        json reply = b.request(op, fields);
        EXPECT_EQ(reply["ok"], true) << op << ": " << reply.dump().substr(0, 300);
        worst = std::max(worst, std::chrono::duration_cast<milliseconds>(Clock::now() - sent));
        std::this_thread::sleep_for(milliseconds(20));
    }
    return worst;
}

// Runs `each(i)` on `n` threads at once and joins them.
void at_once(int n, const std::function<void(int)>& each)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] { each(i); });
    for (auto& t : threads)
        t.join();
}

class HeldWaits : public ::testing::Test {
protected:
    void start(std::vector<std::string> env = {}, bool capture_login_env = false)
    {
        hub = std::make_unique<HubProcess>(std::move(env), capture_login_env);
        ASSERT_TRUE(hub->started()) << hub->diagnostics();
        token = hub->sign_in();
        b = std::make_unique<ApiSession>(hub->port(), token);
        ASSERT_TRUE(b->ok());
    }
    void SetUp() override { start(); }

    // B's reads of the database for as long as `busy` runs beside them; the slowest.
    milliseconds worst_read_beside(const std::function<void()>& busy)
    {
        std::atomic<bool> done { false };
        std::thread running([&] {
            busy();
            done = true;
        });
        const auto worst = worst_answer_until(
            *b, { { "chats.list", json::object() }, { "hello", json::object() } }, [&] { return done.load(); });
        running.join();
        return worst;
    }

    // B's reads while six clients run `each` at once and `outside` holds the writer, for 4 s.
    milliseconds worst_read_beside_six_at_once(OutsideConnection& outside, const std::function<void(int)>& each)
    {
        return worst_read_beside([&] {
            std::thread release([&] {
                std::this_thread::sleep_for(std::chrono::seconds(4));
                outside.end();
            });
            at_once(6, each);
            release.join();
        });
    }

    std::unique_ptr<HubProcess> hub;
    std::string token;
    std::unique_ptr<ApiSession> b;
};

TEST_F(HeldWaits, StopsWaitingForTheWriterHoldNoOtherClient)
{
    // Six chats whose replies do not come: each works until stopped.
    FakeProvider fake;
    fake.respond([](const RecordedRequest&) -> std::optional<FakeAnswer> {
        FakeAnswer answer = sse_answer(ResponseEvents().text({ "Late." }).completed());
        answer.header_delay = std::chrono::seconds(60);
        return answer;
    });
    auto a = std::make_unique<ApiSession>(hub->port(), token);
    json saved = save_scripted_connection(*a, fake.base_url(), "sk-test");
    ASSERT_TRUE(saved.is_object());
    std::vector<std::string> chats;
    for (int i = 0; i < 6; ++i) {
        json chat
            = a->call("chat.create", { { "connectionId", saved["id"] }, { "title", "Stop " + std::to_string(i) } });
        ASSERT_TRUE(chat.is_object());
        chats.push_back(chat["id"]);
        ASSERT_EQ(a->call("chat.send", { { "chatId", chats.back() }, { "text", "Hello" } })["queued"], false);
    }
    ASSERT_TRUE(fake.wait_for_requests(6, std::chrono::seconds(30))) << hub->diagnostics();

    // Each stop holds its chat and stores the held set, which waits for the writer.
    OutsideConnection outside(hub->home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    std::vector<json> stopped(chats.size());
    const auto worst = worst_read_beside_six_at_once(outside, [&](int i) {
        ApiSession stopper(hub->port(), token);
        stopped[i] = stopper.request("chat.stop", { { "chatId", chats[i] } });
    });
    // Done wrong, the stops that wait for the store of the held set hold the pool, and B's reads
    // wait behind them for the writer's release (seconds).
    EXPECT_LT(worst.count(), 500) << "client B waited behind the stops";
    for (const auto& reply : stopped)
        EXPECT_EQ(reply["result"]["stopped"], true) << reply.dump();
    // Every stop held its chat, in the table too.
    json held = json::parse(outside.text("SELECT value FROM settings WHERE key='engine.heldChats'").value_or("[]"));
    EXPECT_EQ(held.size(), chats.size()) << held.dump();
}

TEST_F(HeldWaits, SignInsWaitingForTheWriterHoldNoOtherClient)
{
    std::vector<std::string> links;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(hub->new_login());
        links.push_back(hub->login_target());
    }
    OutsideConnection outside(hub->home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    std::vector<std::pair<int, std::string>> answers(links.size());
    const auto worst = worst_read_beside_six_at_once(outside, [&](int i) { answers[i] = hub->follow_login(links[i]); });
    EXPECT_LT(worst.count(), 500) << "client B waited behind the sign-ins";
    for (const auto& [status, signed_in] : answers) {
        EXPECT_EQ(status, 303);
        EXPECT_EQ(hub->status_of("/session", signed_in), 204);
    }
}

TEST_F(HeldWaits, McpSavesWaitingForTheWriterHoldNoOtherClient)
{
    OutsideConnection outside(hub->home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    std::vector<json> saved(6);
    const auto worst = worst_read_beside_six_at_once(outside, [&](int i) {
        ApiSession saver(hub->port(), token);
        saved[i] = saver.request(
            "mcp.save", { { "server", { { "name", "server" + std::to_string(i) }, { "command", "node" } } } });
    });
    // Done wrong, one save waits for the writer while holding the list's lock and the others wait
    // for that lock, unmarked, holding the pool; B's reads wait behind them (seconds).
    EXPECT_LT(worst.count(), 500) << "client B waited behind the saves\n" << hub->diagnostics();
    for (const auto& reply : saved)
        EXPECT_EQ(reply["ok"], true) << reply.dump();
    json overview = b->call("mcp.list");
    ASSERT_TRUE(overview.is_object()) << hub->diagnostics();
    EXPECT_EQ(overview["servers"].size(), saved.size()) << overview.dump();
}

TEST_F(HeldWaits, ACuratorRunAndPermissionAnswersWaitingForTheWriterHoldNoOtherClient)
{
    FakeProvider fake;
    auto a = std::make_unique<ApiSession>(hub->port(), token);
    json saved = save_scripted_connection(*a, fake.base_url(), "sk-test");
    ASSERT_TRUE(saved.is_object());
    ASSERT_TRUE(a->call("memory.configure", { { "curatorConnection", saved["id"] } }).is_object());
    // Two chats on an ACP agent that asks the user's permission, each waiting for the answer.
    json agent = { { "id", "asking" }, { "name", "Asking" }, { "command", "node" },
        { "args",
            { std::string(VINDO_SOURCE_DIR)
                + "/hub/tests/peers/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js" } },
        { "env", json::object() }, { "sandbox", false } };
    ASSERT_TRUE(a->call("acp.save", { { "agent", agent } }).is_object());
    std::vector<std::pair<std::string, std::string>> asking; // chat, request
    for (int i = 0; i < 2; ++i) {
        json chat = a->call("chat.create", { { "engine", "acp:asking" } });
        ASSERT_TRUE(chat.is_object());
        const std::string id = chat["id"];
        ASSERT_TRUE(a->call("subscribe", { { "topics", { "chat:" + id } } }).is_object());
        ASSERT_EQ(a->call("chat.send", { { "chatId", id }, { "text", "Tidy up" } })["queued"], false);
        json asked = a->wait_event([&](const json& e) {
            return e.value("ev", "") == "row.added" && e["chatId"] == id
                && e["row"]["body"].value("code", "") == "acp_permission";
        });
        ASSERT_TRUE(asked.is_object()) << hub->diagnostics();
        asking.emplace_back(id, asked["row"]["body"]["requestId"]);
    }

    // The run records its end, each answer settles its row, and each agent's turn goes on to store
    // its answer: all of them wait for the writer.
    const std::size_t from = a->events().size();
    OutsideConnection outside(hub->home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    json curated;
    std::vector<json> answered(asking.size());
    const auto worst = worst_read_beside([&] {
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::seconds(4));
            outside.end();
        });
        std::thread curating([&] { curated = ApiSession(hub->port(), token).request("memory.curate"); });
        at_once(static_cast<int>(asking.size()), [&](int i) {
            answered[i] = ApiSession(hub->port(), token)
                              .request("acp.permission",
                                  { { "chatId", asking[i].first }, { "requestId", asking[i].second },
                                      { "optionId", "allow" } });
        });
        curating.join();
        release.join();
    });
    // Done wrong, each waits for the writer on the lane that serves every connection, or the turns
    // on the io threads that every stream goes through (seconds).
    EXPECT_LT(worst.count(), 500) << "client B waited behind the curator or the answers\n" << hub->diagnostics();
    for (const json& reply : answered)
        EXPECT_TRUE(reply.is_object() && reply["result"] == (json { { "answered", true } })) << reply.dump();
    EXPECT_TRUE(curated.contains("ok")) << curated.dump();
    for (const auto& [id, request] : asking) {
        const auto idle = a->wait_event_index(from, [&](const json& e) {
            return e.value("ev", "") == "chat.updated" && e["chat"]["id"] == id && e["chat"]["status"] == "idle";
        });
        EXPECT_TRUE(idle) << id << " did not finish its turn\n" << hub->diagnostics();
    }
}

TEST_F(HeldWaits, ToolCallsOfTwoChatsWaitingForTheWriterHoldNoIoThread)
{
    VINDO_REQUIRE_SANDBOX_FOR_HUB(hub->home().str());
    // Each chat runs a command that takes a second, then answers.
    FakeProvider fake;
    fake.respond([](const RecordedRequest& request) -> std::optional<FakeAnswer> {
        if (request.body.find("function_call_output") != std::string::npos)
            return sse_answer(ResponseEvents().text({ "Done." }).completed());
        return sse_answer(ResponseEvents().function_call("c1", "bash", R"({"command":"sleep 1"})").completed());
    });
    auto a = std::make_unique<ApiSession>(hub->port(), token);
    json saved = save_scripted_connection(*a, fake.base_url(), "sk-test");
    ASSERT_TRUE(saved.is_object());
    TempHome folder;
    json project = a->call("projects.add", { { "path", std::filesystem::canonical(folder.path()).string() } });
    ASSERT_TRUE(project.is_object()) << a->last_reply_text();
    std::vector<std::string> chats;
    for (int i = 0; i < 2; ++i) {
        json chat = a->call("chat.create",
            { { "connectionId", saved["id"] }, { "projectId", project["id"] },
                { "title", "Tools " + std::to_string(i) } });
        ASSERT_TRUE(chat.is_object());
        chats.push_back(chat["id"]);
        ASSERT_TRUE(a->call("subscribe", { { "topics", { "chat:" + chats.back() } } }).is_object());
    }
    const std::size_t from = a->events().size();
    for (const std::string& id : chats)
        ASSERT_EQ(a->call("chat.send", { { "chatId", id }, { "text", "Go" } })["queued"], false);
    for (const std::string& id : chats)
        ASSERT_TRUE(a->wait_event_index(from, [&](const json& e) {
            return e.value("ev", "") == "row.added" && e["chatId"] == id && e["row"]["kind"] == "tool";
        })) << hub->diagnostics();

    // While the commands run, another process takes the writer for 3 s: the row of each call's
    // result waits for it.
    OutsideConnection outside(hub->home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    outside.end();
    // Done wrong, both calls wait for the writer on the io threads that every stream and timer
    // goes through, and the service ends.
    for (const std::string& id : chats) {
        const auto idle = a->wait_event_index(from, [&](const json& e) {
            return e.value("ev", "") == "chat.updated" && e["chat"]["id"] == id && e["chat"]["status"] == "idle";
        });
        EXPECT_TRUE(idle) << id << " did not finish its turn\n" << hub->diagnostics();
    }
    EXPECT_EQ(fake.request_count(), 4u);
}

TEST_F(HeldWaits, ContextCountsAndAnAgentTestBeforeTheLoginEnvironmentHoldNoOtherClient)
{
    // Both read the login HOME (a project's instructions, the agent's folder): in the first seconds
    // after a start, that is a wait for the login shell, which takes 5 s here.
    TempHome scratch;
    start({ slow_login_shell(scratch.path()) }, true);
    FakeProvider fake;
    ApiSession a(hub->port(), token);
    ASSERT_TRUE(a.ok());
    json saved = save_scripted_connection(a, fake.base_url(), "sk-test");
    ASSERT_TRUE(saved.is_object()) << a.last_reply_text();
    json chat = a.call("chat.create", { { "connectionId", saved["id"] }, { "title", "Count" } });
    ASSERT_TRUE(chat.is_object()) << a.last_reply_text();
    json agent = { { "id", "probe" }, { "name", "Probe" }, { "command", "node" },
        { "args", { std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers/acp_sdk_agent.mjs" } }, { "env", json::object() },
        { "sandbox", false } };
    ASSERT_TRUE(a.call("acp.save", { { "agent", agent } }).is_object()) << a.last_reply_text();

    std::vector<json> replies(7);
    const auto worst = worst_read_beside([&] {
        at_once(7, [&](int i) {
            ApiSession c(hub->port(), token);
            replies[i] = i < 6 ? c.request("chat.context", { { "chatId", chat["id"] } })
                               : c.request("acp.test", { { "id", "probe" } });
        });
    });
    // Done wrong, each holds a thread of the pool until the capture ends, and B's list waits.
    EXPECT_LT(worst.count(), 500) << "client B waited behind the login environment";
    for (const auto& reply : replies)
        EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump().substr(0, 300);
}

TEST_F(HeldWaits, ASignInLinkThatMadeNoSessionStaysUsable)
{
    ASSERT_TRUE(hub->new_login());
    const std::string link = hub->login_target();
    // Longer than the service waits for the writer: the session's row cannot be stored.
    OutsideConnection outside(hub->home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    const std::string refused = hub->get(link);
    outside.end();
    // The page says why, and that the link still works.
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_EQ(refused.find("set-cookie"), std::string::npos) << refused;
    EXPECT_NE(refused.find("<p>Signing in failed because Vindo Hub's storage failed. This sign-in link can still be "
                           "used: open it again in a moment.</p>"),
        std::string::npos)
        << refused;
    // The link was not spent by the session that was never stored: it signs in now, once.
    const auto [status, signed_in] = hub->follow_login(link);
    EXPECT_EQ(status, 303);
    EXPECT_EQ(hub->status_of("/session", signed_in), 204);
    EXPECT_EQ(hub->follow_login(link).first, 403);
}

TEST_F(HeldWaits, ASignInDoesNotWaitForTheStartUpIndexing)
{
    json chat = b->call("chat.create", { { "title", "Long history" } });
    ASSERT_TRUE(chat.is_object());
    const std::string id = chat["id"];
    ASSERT_EQ(hub->stop(), 0);
    {
        // Replies a crash left unindexed, as many as one batch of the index takes: its start-up pass
        // holds the writer for seconds to index them in one go.
        OutsideConnection outside(hub->home().path() / "hub.db");
        ASSERT_TRUE(outside.exec(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
            "INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) SELECT '"
            + id
            + "', i, 'user', 'done', 1, 1, json_object('images', json_array(), 'text', replace(hex(randomblob(600)), "
              "'0', ' ')) FROM n; INSERT INTO row_texts_pending(chat_id, seq) SELECT chat_id, seq FROM rows WHERE "
              "chat_id='"
            + id + "'; UPDATE chats SET last_seq=4000 WHERE id='" + id + "'; COMMIT;"))
            << outside.error();
    }
    hub->start_again();
    ASSERT_TRUE(hub->started()) << hub->diagnostics();
    OutsideConnection outside(hub->home().path() / "hub.db");
    // The pass is under way once the writer stays taken.
    int taken = 0;
    for (int i = 0; i < 600 && taken < 3; ++i) {
        taken = outside.writer_taken() ? taken + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(taken, 3) << "the start-up indexing never held the writer";
    const auto [status, token] = hub->follow_login(hub->login_target());
    const auto pending = outside.number("SELECT count(*) FROM row_texts_pending");
    EXPECT_EQ(status, 303);
    // Signed in while the pass still had rows to index: it made way rather than finish its batch.
    EXPECT_GT(pending.value_or(0), 0) << "the sign-in waited for the whole start-up indexing";
    EXPECT_EQ(hub->status_of("/session", token), 204);
}

TEST_F(HeldWaits, PastesIntoProgramsThatDoNotReadHoldNoOtherClient)
{
    // Six terminals whose programs never read their input.
    auto a = std::make_unique<ApiSession>(hub->port(), token);
    for (int i = 0; i < 6; ++i) {
        const std::string tab = "paste-" + std::to_string(i);
        ASSERT_TRUE(a->call("terminal.open", { { "tabId", tab }, { "cols", 80 }, { "rows", 24 } }).is_object());
        // "ready" in the output, not in the echo of the line typed.
        a->call("terminal.input", { { "tabId", tab }, { "data", "echo re''ady; exec sleep 600\n" } });
        ASSERT_TRUE(wait_terminal_output(*a, tab, "ready")) << terminal_output(*a, tab);
    }
    std::this_thread::sleep_for(milliseconds(300));
    // Whole lines: a line the program has not read yet is kept, so the terminal's buffer fills.
    std::string paste;
    while (paste.size() < 64 * 1024)
        paste += std::string(63, 'x') + "\n";
    std::vector<json> pasted(6);
    const auto worst = worst_read_beside([&] {
        at_once(6, [&](int i) {
            ApiSession paster(hub->port(), token);
            pasted[i]
                = paster.request("terminal.input", { { "tabId", "paste-" + std::to_string(i) }, { "data", paste } });
        });
    });
    // Done wrong, each paste holds a thread of the pool while it waits for its program, and B's
    // reads wait for the pastes' 2 s.
    EXPECT_LT(worst.count(), 500) << "client B waited behind the pastes";
    for (const auto& reply : pasted)
        EXPECT_EQ(reply["error"]["code"], "busy") << reply.dump().substr(0, 300);
}

TEST(HeldWaitsOnTheLane, AChosenSkillWaitsForTheLoginEnvironmentHoldingNoOtherClient)
{
    TempHome scratch;
    const auto project = scratch.path() / "project";
    std::filesystem::create_directories(project / ".agents/skills/tidy");
    std::ofstream(project / ".agents/skills/tidy/SKILL.md") << "---\nname: tidy\ndescription: Tidy up\n---\nTidy.\n";
    HubProcess hub({ slow_login_shell(scratch.path()) }, true);
    ASSERT_TRUE(hub.started()) << hub.diagnostics();
    const std::string token = hub.sign_in();
    ApiSession a(hub.port(), token);
    ApiSession b(hub.port(), token);
    ASSERT_TRUE(a.ok() && b.ok());
    json added = a.call("projects.add", { { "path", std::filesystem::canonical(project).string() } });
    ASSERT_TRUE(added.is_object()) << a.last_reply_text();
    json chat = a.call("chat.create", { { "projectId", added["id"] }, { "title", "Skills" } });
    ASSERT_TRUE(chat.is_object()) << a.last_reply_text();

    json sent;
    std::atomic<bool> done { false };
    std::thread sender([&] {
        sent = a.request("chat.send", { { "chatId", chat["id"] }, { "text", "Tidy" }, { "skills", { "tidy" } } });
        done = true;
    });
    const auto worst = worst_answer_until(b, { { "hello", json::object() } }, [&] { return done.load(); });
    sender.join();
    // Done wrong, the lane that serves every connection waits for the capture (seconds).
    EXPECT_LT(worst.count(), 500) << "client B waited behind the skill's lookup";
    EXPECT_TRUE(sent.contains("ok")) << sent.dump();
}

TEST(HeldWaitsOnTheLane, ReadsOfAConnectionBehindASlowVaultSaveHoldNoOtherClient)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    HubProcess hub({ std::string("LD_PRELOAD=") + VINDO_SLOW_SYNC_PRELOAD, "VINDO_TEST_SLOW_SYNC_MS=1500",
        // The library is loaded before the sanitizer's runtime, which must not refuse that.
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0" });
    ASSERT_TRUE(hub.started()) << hub.diagnostics();
    const std::string token = hub.sign_in();
    FakeProvider fake;
    ApiSession a(hub.port(), token);
    ApiSession b(hub.port(), token);
    ASSERT_TRUE(a.ok() && b.ok());
    json saved = save_scripted_connection(a, fake.base_url(), "sk-first");
    ASSERT_TRUE(saved.is_object()) << hub.diagnostics();
    const std::string id = saved["id"];
    // A chat on an ACP agent: a message with an image first asks whether the agent takes images,
    // which reads the agent's entry and its secrets from the vault.
    json agent = { { "id", "looking" }, { "name", "Looking" }, { "command", "node" },
        { "args", { std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers/acp_sdk_agent.mjs" } }, { "env", json::object() },
        { "sandbox", false } };
    ASSERT_TRUE(a.call("acp.save", { { "agent", agent } }).is_object()) << a.last_reply_text();
    json acp_chat = a.call("chat.create", { { "engine", "acp:looking" } });
    ASSERT_TRUE(acp_chat.is_object()) << a.last_reply_text();
    // A question about a note goes to the connection with its key.
    json note = a.call("memory.save", { { "kind", "knowledge" }, { "topic", "Ports" }, { "text", "Port 47100" } });
    ASSERT_TRUE(note.is_object()) << a.last_reply_text();

    struct Case {
        std::string op;
        json fields;
    };
    for (const Case& c : std::vector<Case> { { "connections.models", { { "id", id } } },
             { "connections.test", { { "id", id } } }, { "catalog.models", { { "connectionId", id } } },
             { "chat.send",
                 { { "chatId", acp_chat["id"] }, { "text", "look" },
                     { "images", { { { "dataUrl", "data:image/png;base64,AAAA" } } } } } },
             { "memory.ask", { { "id", note["note"]["id"] }, { "question", "Always?" }, { "connectionId", id } } } }) {
        SCOPED_TRACE(c.op);
        // A new key's save holds the vault across its slow syncs; the read of the key comes while
        // it does.
        std::atomic<bool> done { false };
        std::thread saving([&] {
            ApiSession saver(hub.port(), token);
            json again = { { "id", id }, { "name", "Scripted" }, { "api", "responses" }, { "baseUrl", fake.base_url() },
                { "model", "test-model" } };
            saver.request("connections.save", { { "connection", again }, { "key", "sk-second" } });
        });
        std::this_thread::sleep_for(milliseconds(300));
        std::thread reading([&] {
            ApiSession reader(hub.port(), token);
            reader.request(c.op, c.fields);
            done = true;
        });
        const auto worst = worst_answer_until(b, { { "hello", json::object() } }, [&] { return done.load(); });
        reading.join();
        saving.join();
        // Done wrong, the read waits for the vault on the lane that serves every connection.
        EXPECT_LT(worst.count(), 500) << "client B waited behind the vault's save";
    }
}

} // namespace
} // namespace vindo::test
