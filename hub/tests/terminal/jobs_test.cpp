// The shell's jobs when a terminal ends: hang-up, the kill that follows for what ignores it,
// processes that left the session, and the exit codes reported.

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "terminal/terminal_fixture.hpp"

namespace vindo::test {
namespace {

using Clock = std::chrono::steady_clock;

bool gone_within(pid_t pid, std::chrono::milliseconds limit)
{
    auto until = Clock::now() + limit;
    while (process_alive(pid)) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(TerminalTest, CloseKillsAJobThatIgnoresTheHangUp)
{
    open("hup");
    type("hup", "trap '' HUP; sleep 100 & echo JOB=$!\\;\n");
    auto job = wait_number("hup", "JOB");
    ASSERT_TRUE(job);
    ASSERT_TRUE(process_alive(static_cast<pid_t>(*job)));

    auto started = Clock::now();
    ASSERT_TRUE(call("terminal.close", { { "tabId", "hup" } }).has_value());
    auto took = Clock::now() - started;
    // Killed just over 250 ms after the hang-up; the exit event precedes the reply.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(gone_within(static_cast<pid_t>(*job), std::chrono::seconds(30)));
    pump();
    ASSERT_EQ(exits["hup"].size(), 1u);
    EXPECT_EQ(exits["hup"][0]["code"], 137); // the shell ignored the hang-up too
    EXPECT_EQ(events.back()["ev"], "terminal.exit");
}

TEST_F(TerminalTest, CloseOfAQuietShellIsQuick)
{
    open("quick");
    type("quick", "echo JOB=$$\\;\n");
    auto shell = wait_number("quick", "JOB");
    ASSERT_TRUE(shell);
    ASSERT_TRUE(call("terminal.close", { { "tabId", "quick" } }).has_value());
    EXPECT_FALSE(process_alive(static_cast<pid_t>(*shell)));
    pump();
    ASSERT_EQ(exits["quick"].size(), 1u);
    // Ended by the hang-up itself, not by the kill that follows a quarter second later.
    EXPECT_EQ(exits["quick"][0]["code"], 129);
}

TEST_F(TerminalTest, AProcessThatLeftTheSessionSurvives)
{
    open("sid");
    type("sid", "setsid sh -c 'echo SID=$$\\;; exec sleep 100' & sleep 100 & echo JOB=$!\\;\n");
    auto escaped = wait_number("sid", "SID");
    auto job = wait_number("sid", "JOB");
    ASSERT_TRUE(escaped && job);
    ASSERT_TRUE(call("terminal.close", { { "tabId", "sid" } }).has_value());
    EXPECT_TRUE(gone_within(static_cast<pid_t>(*job), std::chrono::seconds(2)));
    EXPECT_TRUE(process_alive(static_cast<pid_t>(*escaped)));
    ::kill(static_cast<pid_t>(*escaped), SIGKILL);
}

TEST_F(TerminalTest, ExitCodesOfTheShell)
{
    const std::vector<std::pair<std::string, int>> cases = {
        { "kill -KILL $$", 137 },
        { "kill -HUP $$", 129 },
        { "exit 3", 3 },
    };
    int n = 0;
    for (const auto& [command, code] : cases) {
        SCOPED_TRACE(command);
        const std::string tab = "code" + std::to_string(n++);
        open(tab);
        type(tab, command + "\n");
        auto got = wait_exit(tab);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, code);
        EXPECT_EQ((*call("terminal.attach", { { "tabId", tab } }))["code"], code);
    }
}

// A shell that ends by itself hangs up its jobs as well.
TEST_F(TerminalTest, AShellThatEndsTakesItsJobsAlong)
{
    open("alone");
    type("alone", "trap '' HUP; sleep 100 & echo JOB=$!\\;; exit 0\n");
    auto job = wait_number("alone", "JOB");
    ASSERT_TRUE(job);
    auto code = wait_exit("alone");
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(gone_within(static_cast<pid_t>(*job), std::chrono::seconds(2)));
}

} // namespace
} // namespace vindo::test
