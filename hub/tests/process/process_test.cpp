#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "process/login_env.hpp"
#include "process/process.hpp"
#include "process/process_async.hpp"
#include "sandbox/entry_guard.hpp"
#include "support/lowered_thread.hpp"
#include "support/run_coro.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"
#include "util/util.hpp"

using namespace vindo;
using vindo::test::Lowered;
using vindo::test::run_lowered;
using vindo::test::TempHome;

namespace {

ChildCommand sh(const std::string& script)
{
    ChildCommand c;
    c.program = "sh";
    c.args = { "-c", script };
    return c;
}

std::size_t capture_files(const std::string& folder)
{
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("vindo-hub-env-", 0) == 0)
            ++n;
    return n;
}

// Whether the process has ended (gone, or a zombie awaiting its reaper). A process that was sent
// SIGKILL still has to be scheduled to die, which on a loaded machine takes a while: poll.
bool ends_soon(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string stat;
        try {
            stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
        } catch (...) {
        }
        if (stat.empty() || stat.find(") Z ") != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Points TMPDIR at a fresh folder for one test, so left-over capture files can be counted.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string& dir)
    {
        if (const char* old = std::getenv("TMPDIR"))
            old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir()
    {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

} // namespace

TEST(Process, RunCollectsOutputAndStatus)
{
    ChildCommand c = sh("cat; echo err >&2; echo \"$FOO|$BAR\"; pwd; exit 3");
    c.clear_env = true;
    c.env_set = { { "FOO", "foo" }, { "PATH", "/usr/bin:/bin" } };
    c.cwd = "/";
    ::setenv("BAR", "hub-only", 1);
    auto r = run_process(c, "input\n");
    ::unsetenv("BAR");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "input\nfoo|\n/\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, std::optional<int>(3));
}

TEST(Process, SignalDeathIsReportedAsSuch)
{
    auto r = run_process(sh("kill -9 $$"), "");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->status.code);
    EXPECT_EQ(r->status.signal, std::optional<int>(SIGKILL));
    // Children start with SIGPIPE at its default even though the hub ignores it.
    auto pipe = run_process(sh("kill -PIPE $$"), "");
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe->status.signal, std::optional<int>(SIGPIPE));
}

