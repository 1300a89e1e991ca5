// A terminal tab through the built service: open, type, read the output events, resize, close;
// and a service stopped with terminals open leaves no shell or job behind.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "acceptance/hub_process.hpp"

namespace vindo::test {
namespace {

bool is_event(const json& e, const std::string& name, const std::string& tab)
{
    return e.value("ev", "") == name && e.value("tabId", "") == tab;
}

bool alive(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class TerminalTab : public ::testing::Test {
protected:
    void SetUp() override
    {
        api = open_session(hub);
        ASSERT_TRUE(api);
    }

    TempHome shell_home;
    HubProcess hub { scratch_login_env(shell_home) };
    std::unique_ptr<ApiSession> api;
};

TEST_F(TerminalTab, TypeReadResizeAndClose)
{
    json snapshot = api->call("terminal.open", { { "tabId", "tab-1" }, { "cols", 80 }, { "rows", 24 } });
    ASSERT_TRUE(snapshot.is_object());
    EXPECT_EQ(snapshot["exited"], false);
    EXPECT_EQ(snapshot["seq"], 0);
    // The shell is a login shell of the scratch home's profile, not of the machine user's.
    EXPECT_TRUE(wait_terminal_output(*api, "tab-1", "scratch-profile")) << terminal_output(*api, "tab-1");

    EXPECT_EQ(api->call("terminal.input", { { "tabId", "tab-1" }, { "data", "echo $((6*7))\n" } }), nullptr);
    EXPECT_TRUE(wait_terminal_output(*api, "tab-1", "42")) << terminal_output(*api, "tab-1");

    EXPECT_EQ(api->call("terminal.resize", { { "tabId", "tab-1" }, { "cols", 120 }, { "rows", 40 } }), nullptr);
    api->call("terminal.input", { { "tabId", "tab-1" }, { "data", "echo \"[$(stty size)]\"\n" } });
    EXPECT_TRUE(wait_terminal_output(*api, "tab-1", "[40 120]")) << terminal_output(*api, "tab-1");

    json bad = api->request("terminal.attach", { { "tabId", "tab_1" } });
    EXPECT_EQ(bad["error"]["message"], "Invalid terminal tabId");

    EXPECT_EQ(api->call("terminal.close", { { "tabId", "tab-1" } }), nullptr);
    json exit = api->wait_event([](const json& e) { return is_event(e, "terminal.exit", "tab-1"); });
    ASSERT_TRUE(exit.is_object());
    // The shell ends on the hang-up (129) unless a loaded machine keeps it past the kill that
    // follows a quarter of a second later (137); the unit tests pin each code on its own.
    EXPECT_TRUE(exit["code"] == 129 || exit["code"] == 137) << exit.dump();
}

TEST_F(TerminalTab, StoppedServiceLeavesNoShellBehind)
{
    api->call("terminal.open", { { "tabId", "a" }, { "cols", 80 }, { "rows", 24 } });
    api->call("terminal.open", { { "tabId", "b" }, { "cols", 80 }, { "rows", 24 } });
    api->call("terminal.input", { { "tabId", "a" }, { "data", "echo SH=$$\\;\n" } });
    api->call("terminal.input", { { "tabId", "b" }, { "data", "trap '' HUP; sleep 100 & echo JOB=$!\\;\n" } });
    auto shell = printed_pid(*api, "a", "SH");
    auto job = printed_pid(*api, "b", "JOB");
    ASSERT_TRUE(shell && job);
    ASSERT_TRUE(alive(*shell) && alive(*job));

    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((alive(*shell) || alive(*job)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(*shell));
    EXPECT_FALSE(alive(*job));
}

// Sets an environment variable of the test process for its life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value)
        : name_(name)
    {
        if (const char* was = std::getenv(name))
            was_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() { was_ ? ::setenv(name_, was_->c_str(), 1) : ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> was_;
};

// A test that names no HOME of its own gets one: neither the login environment's capture nor a
// terminal runs the profile of the machine user, whose HOME the test process has.
TEST(TerminalOfAPlainTestHub, RunsNoProfileOfTheMachineUser)
{
    TempHome machine_user;
    for (const char* profile : { ".bash_profile", ".profile" })
        write_file(machine_user / profile, "export MACHINE_PROFILE=ran\necho machine-profile\n");
    ScopedVariable home("HOME", machine_user.str());
    ScopedVariable shell("SHELL", "/bin/bash");
    HubProcess hub({}, true);
    auto api = open_session(hub);
    ASSERT_TRUE(api);
    ASSERT_TRUE(api->call("terminal.open", { { "tabId", "t" }, { "cols", 80 }, { "rows", 24 } }).is_object());
    api->call("terminal.input", { { "tabId", "t" }, { "data", "echo \"<${MACHINE_PROFILE-none}>\"\n" } });
    ASSERT_TRUE(wait_terminal_output(*api, "t", "<none>")) << terminal_output(*api, "t");
    EXPECT_EQ(terminal_output(*api, "t").find("machine-profile"), std::string::npos) << terminal_output(*api, "t");
}

} // namespace
} // namespace vindo::test
