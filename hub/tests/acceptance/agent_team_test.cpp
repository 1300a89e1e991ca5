// An agent team through the built service: a root turn spawns two agents that work at the same
// time, each answers, the root reads both final reports in its next turn, and the owner sees
// their tasks on the board and closes them.

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "support/agent_scripts.hpp"
#include "support/fake_provider.hpp"

namespace vindo::test {
namespace {

FakeAnswer says(const std::string& text, std::chrono::milliseconds gap = std::chrono::milliseconds(0))
{
    return sse_answer(ResponseEvents().text({ text.substr(0, 2), text.substr(2) }).completed(), gap);
}

TEST(AgentTeam, TwoAgentsWorkAtOnceAndTheRootReadsBothReports)
{
    FakeProvider fake;
    auto scripts = std::make_shared<AgentScripts>();
    fake.respond([scripts](const RecordedRequest& r) { return scripts->next(r); });
    scripts->add("/root",
        sse_answer(
            ResponseEvents()
                .function_call(
                    "c1", "spawn_agent", json { { "task_name", "alpha" }, { "message", "Look at A" } }.dump())
                .function_call("c2", "spawn_agent", json { { "task_name", "beta" }, { "message", "Look at B" } }.dump())
                .completed()));
    scripts->add("/root", says("Both are on it."));
    for (int i = 0; i < 3; ++i)
        scripts->add("/root", says("Alpha found A and beta found B."));
    for (const std::string name : { "alpha", "beta" }) {
        scripts->add(
            "/root/" + name, sse_answer(ResponseEvents().function_call("l-" + name, "list_agents", "{}").completed()));
        // Slow enough that the other agent lists the team while this one still works.
        scripts->add(
            "/root/" + name, says(name == "alpha" ? "A is fine" : "B is fine", std::chrono::milliseconds(400)));
    }

    HubProcess hub;
    ASSERT_TRUE(hub.started());
    ApiSession api(hub.port(), hub.sign_in());
    ASSERT_TRUE(api.ok()) << api.handshake();
    json saved = save_scripted_connection(api, fake.base_url(), "sk-team-test");
    ASSERT_TRUE(saved.is_object());
    json chat = api.call("chat.create", { { "connectionId", saved["id"] }, { "title", "Team work" } });
    ASSERT_TRUE(chat.is_object());
    const std::string root = chat["id"];
    ASSERT_TRUE(api.call("subscribe", { { "topics", { "chat:" + root, "tasks:" + root } } }).is_object());

    json sent = api.request("chat.send", { { "chatId", root }, { "text", "Check A and B in parallel" } });
    ASSERT_EQ(sent["ok"], true) << sent.dump();

    // Settled: both agents idle, the root idle after its last reply.
    json agents;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        agents = api.call("agents.list", { { "chatId", root } });
        json page = api.call("chat.page", { { "chatId", root } });
        int replies = 0;
        if (page.is_object())
            for (const auto& r : page["rows"])
                replies += r["kind"] == "assistant" && r["status"] == "done";
        bool settled = agents.is_array() && agents.size() == 2 && replies >= 3;
        for (const auto& a : agents)
            settled = settled && a["agentStatus"] == "idle";
        json root_chat = api.call("chat.get", { { "chatId", root } });
        if (settled && root_chat.is_object() && root_chat.value("status", "") == "idle")
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agents.dump() << "\n" << hub.diagnostics();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(agents[0]["agentName"], "/root/alpha");
    ASSERT_EQ(agents[1]["agentName"], "/root/beta");

    // At work together: one of them saw the other running when it listed the team.
    bool overlapped = false;
    for (int i = 0; i < 2; ++i) {
        json page = api.call("chat.page", { { "chatId", agents[i]["id"] } });
        const std::string other = i == 0 ? "/root/beta" : "/root/alpha";
        for (const auto& r : page["rows"])
            if (r["kind"] == "tool" && r["body"]["name"] == "list_agents") {
                json listed = json::parse(r["body"]["output"].get<std::string>())["agents"];
                for (const auto& a : listed)
                    overlapped = overlapped || (a["agent_name"] == other && a["agent_status"] == "running");
            }
    }
    EXPECT_TRUE(overlapped) << "the agents did not work at the same time";

    // The root received both final reports and its model saw them.
    json page = api.call("chat.page", { { "chatId", root } });
    std::vector<std::string> reports;
    for (const auto& r : page["rows"])
        if (r["kind"] == "mail")
            for (const auto& e : r["body"]["events"])
                reports.push_back(e["sender"].get<std::string>() + " " + e["type"].get<std::string>() + " "
                    + e["text"].get<std::string>());
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports,
        (std::vector<std::string> { "/root/alpha FINAL_ANSWER A is fine", "/root/beta FINAL_ANSWER B is fine" }));
    const std::string last_request = fake.requests().back().body;
    EXPECT_NE(last_request.find("A is fine"), std::string::npos);
    EXPECT_NE(last_request.find("B is fine"), std::string::npos);

    // The board: each agent's task waits for the owner's review with its answer, and the owner
    // closes both.
    json board = api.call("tasks.list", { { "rootId", root } });
    ASSERT_EQ(board.size(), 2u);
    for (const auto& t : board) {
        EXPECT_EQ(t["state"], "pending");
        EXPECT_EQ(t["pending"], "review");
        EXPECT_EQ(t["result"], t["title"] == "alpha" ? "A is fine" : "B is fine");
        json done = api.call("tasks.done", { { "taskId", t["id"] } });
        EXPECT_EQ(done["state"], "done");
    }
    board = api.call("tasks.list", { { "rootId", root } });
    for (const auto& t : board)
        EXPECT_EQ(t["state"], "done");
    EXPECT_TRUE(api.wait_event([](const json& e) { return e.value("ev", "") == "task.updated"; }).is_object());
    json unknown = api.request("tasks.foo");
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"]["message"], "Unknown operation tasks.foo");
}

} // namespace
} // namespace vindo::test