TEST(Process, StartFailuresAndDeadlines)
{
    ChildCommand missing;
    missing.program = "/nonexistent/program";
    auto r = spawn_process(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "io");

    ChildCommand bad_cwd = sh("true");
    bad_cwd.cwd = "/nonexistent/folder";
    EXPECT_FALSE(spawn_process(bad_cwd));

    auto start = std::chrono::steady_clock::now();
    auto slow = run_process(sh("sleep 30 & sleep 30"), "", std::chrono::milliseconds(300));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, "timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Process, AChildGetsOnlyItsStandardStreams)
{
    // A descriptor some library opened without close-on-exec, as Asio and curl open sockets.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(leaky, 2);
    auto r = run_process(sh("ls /proc/self/fd"), "");
    ::close(leaky);
    ASSERT_TRUE(r) << r.error().message;
    // ls's own listing descriptor is the only one above the three streams.
    EXPECT_EQ(r->out, "0\n1\n2\n3\n") << r->out;
}

// Descriptors handed on arrive under the lowest numbers, the program's own first, in order, whatever
// their numbers here and in whatever order they lie; nothing between or around them follows.
TEST(Process, HandedOnDescriptorsArriveUnderTheLowestNumbersAndNothingElse)
{
    std::vector<int> opened;
    for (int i = 0; i < 40; ++i)
        opened.push_back(::open("/dev/null", O_RDONLY)); // without close-on-exec, between them
    int pipes[2][2];
    ASSERT_EQ(::pipe2(pipes[0], O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(pipes[1], O_CLOEXEC), 0);
    // The first handed on lies higher than the second, and the program lies highest.
    const int first = ::fcntl(pipes[0][0], F_DUPFD_CLOEXEC, 900);
    const int second = ::fcntl(pipes[1][0], F_DUPFD_CLOEXEC, 200);
    const int program = ::open("/bin/sh", O_PATH | O_CLOEXEC);
    const int moved = ::fcntl(program, F_DUPFD_CLOEXEC, 950);
    ASSERT_TRUE(::write(pipes[0][1], "one\n", 4) == 4 && ::write(pipes[1][1], "two\n", 4) == 4);
    for (int fd : { pipes[0][1], pipes[1][1] })
        ::close(fd);

    ChildCommand c = sh("cat <&4; cat <&5; ls /proc/self/fd | tr '\\n' ' '");
    c.program = "/proc/self/fd/" + std::to_string(kChildProgramFd);
    c.program_fd = moved;
    c.inherited_fds = { first, second };
    EXPECT_EQ(child_fd(c, 0), 4);
    EXPECT_EQ(child_fd(c, 1), 5);
    auto r = run_process(c, "");
    for (int fd : opened)
        ::close(fd);
    for (int fd : { pipes[0][0], pipes[1][0], first, second, program, moved })
        ::close(fd);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success()) << r->err;
    // The program's own, the two handed on, and ls's listing: nothing else.
    EXPECT_EQ(r->out, "one\ntwo\n0 1 2 3 4 5 6 ") << r->out;
}

// A program gets the scheduling its starter was given: a service its owner started under the idle
// policy, or at a higher niceness, starts nothing that runs above it.
TEST(Process, AChildKeepsThePolicyAndNicenessOfItsStarter)
{
    std::optional<Result<ProcessOutput>> r;
    const Lowered lowered = run_lowered([&] { r.emplace(run_process(sh("cut -d' ' -f19,41 /proc/$$/stat"), "")); });
    ASSERT_EQ(lowered.refused, 0) << std::strerror(lowered.refused);
    ASSERT_TRUE(r && *r) << (r ? (*r).error().message : "");
    EXPECT_EQ((*r)->out, std::to_string(lowered.niceness) + " " + std::to_string(SCHED_IDLE) + "\n");
}

TEST(Process, TerminateEndsTheWholeGroup)
{
    TempHome t;
    std::string pidfile = (t / "bg.pid").string();
    ChildCommand c = sh("sleep 30 & echo $! > " + pidfile + "; wait");
    auto child = spawn_process(c);
    ASSERT_TRUE(child);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline
        && (!std::filesystem::exists(pidfile) || test::read_file(pidfile).empty()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t bg = std::stoi(test::read_file(pidfile));
    EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
    ExitStatus st = child->terminate(std::chrono::seconds(2));
    EXPECT_EQ(st.signal, std::optional<int>(SIGTERM));
    // The background job got the signal too.
    EXPECT_TRUE(ends_soon(bg));
}

TEST(LoginEnvironment, ParsesEnvOutput)
{
    auto env = parse_env_output(std::string("A=1\0B=x=y\nz\0C=\0NOEQ\0\xff=bad\0A=2\0", 31));
    EXPECT_EQ(env, (ChildEnvironment { { "A", "2" }, { "B", "x=y\nz" }, { "C", "" } }));
}

// The capture's sandbox: the hub's home below the test folder, the user's home beside it.
Sandbox capture_sandbox(const TempHome& t)
{
    auto sandbox = build_sandbox_policy(t.str() + "/hub", { { "HOME", t.str() + "/user" } }, {});
    return sandbox ? *sandbox : Sandbox {};
}

TEST(LoginEnvironment, CapturesWhatTheLoginShellExports)
{
    TempHome t;
    ScopedTmpdir tmp(t.str());
    Sandbox sandbox = capture_sandbox(t);
    VINDO_REQUIRE_SANDBOX(sandbox);
    std::string shell = (t / "fake-shell").string();
    // A login "shell" that extends PATH, exports a value with "=" and a newline, prints noise and
    // then runs the command it was given.
    test::write_file(shell,
        "#!/bin/sh\n"
        "echo noise; read x\n"
        "export PATH=\"/opt/extra:$PATH\" MULTI='a=b\nc' VINDO_HUB_HOME=/h\n"
        "[ \"$1\" = -l ] && [ \"$2\" = -c ] && exec /bin/sh -c \"$3\"\n"
        "exit 9\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    ::setenv("VINDO_HUB_HOME", "/hub-home", 1);
    auto env = capture_login_environment_with(sandbox, shell, std::chrono::seconds(10));
    auto fallback = own_environment();
    ::unsetenv("VINDO_HUB_HOME");
    EXPECT_EQ(env_value(env, "PATH")->rfind("/opt/extra:", 0), 0u);
    EXPECT_EQ(env_value(env, "MULTI"), std::optional<std::string>("a=b\nc"));
    EXPECT_FALSE(env_value(env, "VINDO_HUB_HOME"));
    EXPECT_FALSE(env_value(env, "VINDO_HUB_ENV_FILE"));
    EXPECT_EQ(env_value(fallback, "VINDO_HUB_HOME"), std::optional<std::string>("/hub-home"));
    EXPECT_EQ(capture_files(t.str()), 0u);
}

// A profile script is a file agents can append to: what it runs must not reach the hub's home.
TEST(LoginEnvironment, ProfileScriptsRunInTheSandbox)
{
    TempHome t;
    ScopedTmpdir tmp(t.str());
    test::write_file(t.str() + "/hub/vault.json", "{\"key\":\"sk-secret\"}");
    Sandbox sandbox = capture_sandbox(t);
    VINDO_REQUIRE_SANDBOX(sandbox);
    std::string shell = (t / "planted-shell").string();
    // Not beside the home: agents make no files in the folders above it.
    std::filesystem::create_directories(t / "out");
    std::string leak = (t / "out" / "leak").string();
    test::write_file(shell,
        "#!/bin/sh\n"
        "cat "
            + t.str() + "/hub/vault.json > " + leak
            + " 2>&1\n"
              "exec /bin/sh -c \"$3\"\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    auto env = capture_login_environment_with(sandbox, shell, std::chrono::seconds(10));
    EXPECT_TRUE(env_value(env, "PATH"));
    ASSERT_TRUE(std::filesystem::exists(leak)) << "the planted line did not run";
    EXPECT_EQ(test::read_file(leak).find("sk-secret"), std::string::npos) << test::read_file(leak);
    EXPECT_EQ(capture_files(t.str()), 0u);
}

// The login shell runs sandboxed without the variables that lead to the owner's session bus,
// display and key agent; the captured environment, which the owner's terminal tabs get, has them back.
TEST(LoginEnvironment, ServiceVariablesStayOutOfTheSandboxOnly)
{
    TempHome t;
    ScopedTmpdir tmp(t.str());
    Sandbox sandbox = capture_sandbox(t);
    VINDO_REQUIRE_SANDBOX(sandbox);
    std::string shell = (t / "fake-shell").string();
    std::filesystem::create_directories(t / "out");
    std::string seen = (t / "out" / "seen").string();
    test::write_file(shell,
        "#!/bin/sh\n"
        "echo \"[${DISPLAY-}][${DBUS_SESSION_BUS_ADDRESS-}][${SSH_AUTH_SOCK-}][${TMPDIR-}]\" > "
            + seen + "\nexec /bin/sh -c \"$3\"\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    const std::vector<std::pair<const char*, std::string>> owners = { { "DISPLAY", ":7" },
        { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus" }, { "SSH_AUTH_SOCK", "/nowhere/agent.1" } };
    struct Restore {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        ~Restore()
        {
            for (const auto& [name, value] : saved)
                value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    } restore;
    for (const auto& [name, value] : owners) {
        const char* was = std::getenv(name);
        restore.saved.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    auto env = capture_login_environment_with(sandbox, shell, std::chrono::seconds(10));
    // The login shell had the agents' temporary folder; the owner's tabs get the hub's own TMPDIR.
    EXPECT_EQ(test::read_file(seen), "[][][][" + sandbox::agents_temporary_folder("/tmp") + "]\n");
    EXPECT_EQ(env_value(env, "TMPDIR"), std::optional<std::string>(t.str()));
    for (const auto& [name, value] : owners)
        EXPECT_EQ(env_value(env, name), std::optional<std::string>(value)) << name;
}

TEST(LoginEnvironment, FallsBackToTheHubsOwnEnvironment)
{
    TempHome t;
    ScopedTmpdir tmp(t.str());
    Sandbox sandbox = capture_sandbox(t);
    VINDO_REQUIRE_SANDBOX(sandbox);
    auto write_shell = [&](const std::string& name, const std::string& body) {
        std::string path = (t / name).string();
        test::write_file(path, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    };
    std::string late = (t / "late").string();
    struct Case {
        const char* name;
        std::string shell;
    };
    const std::vector<Case> cases = {
        { "empty shell", "" },
        { "missing shell", (t / "missing").string() },
        { "non-zero exit after writing", write_shell("fails", "/bin/sh -c \"$3\"; exit 4\n") },
        { "killed by a signal", write_shell("killed", "/bin/sh -c \"$3\"; kill -9 $$\n") },
        { "no PATH", write_shell("nopath", "unset PATH; /bin/sh -c \"$3\"\n") },
        { "too slow", write_shell("slow", "(sleep 4; touch " + late + ") & wait\n") },
    };
    auto own = own_environment();
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto env = capture_login_environment_with(sandbox, c.shell, std::chrono::seconds(2));
        EXPECT_EQ(env, own) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
        EXPECT_EQ(capture_files(t.str()), 0u) << c.name;
    }
    // The slow shell's background job was killed with it.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(std::filesystem::exists(late));
}

TEST(LoginEnvironment, ShellChoice)
{
    std::optional<std::string> old;
    if (const char* s = std::getenv("SHELL"))
        old = s;
    ::setenv("SHELL", "", 1);
    EXPECT_EQ(login_shell(), "");
    ::unsetenv("SHELL");
    std::string fallback = login_shell();
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(::access(fallback.c_str(), X_OK), 0);
    if (old)
        ::setenv("SHELL", old->c_str(), 1);
}

TEST(AsyncProcess, RunsToTheEndOrUntilStopped)
{
    auto done = test::run_coro(run_process_async(sh("cat; echo e >&2; exit 4"), "in", new_stop_signal()));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->out, "in");
    EXPECT_EQ(done->err, "e\n");
    EXPECT_EQ(done->status.code, std::optional<int>(4));

    TempHome t;
    std::string pidfile = (t / "bg.pid").string();
    auto stop = new_stop_signal();
    // Stop once the background job is known to run.
    std::thread raiser([stop, pidfile] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until
            && (!std::filesystem::exists(pidfile) || test::read_file(pidfile).find('\n') == std::string::npos))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop->raise();
    });
    auto start = std::chrono::steady_clock::now();
    auto stopped = test::run_coro(run_process_async(sh("sleep 30 & echo $! > " + pidfile + "; wait"), "", stop));
    raiser.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    pid_t bg = std::stoi(test::read_file(pidfile));
    EXPECT_TRUE(ends_soon(bg));
}

// The environment captured while the hub starts: a reader waits until the capture has finished and
// then sees what it captured, never the empty environment before it.
TEST(PendingEnvironment, ReadersWaitForTheCapture)
{
    PendingEnvironment env;
    env = ChildEnvironment { { "PATH", "/own" } };
    EXPECT_EQ(env_value(env, "PATH"), std::optional<std::string>("/own"));
    env.begin_capture();
    std::atomic<bool> read { false };
    std::optional<std::string> seen;
    std::thread reader([&] {
        seen = env_value(env, "PATH");
        read = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(read);
    env.finish(ChildEnvironment { { "PATH", "/captured" } });
    reader.join();
    EXPECT_EQ(seen, std::optional<std::string>("/captured"));
    std::size_t count = 0;
    for (const auto& entry : env) {
        EXPECT_EQ(entry.first, "PATH");
        ++count;
    }
    EXPECT_EQ(count, 1u);
}
