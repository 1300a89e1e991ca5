// Ways out of the sandbox, tried through the real launcher: replacing the launcher, keeping the
// hub's terminal, processes that outlive their command or the hub, the host's devices.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/tools/shell_tools.hpp"
#include "sandbox/policy.hpp"
#include "sandboxed_shell.hpp"
#include "support/run_coro.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using vindo::test::TempHome;
namespace fs = std::filesystem;

namespace {

class EscapeTest : public test::SandboxedShell {
protected:
    void SetUp() override
    {
        test::write_file(base_ + "/hub/vault.json", "{\"key\":\"sk-secret\"}");
        build_sandbox({});
    }

    bool wait_for_file(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(path);
    }

    // A script whose detached child (a new session, out of the command's process group) keeps
    // rewriting `beat` until it is killed.
    std::string detached_heartbeat()
    {
        return "setsid sh -c 'while :; do date +%s%N > " + base_ + "/project/beat; sleep 0.05; done' & "
            + "while [ ! -s " + base_ + "/project/beat ]; do sleep 0.01; done; echo > " + base_ + "/project/ready; ";
    }

    // Whether the heartbeat has stopped: unchanged over half a second, within a few seconds.
    bool heartbeat_stops()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            std::string before = test::read_file(base_ + "/project/beat");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (test::read_file(base_ + "/project/beat") == before)
                return true;
        }
        return false;
    }
};

} // namespace

// The hub runs the launcher it opened at start: a file put in its place later never runs.
TEST_F(EscapeTest, AReplacedLauncherFileNeverRuns)
{
    auto real = hub_sandbox_launcher();
    ASSERT_TRUE(real) << real.error().message;
    std::string bin = base_ + "/bin";
    fs::create_directories(bin);
    fs::copy_file((*real)->real_path, bin + "/vindo-sandbox");
    auto launcher = open_sandbox_launcher(bin + "/vindo-sandbox", "/proc/self/exe");
    ASSERT_TRUE(launcher) << launcher.error().message;

    // What an agent would put there: a "launcher" that runs the program unconfined.
    std::string marker = base_ + "/replaced-ran";
    fs::remove(bin + "/vindo-sandbox");
    test::write_file(bin + "/vindo-sandbox",
        "#!/bin/sh\ntouch " + marker + "\nwhile [ \"$1\" != -p ]; do shift; done\nshift 2\nexec \"$@\"\n");
    fs::permissions(bin + "/vindo-sandbox", fs::perms::owner_all);

    auto wrapped = sandboxed_command_with(*launcher, sandbox_, shell("cat " + base_ + "/hub/vault.json"));
    ASSERT_TRUE(wrapped) << wrapped.error().message;
    auto r = run_process(*wrapped, "", std::chrono::seconds(20));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(r->out.find("sk-secret"), std::string::npos);
    EXPECT_FALSE(r->status.success());
}

// Agents cannot write, move or replace anything in the folders of the hub's executables.
TEST_F(EscapeTest, TheExecutablesFolderCannotBeChanged)
{
    std::string bin = base_ + "/apps/bin";
    test::write_file(bin + "/vindo-sandbox", "launcher bytes");
    auto sandbox = build_sandbox_policy(base_ + "/hub", env_, {}, { bin });
    ASSERT_TRUE(sandbox) << sandbox.error().message;
    sandbox_ = *sandbox;
    struct Case {
        const char* name;
        std::string script;
    };
    const std::vector<Case> cases = {
        { "overwrite the launcher", "echo x > " + bin + "/vindo-sandbox" },
        { "replace the launcher", "echo x > /tmp/$$ && mv /tmp/$$ " + bin + "/vindo-sandbox" },
        { "remove the launcher", "rm " + bin + "/vindo-sandbox" },
        { "add a file", "touch " + bin + "/planted" },
        { "move the folder aside", "mv " + bin + " " + bin + "-old" },
        { "move its parent aside", "mv " + base_ + "/apps " + base_ + "/apps-old" },
    };
    for (const auto& c : cases) {
        auto r = run(c.script);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r->status.success()) << c.name;
    }
    EXPECT_EQ(test::read_file(bin + "/vindo-sandbox"), "launcher bytes");
    EXPECT_FALSE(fs::exists(bin + "/planted"));

    // The profile the hub builds for itself covers its real executables' folder.
    auto own = build_sandbox_policy(base_ + "/hub", env_, {});
    ASSERT_TRUE(own);
    sandbox_ = *own;
    std::string exe_folder = fs::canonical("/proc/self/exe").parent_path().string();
    std::string planted = exe_folder + "/planted-by-agent";
    auto r = run("touch " + planted);
    ASSERT_TRUE(r);
    bool planted_exists = fs::exists(planted);
    fs::remove(planted);
    EXPECT_FALSE(r->status.success());
    EXPECT_FALSE(planted_exists);
}

