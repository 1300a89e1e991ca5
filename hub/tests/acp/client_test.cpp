// The agent process: "initialize", the checks on what the agent writes, refusals, stops, and the
// end of the process with its group.
#include <csignal>
#include <fstream>
#include <thread>

#include "acp/support.hpp"

using namespace vindo;
using namespace vindo::acp;
using namespace vindo::acp::test;

namespace {

// Starts small scripted agents through the fixture, where a mode name picks what the script does,
// and checks the connection or the error that comes back. The other half of the checks is about
// processes: an agent, and whatever it started in its group, must be gone after a failed start, a
// kill, a shutdown or an exit of its own. This helper looks at the children of the test process
// itself, so it sees an agent that was left running or not reaped. It polls, because the end of a
// process may come a little after the call that caused it.
void expect_no_children_soon()
{
    // At most 200 rounds of 20 ms, about four seconds, and it leaves as soon as the list is empty.
    for (int i = 0; i < 200 && !own_children().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(own_children().empty());
}

class AcpClient : public AcpFixture { };

TEST_F(AcpClient, InitializeSendsTheClientsParamsAndKeepsTheAnswer)
{
    auto c = start(scripted("ok"));
    ASSERT_TRUE(c) << c.error().message;
    const json& r = (*c)->initialize_result;
    // The script returns the parameters it was sent inside its own answer. They are compared as
    // text, so an added or missing field fails the test too.
    EXPECT_EQ(dump_json(r["params"]),
        R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"vindo-browser","version":"0.1.0"},"protocolVersion":1})");
    EXPECT_EQ((*c)->next_request_id, 1u);
    EXPECT_TRUE(agent_process_alive(*(*c)->process));
    // Dropping the connection is enough to end its agent; no kill is needed.
    c->reset();
    expect_no_children_soon();
}

// One way for a start to fail: the mode and argument go to the script, and the name becomes part
// of the test's name, so it may hold just letters, digits and underscores.
struct StartFailure {
    const char* name;
    const char* mode;
    std::string arg;
    ApiError error;
};

class AcpStartFailure : public AcpFixture, public ::testing::WithParamInterface<StartFailure> { };

TEST_P(AcpStartFailure, FailsAndLeavesNoProcess)
{
    const auto& p = GetParam();
    auto c = start(scripted(p.mode, p.arg));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), p.error);
    expect_no_children_soon();
}

// The limit is 4 × 1024 × 1024 = 4194304 bytes, so 4194305 is the shortest line that is refused;
// the next test takes the limit itself.
INSTANTIATE_TEST_SUITE_P(Cases, AcpStartFailure,
    ::testing::Values(StartFailure { "FractionalVersion", "version-float", "",
                          { "acp_version", "The agent does not support ACP protocol version 1" } },
        StartFailure { "LineOverFourMiB", "line", "4194305",
            { "acp_protocol", "The ACP agent sent a message larger than 4 MiB" } },
        StartFailure { "ExitsAtOnce", "exit", "", { "acp_closed", "The ACP agent exited" } }),
    [](const auto& info) { return info.param.name; });

TEST_F(AcpClient, LineOfExactlyFourMiBIsAccepted)
{
    auto c = start(scripted("line", "4194304"));
    ASSERT_TRUE(c) << c.error().message;
    // The padding is a little shorter than the line, because the JSON around it counts towards the
    // 4194304 bytes as well.
    EXPECT_GT((*c)->initialize_result["pad"].get_ref<const std::string&>().size(), 4194000u);
}

TEST_F(AcpClient, UnknownCommandOrFolderIsASpawnError)
{
    AcpAgent a = scripted("ok");
    a.command = "no-such-agent-program";
    auto c = start(a);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, "acp_spawn");
    auto& hub = th_.hub();
    // Calls the start directly to name a folder that does not exist. The command itself is good
    // here, so the folder alone causes the error.
    auto missing
        = run(start_agent_process(scripted("ok"), hub.child_env, work_.str() + "/gone", nullptr, nullptr, hub.sandbox));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Could not start the ACP agent; check its command and project folder");
}

