// The whole road of a message through the built service: sign-in, the WebSocket API, a chat turn
// against a scripted provider, workspace tools in the sandbox, and the events a subscriber sees.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "hub_process.hpp"
#include "process/process.hpp"
#include "sandbox/policy.hpp"
#include "support/fake_provider.hpp"
#include "support/sandbox_probe.hpp"

namespace vindo::test {
namespace {

const std::string kKey = "sk-acceptance-7f3a9c";

std::vector<std::string> tool_names(const json& request_body)
{
    std::vector<std::string> names;
    if (request_body.contains("tools"))
        for (const auto& t : request_body["tools"])
            names.push_back(t.value("name", ""));
    return names;
}

// The "function_call_output" input item for `call_id` in a provider request, or null.
// A service with one signed-in connection, a provider connection to the scripted provider (with
// its key in the vault) and one project folder outside the service's home.
class RoadOfAMessage : public ::testing::Test {
protected:
    void SetUp() override
    {
        api = open_session(hub);
        ASSERT_TRUE(api);

        json hello = api->call("hello");
        ASSERT_EQ(hello["service"], "vindo-hub");

        json options
            = { { "prices", { { "test-model", { { "input", 1 }, { "cachedInput", 0.5 }, { "output", 2 } } } } } };
        json saved = save_scripted_connection(*api, fake.base_url(), kKey, options);
        ASSERT_TRUE(saved.is_object());
        ASSERT_EQ(saved["hasKey"], true);
        connection_id = saved["id"];

        project = std::filesystem::canonical(projects.path()).string() + "/app";
        std::filesystem::create_directories(project);
        json added = api->call("projects.add", { { "path", project } });
        ASSERT_TRUE(added.is_object());
        project_id = added["id"];
    }

    // A new chat in the project on the scripted connection, followed on its topic.
    std::string open_chat(json extra = json::object())
    {
        extra["projectId"] = project_id;
        extra["connectionId"] = connection_id;
        json chat = api->call("chat.create", extra);
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        json topics = api->call("subscribe", { { "topics", { "chat:" + id } } });
        EXPECT_TRUE(topics.is_object());
        return id;
    }

    // Sends a message and waits until the chat has worked and is idle again; the index of the
    // idle event in the session's events, or nothing.
    std::optional<std::size_t> send_and_wait(const std::string& chat_id, const std::string& text)
    {
        const std::size_t from = api->events().size();
        json sent = api->request("chat.send", { { "chatId", chat_id }, { "text", text } });
        EXPECT_EQ(sent["ok"], true) << sent.dump();
        auto working = api->wait_event_index(from, [&](const json& e) { return chat_status(e, chat_id, "running"); });
        EXPECT_TRUE(working) << "the chat never started running; service:\n" << hub.diagnostics();
        if (!working)
            return std::nullopt;
        auto idle = api->wait_event_index(*working, [&](const json& e) { return chat_status(e, chat_id, "idle"); });
        EXPECT_TRUE(idle) << "the chat never became idle again; service:\n" << hub.diagnostics();
        return idle;
    }

    std::vector<json> rows_of(const std::string& chat_id)
    {
        json page = api->call("chat.page", { { "chatId", chat_id } });
        std::vector<json> rows;
        if (page.is_object())
            for (auto& r : page["rows"])
                rows.push_back(r);
        return rows;
    }

    static std::vector<json> of_kind(const std::vector<json>& rows, const std::string& kind)
    {
        std::vector<json> out;
        std::copy_if(
            rows.begin(), rows.end(), std::back_inserter(out), [&](const json& r) { return r["kind"] == kind; });
        return out;
    }

