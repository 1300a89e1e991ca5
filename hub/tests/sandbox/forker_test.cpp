// Commands whose program's process comes from the forker that holds their domain: the same guard as
// a command that builds its own, for what was there when the forker started and for what appeared
// since, and the same ends, statuses and signals.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "sandbox/entry_guard.hpp"
#include "sandbox/forkers.hpp"
#include "sandbox/policy.hpp"
#include "sandboxed_shell.hpp"
#include "support/no_landlock.hpp"
#include "support/temp_home.hpp"

using namespace vindo;

namespace {

class ForkerTest : public test::SandboxedShell {
protected:
    void SetUp() override
    {
        // Only where this machine's kernel lacks what a forker is: the other side (commands without a
        // forker where Landlock is missing) runs on every kernel, in ForkerWithoutLandlock.
        if (sandbox::usable_landlock_abi() < 2)
            GTEST_SKIP() << "This machine's kernel offers no Landlock of ABI 2 or later (Linux 5.19): the hub makes "
                            "no ruleset for the home there, so there is no domain for a forker to hold.";
        // Outside /tmp, whose entries other programs make all the time: each new folder on the way to
        // the home adds a rule to the hub's ruleset, and so a forker made afresh.
        char base[] = "/var/tmp/vindo-forker-XXXXXX";
        ASSERT_TRUE(::mkdtemp(base));
        base_ = own_base_ = base;
        // A home of many folders: the forker is for a ruleset whose copy for each command would cost
        // more than a forker's start.
        for (int i = 0; i < 1200; ++i)
            std::filesystem::create_directories(base_ + "/user/d" + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(build_sandbox({ base_ + "/secret" }));
    }

    void TearDown() override
    {
        std::error_code ec;
        if (!own_base_.empty())
            std::filesystem::remove_all(own_base_, ec);
    }

    std::string own_base_;

    // The program's parent is outside its PID namespace (the forker) rather than the namespace's init.
    void expect_forked(const std::string& context)
    {
        auto r = run("grep PPid /proc/$$/status");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->out, "PPid:\t0\n") << context << ": " << r->err;
    }
};

} // namespace

TEST_F(ForkerTest, CommandsFromTheForkerKeepTheGuardAndTheirOwnEnds)
{
    // A later command takes the program from the forker an earlier one started (a forker is made
    // afresh only when rules were added to the hub's ruleset: a new folder on the way to the home).
    bool reused = false;
    for (int i = 0; i < 6 && !reused; ++i) {
        const auto before = sandbox::forker_pids();
        ASSERT_NO_FATAL_FAILURE(expect_forked("command " + std::to_string(i)));
        reused = !before.empty();
        for (int pid : sandbox::forker_pids())
            reused = reused && std::find(before.begin(), before.end(), pid) != before.end();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reused) << "no command took its program from the forker of the one before";

    struct Case {
        const char* name;
        std::string script;
        std::optional<int> code; // the exit code, or none for a death by `signal`
        int signal = 0;
        std::string out;
    };
    const std::vector<Case> cases = {
        { "no entry in the home", "mkdir ~/planted 2>/dev/null || (: > ~/.bashrc) 2>/dev/null || echo refused", 0, 0,
            "refused\n" },
        { "entries in the home's folders", "echo 1 > ~/d0/f && cat ~/d0/f", 0, 0, "1\n" },
        { "its own /dev/shm, and nothing else in /dev",
            "echo 2 > /dev/shm/x && cat /dev/shm/x && rm /dev/shm/x && ! (: > /dev/x) 2>/dev/null", 0, 0, "2\n" },
        { "FIFOs only in the working folder", "mkfifo fifo && rm fifo && ! mkfifo ~/d0/fifo 2>/dev/null", 0, 0, "" },
        { "only its own processes in /proc", "[ $(ls /proc | grep -c '^[0-9]') -le 5 ] && echo few", 0, 0, "few\n" },
        { "an exit code", "exit 7", 7, 0, "" },
        { "a death by a signal", "kill -USR1 $$", std::nullopt, SIGUSR1, "" },
        { "the working folder and TMPDIR", "pwd; test -d \"$TMPDIR\" && echo tmp", 0, 0, base_ + "/project\ntmp\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.script);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status.code, c.code) << r->err;
        EXPECT_EQ(r->status.signal.value_or(0), c.signal);
        EXPECT_EQ(r->out, c.out) << r->err;
    }
    EXPECT_FALSE(std::filesystem::exists(base_ + "/user/planted"));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/user/.bashrc"));
}

// The forker was made before these appeared: what each command mounts is its own, made when it starts.
TEST_F(ForkerTest, WhatAppearsAfterTheForkerStartedIsGuardedAsBefore)
{
    ASSERT_NO_FATAL_FAILURE(expect_forked("before"));
    // A protected path made since: covered.
    test::write_file(base_ + "/secret/data", "secret bytes");
    auto r = run("cat " + base_ + "/secret/data");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->out.find("secret"), std::string::npos);
    // A folder of the home made since: entries can be made in it, and still none beside it.
    std::filesystem::create_directories(base_ + "/user/later");
    r = run("echo 3 > ~/later/f && cat ~/later/f; mkdir ~/planted 2>/dev/null || echo refused");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "3\nrefused\n") << r->err;
    // A folder of the home that takes the place of a guarded one: no entry in it.
    std::filesystem::rename(base_ + "/user/later", base_ + "/user/.ssh");
    r = run("echo key > ~/.ssh/authorized_keys");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->status.success());
    EXPECT_FALSE(std::filesystem::exists(base_ + "/user/.ssh/authorized_keys"));
    ASSERT_NO_FATAL_FAILURE(expect_forked("after"));
}

