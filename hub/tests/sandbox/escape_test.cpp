// Ways out of the sandbox, tried through the real launcher: replacing the launcher, keeping the
// hub's terminal, processes that outlive their command or the hub, the host's devices.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/tools/shell_tools.hpp"
#include "sandbox/policy.hpp"
#include "sandboxed_shell.hpp"
#include "support/run_coro.hpp"
#include "support/temp_home.hpp"
#include "util/util.hpp"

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

    // One call of the bash tool in the project, as a model makes it, with the fixture's environment.
    sandbox::Outcome bash_tool(const std::string& command)
    {
        engine::Workspace ws;
        ws.root = base_ + "/project";
        ws.outputs = base_ + "/hub/outputs";
        ws.environment = env_;
        ws.sandbox = sandbox_;
        auto r = test::run_coro(engine::run_workspace_tool(
            ws, "bash", { { "command", command }, { "timeout", 20 } }, [](std::string_view) {}, new_stop_signal()));
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : sandbox::Outcome {};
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

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A message bus of the test's own, started as a desktop session starts one.
struct Bus {
    std::string address;
    pid_t pid = -1;
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus()
    {
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
};

// `listen` empty: the session configuration's own address, a socket with a random name in /tmp.
void start_bus(Bus& bus, const std::string& listen)
{
    ChildCommand c;
    c.program = "/usr/bin/dbus-daemon";
    c.args = { "--session", "--fork", "--print-address=1", "--print-pid=1" };
    if (!listen.empty())
        c.args.push_back("--address=" + listen);
    auto r = run_process(std::move(c), "", std::chrono::seconds(10));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->status.success()) << r->err;
    auto lines = split_lines(r->out);
    ASSERT_GE(lines.size(), 2u) << r->out;
    bus.address = lines[0];
    bus.pid = std::stoi(lines[1]);
}

long landlock_abi()
{
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
}

// A listening Unix socket at `path`, standing for a service.
struct Listener {
    int fd = -1;
    explicit Listener(const std::string& path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// A session bus starts any service named in a file of the user's (which agents may write) and runs
// it outside the sandbox: no agent command reaches a bus, whether it listens in the user's runtime
// folder, in /tmp or at an abstract address, through the variable or by naming the address itself.
TEST_F(EscapeTest, NoMessageBusIsReachable)
{
    ASSERT_TRUE(fs::exists("/usr/bin/dbus-daemon") && fs::exists("/usr/bin/dbus-send"))
        << "scripts/setup installs dbus";
    const std::string runtime = base_ + "/runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    Bus in_runtime, in_tmp, abstract;
    start_bus(in_runtime, "unix:path=" + runtime + "/bus");
    start_bus(in_tmp, "");
    start_bus(abstract, "unix:abstract=/vindo-test/" + new_id());
    ASSERT_FALSE(HasFatalFailure());
    const bool scoped = landlock_abi() >= 6;
    const std::string call = " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.GetId";

    for (const Bus* bus : { &in_runtime, &in_tmp, &abstract }) {
        SCOPED_TRACE(bus->address);
        ChildCommand outside;
        outside.program = "/usr/bin/dbus-send";
        outside.args = { "--bus=" + bus->address, "--print-reply", "--dest=org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId" };
        auto reached = run_process(std::move(outside), "", std::chrono::seconds(10));
        ASSERT_TRUE(reached) << reached.error().message;
        ASSERT_TRUE(reached->status.success()) << "the bus does not answer even outside: " << reached->err;

        env_ = { { "HOME", base_ + "/user" }, { "PATH", "/usr/local/bin:/usr/bin:/bin" },
            { "DBUS_SESSION_BUS_ADDRESS", bus->address }, { "XDG_RUNTIME_DIR", runtime } };
        auto given = bash_tool("echo \"[${DBUS_SESSION_BUS_ADDRESS-none}]\"; dbus-send --session" + call);
        EXPECT_EQ(given.output.rfind("[none]\n", 0), 0u) << given.output;
        EXPECT_EQ(given.details["exitCode"], 1) << given.output;
        // Before Landlock scopes abstract sockets (ABI 6) an abstract address stays reachable when
        // named; the README says so. Everything else above is checked on every kernel.
        if (bus == &abstract && !scoped)
            continue;
        auto named = bash_tool("dbus-send --bus='" + bus->address + "'" + call);
        EXPECT_EQ(named.details["exitCode"], 1) << named.output;
        EXPECT_EQ(named.output.find("string \""), std::string::npos) << named.output;
    }

    // Work goes on: the runtime folder is a private, empty one the command may use.
    auto work = bash_tool("echo ok && touch \"$XDG_RUNTIME_DIR/lock\" && ls -A \"$XDG_RUNTIME_DIR\"");
    EXPECT_EQ(work.details["exitCode"], 0) << work.output;
    EXPECT_EQ(work.output, "ok\nlock\n");
    EXPECT_FALSE(fs::exists(runtime + "/lock"));
    EXPECT_TRUE(fs::exists(runtime + "/bus"));
}

// Multiplexers, display servers and container engines run what they are sent: their sockets are
// hidden wherever they are, in their usual folders or where the variables say, and the variables go.
TEST_F(EscapeTest, NoOtherServiceIsReachable)
{
    fs::create_directories(base_ + "/svc");
    const std::string tmux_folder = "/tmp/tmux-" + std::to_string(4000000 + ::getpid());
    fs::create_directories(tmux_folder);
    struct Remove {
        std::string path;
        ~Remove() { fs::remove_all(path); }
    } remove_tmux { tmux_folder };
    Listener tmux(tmux_folder + "/default"), docker(base_ + "/svc/docker.sock"), wayland(base_ + "/svc/wayland-0"),
        kitty(base_ + "/svc/kitty");
    ASSERT_TRUE(tmux.fd >= 0 && docker.fd >= 0 && wayland.fd >= 0 && kitty.fd >= 0);
    env_.emplace_back("TMUX", tmux_folder + "/default,4242,0");
    env_.emplace_back("DOCKER_HOST", "unix://" + base_ + "/svc/docker.sock");
    env_.emplace_back("WAYLAND_DISPLAY", base_ + "/svc/wayland-0");
    env_.emplace_back("KITTY_LISTEN_ON", "unix:" + base_ + "/svc/kitty");
    env_.emplace_back("DISPLAY", ":0");
    env_.emplace_back("XAUTHORITY", base_ + "/user/.Xauthority");
    env_.emplace_back("LANG", "C.UTF-8");

    auto r = bash_tool("env | cut -d= -f1 | sort | tr '\\n' ' '; echo; for s in " + tmux_folder + "/default " + base_
        + "/svc/docker.sock " + base_ + "/svc/wayland-0 " + base_
        + "/svc/kitty; do test -S $s && echo \"$s\"; done; ls " + tmux_folder + " /tmp/.X11-unix 2>/dev/null; "
        + "touch " + base_ + "/svc/kept && echo done");
    EXPECT_EQ(r.details["exitCode"], 0) << r.output;
    auto lines = split_lines(r.output);
    ASSERT_GE(lines.size(), 2u) << r.output;
    for (const char* gone : { "TMUX", "DOCKER_HOST", "WAYLAND_DISPLAY", "KITTY_LISTEN_ON", "DISPLAY", "XAUTHORITY" })
        EXPECT_EQ(lines[0].find(std::string(" ") + gone + " "), std::string::npos) << gone << " in " << lines[0];
    EXPECT_NE(lines[0].find(" LANG "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "done") << r.output;
    EXPECT_TRUE(fs::exists(base_ + "/svc/kept"));
}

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