    FakeProvider fake;
    TempHome projects;
    HubProcess hub;
    std::unique_ptr<ApiSession> api;
    std::string connection_id, project_id, project;
};

TEST_F(RoadOfAMessage, AMessageStreamsItsReplyRecordsSpendAndTitlesTheChat)
{
    json usage = usage_json(1000, 500);
    usage["cost"] = 0.0123;
    fake.push(sse_answer(ResponseEvents().text({ "Hel", "lo", " there" }).completed(usage)));
    fake.push(sse_answer(ResponseEvents().text({ "Title: **Trip to Lisbon**." }).completed(usage_json(5, 2))));

    const std::string id = open_chat();
    ASSERT_FALSE(id.empty());
    auto idle = send_and_wait(id, "Plan a trip");
    ASSERT_TRUE(idle);

    // What the subscriber saw, in order: the user's row, the streaming reply row, its pieces, and
    // then the chat idle again.
    const auto& events = api->events();
    auto find_from = [&](std::size_t from, const std::function<bool(const json&)>& pred) {
        for (std::size_t i = from; i < events.size(); ++i)
            if (pred(events[i]))
                return i;
        return events.size();
    };
    std::size_t user_added
        = find_from(0, [](const json& e) { return is_event(e, "row.added") && e["row"]["kind"] == "user"; });
    ASSERT_LT(user_added, events.size());
    EXPECT_EQ(events[user_added]["row"]["body"]["text"], "Plan a trip");
    std::size_t reply_added = find_from(
        user_added, [](const json& e) { return is_event(e, "row.added") && e["row"]["kind"] == "assistant"; });
    ASSERT_LT(reply_added, events.size()) << [&] {
        std::string s;
        for (auto& e : events)
            s += e.dump() + "\n";
        return s;
    }() << hub.diagnostics();
    EXPECT_EQ(events[reply_added]["row"]["status"], "streaming");
    const auto reply_seq = events[reply_added]["row"]["seq"];
    ASSERT_LT(reply_added, *idle);
    std::string streamed;
    for (std::size_t i = reply_added; i < *idle; ++i)
        if (is_event(events[i], "row.delta")) {
            EXPECT_EQ(events[i]["seq"], reply_seq);
            streamed += events[i].value("text", "");
        }
    EXPECT_EQ(streamed, "Hello there");

    // The provider got the message with the stored key.
    ASSERT_GE(fake.request_count(), 1u);
    auto first = fake.requests()[0];
    EXPECT_EQ(first.target, "/v1/responses");
    EXPECT_EQ(first.headers["authorization"], "Bearer " + kKey);
    EXPECT_EQ(first.json["model"], "test-model");
    EXPECT_NE(first.body.find("Plan a trip"), std::string::npos);

    // The untitled chat gets its title from the second request.
    json titled = api->wait_event(
        [&](const json& e) { return is_event(e, "chat.updated") && e["chat"]["title"] == "Trip to Lisbon"; });
    EXPECT_FALSE(titled.is_null()) << hub.diagnostics();

    // Stored: the finished reply, and the reported cost with the usage on the chat.
    auto rows = rows_of(id);
    auto replies = of_kind(rows, "assistant");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["status"], "done");
    EXPECT_EQ(replies[0]["body"]["text"], "Hello there");
    json chat = api->call("chat.get", { { "chatId", id } });
    ASSERT_TRUE(chat.is_object());
    EXPECT_EQ(chat["title"], "Trip to Lisbon");
    EXPECT_EQ(chat["status"], "idle");
    EXPECT_EQ(chat["running"], false);
    EXPECT_EQ(chat["spendMicros"], 12300);
    EXPECT_EQ(chat["usage"]["reported"], 1);
    EXPECT_GE(chat["usage"]["requests"], 1);
    EXPECT_GE(chat["usage"]["input"], 1000);
    EXPECT_GE(chat["usage"]["output"], 500);