// The program is not in the launcher's process group: the signals the hub sends the command's group
// reach it all the same, and a forker that goes away takes no later command with it.
TEST_F(ForkerTest, TheGroupsSignalsReachTheProgramAndALostForkerIsReplaced)
{
    ASSERT_NO_FATAL_FAILURE(expect_forked("before"));
    auto wrapped = sandboxed_command(
        sandbox_, shell("trap 'echo term; exit 3' TERM; echo ready > ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(wrapped) << wrapped.error().message;
    wrapped->out = Stdio::Pipe;
    auto child = spawn_process(*wrapped);
    ASSERT_TRUE(child) << child.error().message;
    for (int i = 0; i < 400 && !std::filesystem::exists(base_ + "/project/ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(std::filesystem::exists(base_ + "/project/ready"));
    child->signal_group(SIGTERM);
    auto status = child->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status && status->has_value());
    EXPECT_EQ((*status)->code, 3);

    for (int pid : sandbox::forker_pids())
        ::kill(pid, SIGKILL);
    auto r = run("echo still");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "still\n") << r->err;
}

// More projects busy at once than forkers kept: those that have a forker keep it, the others make
// their own domain, and no command retires a busy project's forker to start one of its own.
TEST_F(ForkerTest, MoreBusyProjectsThanForkersKeepTheirsAndTheRestRunWithout)
{
    constexpr int kProjects = 40;
    auto in_project = [&](int n) -> std::string {
        const std::string folder = base_ + "/projects/p" + std::to_string(n);
        std::filesystem::create_directories(folder);
        ChildCommand c = shell("grep PPid /proc/$$/status");
        c.cwd = folder;
        auto wrapped = sandboxed_command(sandbox_, c);
        if (!wrapped)
            return wrapped.error().message;
        auto r = run_process(std::move(*wrapped), "", std::chrono::seconds(20));
        return r ? r->out : r.error().message;
    };
    std::vector<std::string> first;
    for (int n = 0; n < kProjects; ++n)
        first.push_back(in_project(n));
    int forked = 0;
    for (int n = 0; n < kProjects; ++n) {
        EXPECT_TRUE(first[n] == "PPid:\t0\n" || first[n] == "PPid:\t1\n") << n << ": " << first[n];
        forked += first[n] == "PPid:\t0\n";
    }
    EXPECT_GT(forked, 0);
    EXPECT_LT(forked, kProjects);
    // Which forkers run is not compared: tests beside this one make folders next to its base, and a
    // forker is rightly made afresh for each rule that adds to the hub's ruleset.
    for (int n = 0; n < kProjects; ++n)
        EXPECT_EQ(in_project(n), first[n]) << "project " << n << " the second time round";
}

// Runs `commands` twice in a child process with a home of 1,200 folders (`home`, made here) and a
// project, as `user` where this test runs as root; gives the child's exit code, or its own output
// on stderr with 6 where a command's output differed from `expected`.
int run_in_child(const std::string& base, uid_t user, bool without_landlock, const std::string& commands,
    const std::string& expected)
{
    for (int i = 0; i < 1200; ++i)
        std::filesystem::create_directories(base + "/user/d" + std::to_string(i));
    std::filesystem::create_directories(base + "/project");
    if (::getuid() == 0) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(base))
            if (::chown(e.path().c_str(), user, user) != 0)
                return 2;
        if (::chown(base.c_str(), user, user) != 0)
            return 2;
    }
    pid_t child = ::fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        if (::getuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0))
            _exit(3);
        if (without_landlock && !test::deny_landlock())
            _exit(3);
        const auto inherited = sandbox::forker_pids();
        const ChildEnvironment env { { "HOME", base + "/user" }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
        auto sandbox = build_sandbox_policy(base + "/hub", env, {});
        if (!sandbox)
            _exit(4);
        ChildCommand c;
        c.program = "/bin/sh";
        c.args = { "-c", commands };
        c.cwd = base + "/project";
        set_child_environment(c, env);
        for (int round = 0; round < 2; ++round) {
            auto wrapped = sandboxed_command(*sandbox, c);
            if (!wrapped)
                _exit(5);
            auto r = run_process(std::move(*wrapped), "", std::chrono::seconds(20));
            if (!r || r->out != expected) {
                std::fprintf(stderr, "%s%s\n", r ? r->out.c_str() : "", r ? r->err.c_str() : r.error().message.c_str());
                _exit(6);
            }
        }
        // Forkers this process was forked with belong to the tests before it.
        bool started = false;
        for (int pid : sandbox::forker_pids())
            started = started || std::find(inherited.begin(), inherited.end(), pid) == inherited.end();
        _exit(started != without_landlock ? 0 : 7);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 2;
    return WEXITSTATUS(status);
}