// The script sends a request of its own before it answers "initialize". The client must refuse it
// under the same id and go on waiting; the script then returns that refusal inside its answer.
TEST_F(AcpClient, AgentRequestsWhileWaitingAreRefused)
{
    auto c = start(scripted("ask"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(dump_json((*c)->initialize_result["refusal"]),
        R"({"error":{"code":-32601,"message":"This client capability is not supported"},"id":"p1","jsonrpc":"2.0"})");
}

TEST_F(AcpClient, StopEndsTheStartAtOnce)
{
    auto stop = new_stop_signal();
    // The silent script does not answer, so the start is still waiting when the signal comes 300
    // ms later.
    std::thread raiser([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop->raise();
    });
    auto c = start(scripted("silent"), stop);
    // Joined before the first assertion, since a fatal one returns from the test, and destroying a
    // thread that is still joinable ends the program.
    raiser.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), (ApiError { "stopped", "The ACP turn stopped" }));
    expect_no_children_soon(); // the failed start dropped its connection
}

TEST_F(AcpClient, ResponsesAreClassified)
{
    // These three are not answers to request 1: an id of the wrong type, another id, and a message
    // with a method, which is a request of the agent's own.
    EXPECT_FALSE(agent_response_result(json { { "id", "1" }, { "result", 1 } }, 1));
    EXPECT_FALSE(agent_response_result(json { { "id", 2 }, { "result", 1 } }, 1));
    EXPECT_FALSE(agent_response_result(json { { "id", 1 }, { "method", "x" } }, 1));
    // A null result is still a result and must not be taken for a missing one, which is an error
    // as the last check shows.
    EXPECT_EQ(*agent_response_result(json { { "id", 1 }, { "result", nullptr } }, 1), json(nullptr));
    // Code -32000 means the agent wants a login and gets an error code of its own; -32602 becomes
    // the general request error.
    EXPECT_EQ(agent_response_result(json { { "id", 1 }, { "error", { { "code", -32000 } } } }, 1)->error().code,
        "acp_auth_required");
    EXPECT_EQ(agent_response_result(json { { "id", 1 }, { "error", { { "code", -32602 } } } }, 1)->error().code,
        "acp_request");
    EXPECT_EQ(agent_response_result(json { { "id", 1 } }, 1)->error().message, "The ACP response has no result");
}

TEST_F(AcpClient, KillingEndsTheAgentsGroupAndReapsIt)
{
    std::string pid_file = work_.str() + "/child.pid";
    auto c = start(scripted("child", pid_file));
    ASSERT_TRUE(c) << c.error().message;
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    // The pid stays 0 if the file held no number, and to kill a pid of 0 means the caller's own
    // process group, so it must not be used further.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_exists(grandchild));
    kill_agent(*(*c)->process);
    kill_agent(*(*c)->process); // idempotent
    EXPECT_FALSE(agent_process_alive(*(*c)->process));
    // The grandchild is not a child of the test, so the test cannot reap it and has to poll for
    // its end. The agent is a child and must already be reaped.
    for (int i = 0; i < 200 && process_exists(grandchild); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_exists(grandchild));
    EXPECT_TRUE(own_children().empty());
    // Reading after the end gives the reader's error, then that the agent exited.
    auto first = run(read_agent_message(*c));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, "acp_closed");
}

// Here the agent dies without the hub's doing. Its remaining child must still be ended, with no
// call to kill_agent before the check.
TEST_F(AcpClient, WhatAnExitedAgentLeftInItsGroupEndsBeforeTheLeaderIsReaped)
{
    std::string pid_file = work_.str() + "/child.pid";
    auto c = start(scripted("child", pid_file));
    ASSERT_TRUE(c) << c.error().message;
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    ::kill((*c)->process->child.pid(), SIGKILL); // the leader alone
    for (int i = 0; i < 200 && process_exists(grandchild); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_exists(grandchild));
    EXPECT_FALSE(agent_process_alive(*(*c)->process));
    kill_agent(*(*c)->process); // signals nothing: the group is gone and the leader reaped
    EXPECT_TRUE(own_children().empty());
}

TEST_F(AcpClient, AnAgentThatExitsByItselfIsReaped)
{
    auto c = start(scripted("ok"));
    ASSERT_TRUE(c);
    pid_t pid = (*c)->process->child.pid();
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && !own_children().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(own_children().empty()); // the exit watcher reaped it while the connection lives
    EXPECT_FALSE(agent_process_alive(*(*c)->process));
}

TEST_F(AcpClient, ShutdownEndsEveryRegisteredAgent)
{
    auto a = start(scripted("ok"));
    auto b = start(scripted("ok"));
    ASSERT_TRUE(a && b);
    // Both connections are still held, so the agents end through the hub's own register and not
    // because a connection was dropped. The call returns after they are reaped, as the next check
    // does not poll.
    stop_all_agents(*th_.hub().acp);
    EXPECT_TRUE(own_children().empty());
    EXPECT_FALSE(agent_process_alive(*(*a)->process));
}

} // namespace