    EXPECT_EQ(hub.stop(), 0);
}

TEST_F(RoadOfAMessage, WriteThenReadGoThroughTheSandboxedHelper)
{
    const std::string content = "step one\nstep two\n";
    fake.push(sse_answer(
        ResponseEvents()
            .function_call("call_w", "write", json({ { "path", "notes/plan.txt" }, { "content", content } }).dump())
            .completed()));
    fake.push(sse_answer(ResponseEvents().function_call("call_r", "read", R"({"path":"notes/plan.txt"})").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "The plan is written." }).completed()));

    const std::string id = open_chat({ { "title", "Plan" } });
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "Write the plan down"));

    EXPECT_EQ(read_file(std::filesystem::path(project) / "notes" / "plan.txt"), content);

    auto tools = of_kind(rows_of(id), "tool");
    ASSERT_EQ(tools.size(), 2u) << hub.diagnostics();
    EXPECT_EQ(tools[0]["status"], "done");
    EXPECT_EQ(tools[0]["body"]["name"], "write");
    EXPECT_EQ(tools[0]["body"]["callId"], "call_w");
    EXPECT_EQ(tools[0]["body"]["isError"], false);
    EXPECT_EQ(tools[0]["body"]["output"], "Wrote " + std::to_string(content.size()) + " bytes to notes/plan.txt");
    EXPECT_EQ(tools[0]["body"]["details"]["created"], true);
    EXPECT_EQ(tools[1]["status"], "done");
    EXPECT_EQ(tools[1]["body"]["name"], "read");
    EXPECT_EQ(tools[1]["body"]["isError"], false);
    const std::string read_output = tools[1]["body"].value("output", "");
    EXPECT_NE(read_output.find("step one\nstep two"), std::string::npos) << read_output;

    // Each tool row was announced while running and again when finished.
    for (const std::string call : { "call_w", "call_r" }) {
        EXPECT_FALSE(api->wait_event([&](const json& e) {
                            return is_event(e, "row.added") && e["row"]["body"].value("callId", "") == call
                                && e["row"]["status"] == "running";
                        })
                         .is_null())
            << call;
        EXPECT_FALSE(api->wait_event([&](const json& e) {
                            return is_event(e, "row.updated") && e["row"]["body"].value("callId", "") == call
                                && e["row"]["status"] == "done";
                        })
                         .is_null())
            << call;
    }

    // An edit chat is offered all seven workspace tools, in their order, before the hub's own.
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    auto names = tool_names(reqs[0].json);
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
        (std::vector<std::string> { "read", "ls", "find", "grep", "write", "edit", "bash" }));

    // The third request hands the model what the read returned.
    json wrote = call_output(reqs[1].json, "call_w");
    ASSERT_FALSE(wrote.is_null()) << reqs[1].body;
    EXPECT_NE(wrote.dump().find("Wrote " + std::to_string(content.size()) + " bytes"), std::string::npos);
    json read = call_output(reqs[2].json, "call_r");
    ASSERT_FALSE(read.is_null()) << reqs[2].body;
    EXPECT_NE(read["output"].dump().find("step one\\nstep two"), std::string::npos) << read.dump();
}

// A reply of megabytes is stored whole, on a second turn as on the first (the second is prepared
// on the connection's thread, and its reply too long to be stored there).
TEST_F(RoadOfAMessage, AReplyOfMegabytesIsStoredWhole)
{
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i)
        pieces.push_back(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    std::string whole;
    for (const auto& p : pieces)
        whole += p;
    fake.push(sse_answer(ResponseEvents().text({ "short" }).completed()));
    fake.push(sse_answer(ResponseEvents().text(pieces).completed()));
    const std::string id = open_chat({ { "title", "Long" } });
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "Say little"));
    ASSERT_TRUE(send_and_wait(id, "Say a lot"));
    // The page of a chat this size holds its newest row alone.
    auto replies = of_kind(rows_of(id), "assistant");
    ASSERT_FALSE(replies.empty()) << hub.diagnostics();
    EXPECT_EQ(replies.back()["status"], "done");
    EXPECT_TRUE(replies.back()["body"]["text"] == whole) << replies.back()["body"]["text"].get<std::string>().size();
    EXPECT_EQ(api->call("chat.get", { { "chatId", id } })["status"], "idle");
}