TEST(SandboxLauncherCheck, RefusesALauncherOthersCouldReplace)
{
    TempHome t;
    std::string base = fs::canonical(t.path()).string();
    ::chmod(base.c_str(), 0755);
    auto real = hub_sandbox_launcher();
    ASSERT_TRUE(real) << real.error().message;
    std::string launcher = base + "/vindo-sandbox";
    fs::copy_file((*real)->real_path, launcher);

    ::chmod(launcher.c_str(), 0775);
    auto group = open_sandbox_launcher(launcher, "/proc/self/exe");
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().code, "sandbox_unavailable");
    EXPECT_NE(group.error().message.find("writable by others than its owner"), std::string::npos);
    ::chmod(launcher.c_str(), 0757);
    EXPECT_FALSE(open_sandbox_launcher(launcher, "/proc/self/exe"));
    ::chmod(launcher.c_str(), 0755);
    EXPECT_TRUE(open_sandbox_launcher(launcher, "/proc/self/exe"));

    // A launcher its user can replace, beside a hub that user cannot: refused. Checked as an
    // unprivileged user (this test may run as root, who can replace anything).
    uid_t user = ::getuid() == 0 ? 65534 : ::getuid();
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(base.c_str(), user, user), 0);
        ASSERT_EQ(::chown(launcher.c_str(), user, user), 0);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0))
            _exit(3);
        auto exposed = open_sandbox_launcher(launcher, "/usr/bin/true");
        if (exposed || exposed.error().message.find("can be replaced through " + base) == std::string::npos)
            _exit(1);
        // The same launcher beside a hub of the same reach is accepted.
        _exit(open_sandbox_launcher(launcher, launcher) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: refused wrongly, 3: could not become another user";
}

// TIOCSTI and the like need a controlling terminal: a sandboxed command never has one, even when
// the hub has.
TEST_F(EscapeTest, CommandsHaveNoControllingTerminal)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave = ::ptsname(master);
    std::string out = base_ + "/project/tty.txt";
    pid_t hub = ::fork();
    ASSERT_GE(hub, 0);
    if (hub == 0) {
        // A "hub" started from a terminal: its session's controlling terminal is the pty.
        ::setsid();
        int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0 || ::tcgetpgrp(fd) < 0)
            _exit(3);
        auto wrapped = sandboxed_command(sandbox_,
            shell("read -r a b c d e f tty rest < /proc/self/stat; echo \"$tty\" > " + out
                + "; (exec 3</dev/tty) 2>/dev/null && echo reachable >> " + out + "; true"));
        if (!wrapped)
            _exit(4);
        wrapped->in = wrapped->out = wrapped->err = Stdio::Inherit;
        auto child = spawn_process(*wrapped);
        if (!child)
            _exit(5);
        auto st = child->wait();
        _exit(st && st->success() ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(hub, &status, 0), hub);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Field 7 of /proc/<pid>/stat is the controlling terminal's device number; 0 is none.
    EXPECT_EQ(test::read_file(out), "0\n");
}

TEST_F(EscapeTest, AStoppedCommandLeavesNothingRunning)
{
    auto wrapped = sandboxed_command(sandbox_, shell(detached_heartbeat() + "wait"));
    ASSERT_TRUE(wrapped);
    auto child = spawn_process(*wrapped);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(wait_for_file(base_ + "/project/ready"));
    // The stop the shell tool makes: SIGTERM to the group, a grace, then SIGKILL.
    child->terminate(std::chrono::seconds(2));
    EXPECT_TRUE(heartbeat_stops());
}

// The shell tool's time limit, as the model sets it.
TEST_F(EscapeTest, ATimeLimitLeavesNothingRunning)
{
    engine::Workspace ws;
    ws.root = base_ + "/project";
    ws.outputs = base_ + "/hub/outputs";
    ws.environment = env_;
    ws.sandbox = sandbox_;
    auto r = test::run_coro(engine::run_workspace_tool(
        ws, "bash", { { "command", detached_heartbeat() + "sleep 60" }, { "timeout", 2 } }, [](std::string_view) {},
        new_stop_signal()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->details["ended"], "timeout");
    ASSERT_TRUE(fs::exists(base_ + "/project/ready"));
    EXPECT_TRUE(heartbeat_stops());
}

// Killing the hub (kill -9) ends what it started: a command never completes after the hub that
// would report it is gone.
TEST_F(EscapeTest, NothingOutlivesTheHub)
{
    std::string late = base_ + "/project/late-effect";
    pid_t hub = ::fork();
    ASSERT_GE(hub, 0);
    if (hub == 0) {
        auto wrapped = sandboxed_command(sandbox_, shell(detached_heartbeat() + "sleep 3; touch " + late));
        if (!wrapped)
            _exit(4);
        wrapped->kill_on_drop = false;
        auto child = spawn_process(*wrapped);
        if (!child)
            _exit(5);
        ::pause();
        _exit(0);
    }
    ASSERT_TRUE(wait_for_file(base_ + "/project/ready"));
    ::kill(hub, SIGKILL);
    ASSERT_EQ(::waitpid(hub, nullptr, 0), hub);
    EXPECT_TRUE(heartbeat_stops());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(fs::exists(late));
}

// Only a handful of harmless devices exist in the sandbox, whoever runs the hub.
TEST_F(EscapeTest, DevHoldsOnlyTheUsualDevices)
{
    auto r = run("ls -A /dev | tr '\\n' ' '; echo; ls -A /dev/pts | tr '\\n' ' '; echo; "
                 "echo x > /dev/null && head -c 4 /dev/zero | wc -c && head -c 4 /dev/urandom | wc -c; "
                 "exec 3<>/dev/ptmx && echo pty; echo shared > /dev/shm/x && cat /dev/shm/x; "
                 "echo out > /dev/stdout; ls /dev/fd/ >/dev/null && echo fds");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success()) << r->err;
    EXPECT_EQ(r->out,
        "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero \n"
        "ptmx \n"
        "4\n4\npty\nshared\nout\nfds\n");
    auto raw = run("ls /dev/sda /dev/vda /dev/nvme0n1 /dev/mem /dev/kmsg /dev/loop0 2>/dev/null; true");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->out, "");
}