// Where the hub is not root, the forker makes a user namespace of its own, in which every command's
// namespaces are made: the same commands, run by a hub that is not root (this test's own user, or
// another one where the test runs as root).
TEST_F(ForkerTest, CommandsOfAHubThatIsNotRootComeFromItsForker)
{
    const uid_t user = ::getuid() == 0 ? 65534 : ::getuid();
    ::chmod(base_.c_str(), 0755);
    EXPECT_EQ(run_in_child(base_ + "/other", user, false,
                  "grep PPid /proc/$$/status; mkdir ~/planted 2>/dev/null || echo refused; echo 1 > ~/d0/f && "
                  "cat ~/d0/f; echo > /dev/shm/y && echo shm; id -u",
                  "PPid:\t0\nrefused\n1\nshm\n" + std::to_string(user) + "\n"),
        0)
        << "3: could not become that user, 6: a command differed (see above), 7: no forker was started";
}

// The other side, on any kernel: where Landlock is missing there is no domain to hold, and commands
// start from their namespace's init as they always did, the ordinary work in the project unchanged.
TEST(ForkerWithoutLandlock, CommandsRunFromTheirOwnInitWithoutAForker)
{
    test::TempHome t;
    const std::string base = std::filesystem::canonical(t.path()).string();
    auto probe = build_sandbox_policy(base + "/hub", { { "HOME", base } }, {});
    ASSERT_TRUE(probe) << probe.error().message;
    VINDO_REQUIRE_SANDBOX(*probe);
    const uid_t user = ::getuid() == 0 ? 65534 : ::getuid();
    ::chmod(base.c_str(), 0755);
    EXPECT_EQ(run_in_child(base + "/plain", user, true,
                  "grep PPid /proc/$$/status; echo 1 > p.txt && cat p.txt; echo 2 > ~/d0/f && cat ~/d0/f",
                  "PPid:\t1\n1\n2\n"),
        0)
        << "3: could not become that user or lose Landlock, 6: a command differed (see above), 7: a forker was "
           "started";
}