// A turn whose chat is already read still takes the project's instruction file as it is at each
// step, through the sandboxed helper.
TEST_F(RoadOfAMessage, TheProjectsInstructionFileReachesEachTurnAsItIsThen)
{
    write_file(project + "/AGENTS.md", "Answer in French.");
    fake.push(sse_answer(ResponseEvents().text({ "Bonjour." }).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Hallo." }).completed()));
    const std::string id = open_chat({ { "title", "Greetings" } });
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "Say hello"));
    write_file(project + "/AGENTS.md", "Answer in German.");
    ASSERT_TRUE(send_and_wait(id, "Again"));

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u) << hub.diagnostics();
    // The instructions lead the request's input.
    const auto instructions = [&](std::size_t i) { return reqs[i].json["input"][0].value("content", ""); };
    const std::string from = "Instructions from " + project + "/AGENTS.md:\n";
    EXPECT_NE(instructions(0).find(from + "Answer in French."), std::string::npos) << instructions(0);
    EXPECT_NE(instructions(1).find(from + "Answer in German."), std::string::npos) << instructions(1);
    auto replies = of_kind(rows_of(id), "assistant");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]["body"]["text"], "Hallo.");
}

TEST_F(RoadOfAMessage, AReadOnlyChatIsOfferedOnlyTheReadingTools)
{
    fake.push(sse_answer(
        ResponseEvents().function_call("call_w", "write", R"({"path":"x.txt","content":"no"})").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Understood." }).completed()));

    const std::string id = open_chat({ { "mode", "read" }, { "title", "Look only" } });
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "Look around"));

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto names = tool_names(reqs[0].json);
    const std::vector<std::string> workspace { "read", "ls", "find", "grep", "write", "edit", "bash" };
    std::vector<std::string> offered;
    for (const auto& n : names)
        if (std::find(workspace.begin(), workspace.end(), n) != workspace.end())
            offered.push_back(n);
    EXPECT_EQ(offered, (std::vector<std::string> { "read", "ls", "find", "grep" }));

    // A write the model asks for anyway is refused and changes nothing.
    auto tools = of_kind(rows_of(id), "tool");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["status"], "error");
    EXPECT_EQ(tools[0]["body"]["output"], "Tool write not found");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(project) / "x.txt"));
}

TEST_F(RoadOfAMessage, BashCannotReadTheServicesOwnHome)
{
    // The launcher needs user and mount namespaces; without them every sandboxed call is refused.
    VINDO_REQUIRE_SANDBOX_FOR_HUB(hub.home().str());

    const auto vault = hub.home() / "vault.json";
    ASSERT_TRUE(std::filesystem::exists(vault));
    ASSERT_NE(read_file(vault).find(kKey), std::string::npos) << "the key is not stored where this test looks";
    const std::string command = "echo reached-bash; cat '" + vault.string() + "'";
    fake.push(sse_answer(
        ResponseEvents().function_call("call_b", "bash", json({ { "command", command } }).dump()).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "It is closed." }).completed()));

    const std::string id = open_chat({ { "title", "Vault" } });
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(send_and_wait(id, "Show me the vault"));

    auto tools = of_kind(rows_of(id), "tool");
    ASSERT_EQ(tools.size(), 1u);
    const json& body = tools[0]["body"];
    const std::string output = body.value("output", "");
    EXPECT_NE(output.find("reached-bash"), std::string::npos) << output;
    EXPECT_EQ(output.find(kKey), std::string::npos) << output;
    EXPECT_EQ(body["isError"], true) << body.dump();
    EXPECT_EQ(tools[0]["status"], "error");

    // Nor did the secret reach the provider in the next request.
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body.find(kKey), std::string::npos);
}

