// What the built service hands to the programs it starts outside the sandbox launcher: a terminal
// tab's shell and its jobs, and an ACP agent saved without the sandbox, hold only their own
// standard streams, never the service's listening socket, its clients' connections or its files.
// And every descriptor the service itself holds is closed on exec.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "acceptance/hub_process.hpp"

namespace vindo::test {
namespace {

namespace fs = std::filesystem;

// Each open descriptor of a process with what it refers to.
std::map<int, std::string> descriptors_of(pid_t pid)
{
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        auto target = fs::read_symlink(entry.path(), link_ec);
        out[std::stoi(entry.path().filename().string())] = link_ec ? "?" : target.string();
    }
    return out;
}

std::string describe(const std::map<int, std::string>& fds)
{
    std::string out;
    for (const auto& [fd, target] : fds)
        out += std::to_string(fd) + " -> " + target + "\n";
    return out;
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child)
            out.push_back(child);
    }
    return out;
}

std::string command_line(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A descendant of `root` whose command line is `cmdline` (arguments separated by NUL), waited for.
std::optional<pid_t> wait_descendant(pid_t root, const std::string& cmdline)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        std::vector<pid_t> stack { root };
        while (!stack.empty()) {
            pid_t p = stack.back();
            stack.pop_back();
            if (p != root && command_line(p) == cmdline)
                return p;
            for (pid_t c : children_of(p))
                stack.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

class Descriptors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("HISTFILE", "/dev/null", 1); }

    void SetUp() override
    {
        ASSERT_TRUE(hub.started());
        // Two clients, so the service holds connections besides its listener.
        const std::string token = hub.sign_in();
        ASSERT_EQ(token.size(), 64u) << hub.diagnostics();
        for (auto* api : { &first, &second }) {
            *api = std::make_unique<ApiSession>(hub.port(), token);
            ASSERT_TRUE((*api)->ok()) << (*api)->handshake();
            ASSERT_TRUE((*api)->call("hello").is_object());
        }
    }

    TempHome shell_home;
    HubProcess hub { scratch_login_env(shell_home) };
    std::unique_ptr<ApiSession> first, second;
};

TEST_F(Descriptors, ATerminalShellAndItsJobsHoldOnlyTheTerminal)
{
    ASSERT_TRUE(first->call("terminal.open", { { "tabId", "fds" }, { "cols", 80 }, { "rows", 24 } }).is_object());
    first->call("terminal.input", { { "tabId", "fds" }, { "data", "echo SH=$$\\;\n" } });
    first->call(
        "terminal.input", { { "tabId", "fds" }, { "data", "nohup sleep 100 >/dev/null 2>&1 & echo JOB=$!\\;\n" } });
    auto shell = printed_pid(*first, "fds", "SH");
    auto job = printed_pid(*first, "fds", "JOB");
    ASSERT_TRUE(shell && job) << terminal_output(*first, "fds");

    auto only_terminal = [](const std::map<int, std::string>& fds) {
        return std::all_of(fds.begin(), fds.end(),
            [](const auto& fd) { return fd.second.rfind("/dev/pts/", 0) == 0 || fd.second == "/dev/null"; });
    };
    for (pid_t pid : { *shell, *job }) {
        // The shell opens a pipe of its own for a moment while it starts a job (to hold the job
        // until its process group is set); an inherited descriptor stays.
        auto fds = descriptors_of(pid);
        for (int look = 0; look < 20 && !only_terminal(fds); ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fds = descriptors_of(pid);
        }
        ASSERT_TRUE(fds.count(0)) << pid;
        for (const auto& [fd, target] : fds)
            EXPECT_TRUE(target.rfind("/dev/pts/", 0) == 0 || target == "/dev/null")
                << "descriptor " << fd << " of " << command_line(pid) << ":\n"
                << describe(fds);
    }
    ::kill(*job, SIGKILL);
}

TEST_F(Descriptors, AnAgentOutsideTheSandboxHoldsOnlyItsStandardStreams)
{
    json agent { { "id", "bare" }, { "name", "Bare" }, { "command", "/bin/sh" }, { "args", { "-c", "exec sleep 61" } },
        { "env", json::object() }, { "sandbox", false } };
    ASSERT_TRUE(first->call("acp.save", { { "agent", agent } }).is_object());
    json chat = first->call("chat.create", { { "engine", "acp:bare" } });
    ASSERT_TRUE(chat.is_object());
    json sent = first->request("chat.send", { { "chatId", chat["id"] }, { "text", "Hello" } });
    ASSERT_EQ(sent["ok"], true) << sent.dump();

    auto pid = wait_descendant(hub.pid(),
        std::string("sleep\0"
                    "61\0",
            9));
    ASSERT_TRUE(pid) << hub.diagnostics();
    // Found as soon as it runs: the program opens files of its own for a moment while it starts
    // (its locale's); an inherited descriptor stays.
    auto fds = descriptors_of(*pid);
    for (int look = 0; look < 20 && fds.size() != 3; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fds = descriptors_of(*pid);
    }
    EXPECT_EQ(fds.size(), 3u) << describe(fds);
    for (int fd : { 0, 1, 2 })
        EXPECT_TRUE(fds.count(fd)) << describe(fds);
    first->request("chat.stop", { { "chatId", chat["id"] } });
}

TEST_F(Descriptors, EveryDescriptorOfTheServiceIsClosedOnExec)
{
    // A terminal, a chat and a database reader make the service open what it opens in use.
    ASSERT_TRUE(first->call("terminal.open", { { "tabId", "t" }, { "cols", 80 }, { "rows", 24 } }).is_object());
    json chat = second->call("chat.create");
    ASSERT_TRUE(chat.is_object());
    ASSERT_TRUE(second->call("chat.get", { { "chatId", chat["id"] } }).is_object());

    // The descriptors that would be inherited on exec, with what they refer to.
    auto inherited = [pid = hub.pid()] {
        std::map<int, std::string> out;
        for (const auto& [fd, target] : descriptors_of(pid)) {
            if (fd <= 2)
                continue;
            std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
            std::string key, flags;
            while (info >> key)
                if (key == "flags:" && info >> flags)
                    break;
            if (!flags.empty() && (std::stoul(flags, nullptr, 8) & 02000000UL) == 0)
                out[fd] = target;
        }
        return out;
    };
    ASSERT_GT(descriptors_of(hub.pid()).size(), 3u);
    auto first_look = inherited();
    if (!first_look.empty()) {
        // A file some thread has open for a moment may not be marked yet; what stays is a leak.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto second_look = inherited();
        std::map<int, std::string> kept;
        for (const auto& [fd, target] : second_look)
            if (first_look.count(fd) && first_look[fd] == target)
                kept[fd] = target;
        EXPECT_TRUE(kept.empty()) << "inherited on exec:\n" << describe(kept);
    }
}

} // namespace
} // namespace vindo::test