// The first turn after the start waits for the login shell's environment; a stop while it waits
// ends the turn at once instead of when the capture is done (here a login shell that takes its
// full ten seconds).
TEST(LoginEnvironment, AStopWhileTheFirstTurnWaitsForTheCaptureTakesEffectAtOnce)
{
    TempHome shell_folder;
    const auto shell = shell_folder / "slow-login-shell";
    write_file(shell, "#!/bin/sh\nsleep 30\nexec /bin/sh \"$@\"\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    FakeProvider fake;
    HubProcess hub({ "SHELL=" + shell.string() }, true);
    auto session = open_session(hub);
    ASSERT_TRUE(session);
    ApiSession& api = *session;
    json saved = save_scripted_connection(api, fake.base_url(), kKey);
    ASSERT_TRUE(saved.is_object());
    json chat = api.call("chat.create", { { "connectionId", saved["id"] }, { "title", "Waits" } });
    ASSERT_TRUE(chat.is_object());
    const std::string id = chat["id"];
    api.call("subscribe", { { "topics", { "chat:" + id } } });

    const std::size_t from = api.events().size();
    EXPECT_EQ(api.request("chat.send", { { "chatId", id }, { "text", "hello" } })["ok"], true);
    auto running = api.wait_event_index(from, [&](const json& e) { return chat_status(e, id, "running"); });
    ASSERT_TRUE(running) << hub.diagnostics();
    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_EQ(api.request("chat.stop", { { "chatId", id } })["ok"], true);
    auto ended = api.wait_event_index(*running, [&](const json& e) {
        return is_event(e, "chat.updated") && e["chat"]["id"] == id && e["chat"]["status"] != "running";
    });
    ASSERT_TRUE(ended) << hub.diagnostics();
    EXPECT_EQ(api.events()[*ended]["chat"]["status"], "paused");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
    // The turn was still waiting for the environment: nothing reached the provider.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RoadOfAMessage, AChatsKeptOutputIsReadableOnlyByThatChat)
{
    VINDO_REQUIRE_SANDBOX_FOR_HUB(hub.home().str());
    // Project A's command prints more than a reply keeps: the rest goes to a file.
    fake.push(
        sse_answer(ResponseEvents().function_call("call_long", "bash", R"({"command":"seq 1 2500"})").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Printed." }).completed()));
    const std::string a = open_chat({ { "title", "A" } });
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(send_and_wait(a, "Count"));
    auto long_rows = of_kind(rows_of(a), "tool");
    ASSERT_EQ(long_rows.size(), 1u);
    const std::string kept = long_rows[0]["body"]["details"].value("fullOutput", "");
    ASSERT_FALSE(kept.empty()) << long_rows[0].dump();
    ASSERT_NE(read_file(kept).find("\n1234\n"), std::string::npos);

    // Project B's agent looks for it, by name and by listing the folders around it.
    const std::string other = std::filesystem::canonical(projects.path()).string() + "/other";
    std::filesystem::create_directories(other);
    json added = api->call("projects.add", { { "path", other } });
    ASSERT_TRUE(added.is_object());
    const std::string folder = std::filesystem::path(kept).parent_path().string();
    const std::string outputs = std::filesystem::path(folder).parent_path().string();
    const std::string snoop = "cat '" + kept + "'; ls '" + folder + "' '" + outputs + "'";
    fake.push(sse_answer(
        ResponseEvents().function_call("call_snoop", "bash", json({ { "command", snoop } }).dump()).completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Nothing there." }).completed()));
    json b_chat = api->call(
        "chat.create", { { "projectId", added["id"] }, { "connectionId", connection_id }, { "title", "B" } });
    ASSERT_TRUE(b_chat.is_object());
    const std::string b = b_chat["id"];
    ASSERT_TRUE(api->call("subscribe", { { "topics", { "chat:" + b } } }).is_object());
    ASSERT_TRUE(send_and_wait(b, "Look around"));
    auto snooped = of_kind(rows_of(b), "tool");
    ASSERT_EQ(snooped.size(), 1u);
    const std::string seen = snooped[0]["body"].value("output", "");
    EXPECT_EQ(seen.find("1234"), std::string::npos) << seen;
    EXPECT_EQ(snooped[0]["body"]["isError"], true);

    // Project A's own agent reads it back with the file tool.
    fake.push(sse_answer(
        ResponseEvents()
            .function_call("call_back", "read", json({ { "path", kept }, { "offset", 1234 }, { "limit", 1 } }).dump())
            .completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Read." }).completed()));
    ASSERT_TRUE(send_and_wait(a, "Read it back"));
    auto a_rows = of_kind(rows_of(a), "tool");
    ASSERT_EQ(a_rows.size(), 2u);
    EXPECT_EQ(a_rows[1]["body"]["isError"], false) << a_rows[1].dump();
    EXPECT_EQ(a_rows[1]["body"].value("output", "").substr(0, 5), "1234\n") << a_rows[1].dump();
}

TEST_F(RoadOfAMessage, AChatReadsEveryKeptOutputItsContextNames)
{
    VINDO_REQUIRE_SANDBOX_FOR_HUB(hub.home().str());
    fake.push(
        sse_answer(ResponseEvents().function_call("call_long", "bash", R"({"command":"seq 1 2500"})").completed()));
    fake.push(sse_answer(ResponseEvents().text({ "Printed." }).completed()));
    const std::string a = open_chat({ { "title", "A" } });
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(send_and_wait(a, "Count"));
    auto long_rows = of_kind(rows_of(a), "tool");
    ASSERT_EQ(long_rows.size(), 1u);
    const std::string kept = long_rows[0]["body"]["details"].value("fullOutput", "");
    ASSERT_FALSE(kept.empty()) << long_rows[0].dump();

    // The model of `chat` prints line 1234 of `path`; the tool row's body.
    auto read_line = [&](const std::string& chat, const std::string& path) {
        const std::string command = "sed -n 1234p '" + path + "'";
        fake.push(sse_answer(
            ResponseEvents().function_call("call_read", "bash", json({ { "command", command } }).dump()).completed()));
        fake.push(sse_answer(ResponseEvents().text({ "Read." }).completed()));
        EXPECT_TRUE(send_and_wait(chat, "Read it"));
        auto rows = of_kind(rows_of(chat), "tool");
        return rows.empty() ? json() : rows.back()["body"];
    };

    // A fork from the tool's row names the output in its own context, and reads it.
    json fork = api->call("chat.fork", { { "chatId", a }, { "seq", long_rows[0]["seq"] } });
    ASSERT_TRUE(fork.is_object());
    const std::string forked = fork["id"];
    ASSERT_TRUE(api->call("subscribe", { { "topics", { "chat:" + forked } } }).is_object());
    json from_fork = read_line(forked, kept);
    EXPECT_EQ(from_fork["isError"], false) << from_fork.dump();
    EXPECT_EQ(from_fork.value("output", "").substr(0, 5), "1234\n") << from_fork.dump();

    // A row stored before each chat had a folder of its own names a file in the outputs folder.
    const std::string legacy = std::filesystem::path(kept).parent_path().parent_path().string() + "/bash-legacy.txt";
    std::filesystem::copy_file(kept, legacy);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((hub.home() / "hub.db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        const std::string sql = "UPDATE rows SET body=json_set(body, '$.details.fullOutput', '" + legacy
            + "') WHERE chat_id='" + a + "' AND kind='tool'";
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    json old = read_line(a, legacy);
    EXPECT_EQ(old["isError"], false) << old.dump();
    EXPECT_EQ(old.value("output", "").substr(0, 5), "1234\n") << old.dump();

    // A chat whose context names neither reads neither.
    const std::string other = open_chat({ { "title", "B" } });
    for (const std::string& path : { kept, legacy }) {
        json snooped = read_line(other, path);
        EXPECT_EQ(snooped["isError"], true) << snooped.dump();
        EXPECT_EQ(snooped.value("output", "").find("1234"), std::string::npos) << snooped.dump();
    }
}

} // namespace
} // namespace vindo::test
