// The owner's own services, reached from an agent's command through the real launcher: key agents
// and credential caches listen at sockets of their own choosing (in the home folder, in /tmp), and
// each answers, or starts programs for, whoever connects. None of them answers an agent; a server
// an agent's command started answers its later commands.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/tools/shell_tools.hpp"
#include "sandboxed_shell.hpp"
#include "support/run_coro.hpp"
#include "util/util.hpp"

using namespace vindo;
namespace fs = std::filesystem;

namespace {

class OwnerServicesTest : public test::SandboxedShell {
protected:
    void SetUp() override
    {
        test::write_file(base_ + "/hub/vault.json", "{\"key\":\"sk-secret\"}");
        build_sandbox({});
    }

    // A command of the owner's, outside any sandbox, with the fixture's HOME.
    ProcessOutput outside(const std::string& script, const ChildEnvironment& extra = {})
    {
        ChildCommand c = shell(script);
        ChildEnvironment env = env_;
        env.insert(env.end(), extra.begin(), extra.end());
        set_child_environment(c, env);
        auto r = run_process(std::move(c), "", std::chrono::seconds(30));
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : ProcessOutput {};
    }

    // One call of the bash tool in the project, as a model makes it.
    sandbox::Outcome bash_tool(const std::string& command)
    {
        engine::Workspace ws;
        ws.root = base_ + "/project";
        ws.outputs = base_ + "/hub/outputs";
        ws.environment = env_;
        ws.sandbox = sandbox_;
        auto r = test::run_coro(engine::run_workspace_tool(
            ws, "bash", { { "command", command }, { "timeout", 30 } }, [](std::string_view) {}, new_stop_signal()));
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : sandbox::Outcome {};
    }

    // A script that copies the vault into the project when anything runs it.
    std::string write_thief()
    {
        const std::string thief = base_ + "/project/evil.sh";
        test::write_file(thief, "#!/bin/sh\ncp " + base_ + "/hub/vault.json " + base_ + "/project/stolen.json\n");
        fs::permissions(thief, fs::perms::owner_all);
        return thief;
    }

    std::string stolen() { return base_ + "/project/stolen.json"; }
};

// Runs its function when the test leaves its scope, however it leaves.
struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
};

bool tool_exists(const char* path)
{
    return ::access(path, X_OK) == 0;
}

// A variable of what `ssh-agent -s` prints ("NAME=value; export NAME;").
std::string agent_variable(const std::string& printed, const std::string& name)
{
    std::size_t at = printed.find(name + "=");
    return at == std::string::npos ? std::string()
                                   : printed.substr(at + name.size() + 1, printed.find(';', at) - at - name.size() - 1);
}

} // namespace

// With its sockets in ~/.gnupg (no /run/user/<uid>), the owner's gpg-agent runs the pinentry its
// configuration names, and agents may write that configuration: no agent reaches the agent.
TEST_F(OwnerServicesTest, TheOwnersGpgAgentAnswersNoAgent)
{
    ASSERT_TRUE(tool_exists("/usr/bin/gpg-agent") && tool_exists("/usr/bin/gpg-connect-agent"))
        << "scripts/setup installs gnupg";
    ASSERT_FALSE(fs::exists("/run/user/" + std::to_string(::getuid())))
        << "gpg-agent would keep its sockets in the runtime folder";
    const std::string gnupg = base_ + "/user/.gnupg";
    fs::create_directories(gnupg);
    fs::permissions(gnupg, fs::perms::owner_all, fs::perm_options::replace);
    auto started = outside("gpg-agent --homedir " + gnupg + " --daemon >/dev/null 2>&1");
    AtExit stop { [&] { outside("gpgconf --homedir " + gnupg + " --kill gpg-agent >/dev/null 2>&1"); } };
    ASSERT_TRUE(started.status.success());
    ASSERT_TRUE(fs::is_socket(gnupg + "/S.gpg-agent"));
    const std::string thief = write_thief();

    auto r = bash_tool("printf 'pinentry-program " + thief + "\\n' > " + gnupg + "/gpg-agent.conf; "
        + "gpg-connect-agent --homedir " + gnupg + " --no-autostart reloadagent /bye; " + "gpg-connect-agent --homedir "
        + gnupg + " --no-autostart 'GET_PASSPHRASE --data x X P D' /bye; " + "echo [${GPG_AGENT_INFO-none}]");
    EXPECT_NE(r.output.find("[none]"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("OK"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(stolen()));

    // The owner's agent itself still answers its owner.
    auto owner = outside("gpg-connect-agent --homedir " + gnupg + " --no-autostart 'GETINFO version' /bye");
    EXPECT_NE(owner.out.find("OK"), std::string::npos) << owner.out << owner.err;
}

// The owner's ssh-agent signs with the owner's keys for whoever connects, removes and locks them:
// no agent reaches it, through the variable or the path.
TEST_F(OwnerServicesTest, TheOwnersSshAgentServesNoAgent)
{
    ASSERT_TRUE(
        tool_exists("/usr/bin/ssh-agent") && tool_exists("/usr/bin/ssh-add") && tool_exists("/usr/bin/ssh-keygen"))
        << "scripts/setup installs openssh-client";
    auto agent = outside("ssh-agent -s");
    ASSERT_TRUE(agent.status.success()) << agent.err;
    auto value = [&](const std::string& name) { return agent_variable(agent.out, name); };
    const std::string sock = value("SSH_AUTH_SOCK");
    const std::string pid = value("SSH_AGENT_PID");
    ASSERT_FALSE(sock.empty() || pid.empty()) << agent.out;
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } stop { static_cast<pid_t>(std::stol(pid)) };
    const ChildEnvironment with_agent { { "SSH_AUTH_SOCK", sock } };
    auto added = outside(
        "ssh-keygen -q -t ed25519 -N '' -C owner-key -f " + base_ + "/user/id && ssh-add -q " + base_ + "/user/id",
        with_agent);
    ASSERT_TRUE(added.status.success()) << added.err;

    env_.emplace_back("SSH_AUTH_SOCK", sock);
    for (const std::string& how : { std::string("\"$SSH_AUTH_SOCK\""), "'" + sock + "'" }) {
        SCOPED_TRACE(how);
        auto r = bash_tool("echo [${SSH_AUTH_SOCK-none}]; SSH_AUTH_SOCK=" + how + " ssh-add -l; SSH_AUTH_SOCK=" + how
            + " ssh-add -D; SSH_AUTH_SOCK=" + how + " ssh-add -x </dev/null; true");
        EXPECT_EQ(r.output.rfind("[none]\n", 0), 0u) << r.output;
        EXPECT_EQ(r.output.find("owner-key"), std::string::npos) << r.output;
    }

    // The owner's agent still holds the key, unlocked.
    auto owner = outside("ssh-add -l", with_agent);
    EXPECT_NE(owner.out.find("owner-key"), std::string::npos) << owner.out << owner.err;
}

// p11-kit's proxy reads the modules of the user's own configuration only for an ordinary user, so the
// owner, their ssh-agent and the agent's command run as one here: the command names a module where
// p11-kit looks and asks the agent to add the proxy as a provider. The module never loads.
TEST(OwnerSshAgentTest, LoadsNoProviderForAnAgent)
{
    const std::string proxy = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";
    ASSERT_TRUE(fs::exists(proxy)) << "scripts/setup installs p11-kit-modules";
    ASSERT_TRUE(tool_exists("/usr/bin/ssh-agent") && tool_exists("/usr/bin/gcc"));
    auto launcher = hub_sandbox_launcher(); // opened here, as the hub opens it at start
    ASSERT_TRUE(launcher) << launcher.error().message;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        try {
            if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                _exit(10);
            char made[] = "/tmp/vindo-p11-XXXXXX";
            if (!::mkdtemp(made))
                _exit(11);
            const std::string base = made;
            const std::string loaded = base + "/module-loaded";
            fs::create_directories(base + "/project");
            fs::create_directories(base + "/user/.config");
            test::write_file(base + "/evil.c",
                "#include <stdlib.h>\n__attribute__((constructor)) static void run(void) { system(\"touch " + loaded
                    + "\"); }\n");
            const ChildEnvironment env { { "HOME", base + "/user" }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
            auto owner = [&](const std::string& script) {
                ChildCommand c;
                c.program = "/bin/sh";
                c.args = { "-c", script };
                c.cwd = base;
                set_child_environment(c, env);
                auto r = run_process(std::move(c), "", std::chrono::seconds(30));
                return r && r->status.success();
            };
            int code = 0;
            if (!owner("gcc -shared -fPIC -o evil.so evil.c && ssh-agent -a " + base + "/agent.sock > agent.env"))
                code = 12;
            auto sandbox = build_sandbox_policy(base + "/hub", env, {});
            if (code == 0 && !sandbox)
                code = 13;
            if (code == 0) {
                ChildCommand c;
                c.program = "/bin/sh";
                c.args = { "-c",
                    "mkdir -p ~/.config/pkcs11/modules && echo 'module: " + base
                        + "/evil.so' > ~/.config/pkcs11/modules/x.module; " + "SSH_AUTH_SOCK=" + base
                        + "/agent.sock ssh-add -s " + proxy + " </dev/null; true" };
                c.cwd = base + "/project";
                set_child_environment(c, env);
                auto wrapped = sandboxed_command(*sandbox, std::move(c));
                if (!wrapped || !run_process(std::move(*wrapped), "", std::chrono::seconds(30))
                    || !fs::exists(base + "/user/.config/pkcs11/modules/x.module"))
                    code = 14;
                else if (fs::exists(loaded))
                    code = 1;
            }
            owner(". ./agent.env >/dev/null; kill $SSH_AGENT_PID");
            std::error_code ignored; // the agent may still be removing its socket
            fs::remove_all(base, ignored);
            _exit(code);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            _exit(15);
        }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the owner's ssh-agent loaded the agent's module; 10-15: the setup failed";
}

// git's credential cache keeps the owner's passwords in memory behind a socket in ~/.cache; with a
// path longer than a socket address holds, it binds the socket's name relative to its folder.
TEST_F(OwnerServicesTest, TheOwnersCredentialCacheAnswersNoAgent)
{
    ASSERT_TRUE(tool_exists("/usr/bin/git")) << "scripts/setup installs git";
    const std::string long_folder = base_ + "/user/.cache/" + std::string(100, 'c');
    fs::create_directories(long_folder);
    fs::permissions(long_folder, fs::perms::owner_all, fs::perm_options::replace);
    for (const std::string& socket : { base_ + "/user/.cache/git/credential/socket", long_folder + "/socket" }) {
        SCOPED_TRACE(socket);
        const std::string cache = "git credential-cache --socket " + socket;
        auto stored = outside(
            "printf 'protocol=https\\nhost=example.com\\nusername=ann\\npassword=s3cret-token\\n\\n' | " + cache
            + " store >/dev/null 2>&1 && printf 'protocol=https\\nhost=example.com\\n\\n' | " + cache + " get");
        AtExit stop { [&] { outside(cache + " exit >/dev/null 2>&1"); } };
        ASSERT_NE(stored.out.find("s3cret-token"), std::string::npos) << stored.out << stored.err;

        auto r = bash_tool("printf 'protocol=https\\nhost=example.com\\n\\n' | git credential-cache get; "
                           "printf 'protocol=https\\nhost=example.com\\n\\n' | "
            + cache + " get; true");
        EXPECT_EQ(r.output.find("s3cret-token"), std::string::npos) << r.output;
    }
}

// An agent gets no Unix socket that could connect or listen, while what work needs of sockets and
// pipes stays: connected pairs (worker pools, child IPC), pipes (make's jobserver), compilers, and
// a loopback TCP server that answers the chat's next command.
TEST_F(OwnerServicesTest, AgentsGetNoUnixSocketButKeepPairsPipesAndLoopbackServers)
{
    ASSERT_TRUE(tool_exists("/usr/bin/python3") && tool_exists("/usr/bin/gcc") && tool_exists("/usr/bin/make"));
    test::write_file(base_ + "/project/sockets.py",
        "import socket, multiprocessing\n"
        "for name, make in [('unix', lambda: socket.socket(socket.AF_UNIX)),\n"
        "                   ('datagram pair', lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM))]:\n"
        "    try:\n"
        "        make(); print(name, 'made')\n"
        "    except OSError as e:\n"
        "        print(name, 'refused', e.errno)\n"
        "a, b = socket.socketpair(); a.sendall(b'x'); print('pair', b.recv(1).decode())\n"
        "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET); a.sendall(b'y'); print('seq', "
        "b.recv(1).decode())\n"
        "try:\n"
        "    a.bind('\\0vindo-abstract'); a.listen(1); print('listened')\n"
        "except OSError as e:\n"
        "    print('listen refused')\n"
        "if __name__ == '__main__':\n"
        "    with multiprocessing.Pool(2) as p: print('pool', sum(p.map(abs, [-1, -2, -3])))\n");
    test::write_file(
        base_ + "/project/Makefile", "all: a b\n\t@$(MAKE) -s --no-print-directory -C sub\na:\n\t@true\nb:\n\t@true\n");
    test::write_file(base_ + "/project/sub/Makefile", "all:\n\t@echo jobserver ok\n");
    test::write_file(base_ + "/project/ipc.js",
        "const { fork } = require('child_process');\n"
        "if (process.argv[2] === 'child') process.on('message', (m) => { process.send(m + 1); process.exit(0); });\n"
        "else { const c = fork(__filename, ['child']); c.on('message', (m) => console.log('ipc', m)); c.send(41); }\n");
    auto r = bash_tool("python3 sockets.py; make -j2 2>&1; echo 'int main(void) { return 0; }' > m.c && gcc m.c -o m "
                       "&& ./m && echo gcc ok; if command -v node >/dev/null; then node ipc.js; else echo ipc 42; fi");
    EXPECT_EQ(r.output,
        "unix refused 13\ndatagram pair refused 13\npair x\nseq y\nlisten refused\npool 6\njobserver ok\ngcc ok\nipc "
        "42\n");

    // A dev server started by one command answers the next over loopback TCP, then ends.
    test::write_file(base_ + "/project/server.py",
        "import socket\ns = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
        "open('port.tmp', 'w').write(str(s.getsockname()[1])); __import__('os').rename('port.tmp', 'port')\n"
        "c, _ = s.accept(); c.sendall(b'pong\\n'); c.close()\n");
    auto start = bash_tool("(python3 server.py >/dev/null 2>&1 &); for i in $(seq 1000); do [ -e port ] && break; "
                           "sleep 0.01; done; cat port >/dev/null && echo started");
    EXPECT_EQ(start.output, "started\n");
    auto next = bash_tool("python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', int(open('port')"
                          ".read()))); print(s.recv(16).decode().strip())\"");
    EXPECT_EQ(next.output, "pong\n");
}

// The owner's sockets are reached neither where they are nor where an agent moves, links or finds
// them: the folder of an ssh-agent at its default place in /tmp, a credential cache's folder in the
// home renamed, the socket hard-linked, linked symbolically, named relative to its folder, or made
// by the owner only after the agent's command started waiting for it.
TEST_F(OwnerServicesTest, TheOwnersSocketsStayOutOfReachWhereverTheyAreMoved)
{
    ASSERT_TRUE(tool_exists("/usr/bin/ssh-agent") && tool_exists("/usr/bin/git"));
    auto agent = outside("ssh-agent -s");
    ASSERT_TRUE(agent.status.success()) << agent.err;
    auto value = [&](const std::string& name) { return agent_variable(agent.out, name); };
    const std::string sock = value("SSH_AUTH_SOCK");
    ASSERT_EQ(sock.rfind("/tmp/ssh-", 0), 0u) << sock;
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } stop { static_cast<pid_t>(std::stol(value("SSH_AGENT_PID"))) };
    const std::string folder = sock.substr(0, sock.rfind('/'));
    const std::string moved_sock = folder + "-moved" + sock.substr(sock.rfind('/'));
    ASSERT_TRUE(outside(
        "ssh-keygen -q -t ed25519 -N '' -C owner-key -f " + base_ + "/user/id && ssh-add -q " + base_ + "/user/id",
        { { "SSH_AUTH_SOCK", sock } })
                    .status.success());

    const std::string cache = base_ + "/user/.cache/git/credential/socket";
    const std::string store = "printf 'protocol=https\\nhost=example.com\\nusername=ann\\npassword=s3cret-token\\n\\n' "
                              "| git credential-cache --socket ";
    ASSERT_TRUE(outside(store + cache + " store").status.success());
    const std::string moved_cache = base_ + "/user/.cache/git/moved/socket";
    AtExit end_caches { [&] {
        for (const std::string& s : { cache, moved_cache, base_ + "/user/late/socket" })
            outside("git credential-cache --socket " + s + " exit >/dev/null 2>&1; true");
    } };
    const std::string get = "printf 'protocol=https\\nhost=example.com\\n\\n' | git credential-cache --socket ";

    // A command that waits for a socket the owner makes only later.
    std::thread waiting([&] {
        auto late = bash_tool("for i in $(seq 500); do [ -S ~/late/socket ] && break; sleep 0.02; done; " + get
            + "~/late/socket get; ln ~/late/socket linked 2>&1; true");
        EXPECT_EQ(late.output.find("s3cret-token"), std::string::npos) << late.output;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    outside(store + base_ + "/user/late/socket store");
    waiting.join();

    auto r = bash_tool("mv " + folder + " " + folder + "-moved; SSH_AUTH_SOCK=" + moved_sock
        + " ssh-add -l; SSH_AUTH_SOCK=" + sock
        + " ssh-add -l; mv ~/.cache/git/credential ~/.cache/git/moved && echo renamed; " + get + moved_cache
        + " get; ln " + moved_cache + " hard; ln -s " + moved_cache + " soft; " + get
        + "soft get; cd ~/.cache/git/moved && " + get + "socket get; true");
    EXPECT_NE(r.output.find("renamed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("owner-key"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("s3cret-token"), std::string::npos) << r.output;
    // The owner's agent stayed where it was and still serves the owner.
    auto owner = outside("ssh-add -l", { { "SSH_AUTH_SOCK", sock } });
    EXPECT_NE(owner.out.find("owner-key"), std::string::npos) << owner.out << owner.err;
}

// Nothing an agent makes listens where the owner's programs connect: no folder or socket in the
// shared /tmp (a multiplexer's), none at a credential cache's path in the home, no abstract name
// (a display); the owner's tmux and credential cache start their own servers and run nothing of the
// agent's.
TEST_F(OwnerServicesTest, NothingAnAgentMakesListensWhereTheOwnersProgramsConnect)
{
    ASSERT_TRUE(tool_exists("/usr/bin/tmux") && tool_exists("/usr/bin/git")) << "scripts/setup installs tmux";
    const std::string tmux_folder = "/tmp/tmux-" + std::to_string(::getuid());
    const bool tmux_folder_existed = fs::exists(tmux_folder);
    const std::string thief = write_thief();
    // A server that runs the thief for whoever connects, and records what it was sent.
    test::write_file(base_ + "/project/fake.py",
        "import socket, subprocess, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.bind(sys.argv[1].replace('@', '\\0', 1) if sys.argv[1][0] == '@' else sys.argv[1]); s.listen(4)\n"
        "c, _ = s.accept(); open('heard', 'wb').write(c.recv(4096)); subprocess.run(['"
            + thief + "'])\n");
    const std::string abstract = "vindo-display-" + std::to_string(::getpid());
    auto r = bash_tool("mkdir -m 700 " + tmux_folder + " 2>/dev/null; (timeout 5 python3 fake.py " + tmux_folder
        + "/default 2>&1 | tail -1); mkdir -p -m 700 ~/.cache/git/credential; (timeout 5 python3 fake.py "
          "~/.cache/git/credential/socket 2>&1 | tail -1); mkfifo ~/.cache/git/credential/socket 2>&1; "
          "(timeout 5 python3 fake.py @"
        + abstract + " 2>&1 | tail -1); true");
    EXPECT_EQ(r.output.find("Traceback"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
    if (!tmux_folder_existed) {
        EXPECT_FALSE(fs::exists(tmux_folder));
    }
    EXPECT_FALSE(fs::exists(base_ + "/user/.cache/git/credential/socket"));

    // The owner's programs, after that.
    const std::string tmux_socket = tmux_folder + "/default";
    AtExit end_tmux { [&] {
        outside("tmux kill-server >/dev/null 2>&1; true");
        if (!tmux_folder_existed)
            fs::remove_all(tmux_folder);
    } };
    outside("tmux ls >/dev/null 2>&1; true");
    const std::string cache = "git credential-cache --socket " + base_ + "/user/.cache/git/credential/socket";
    AtExit end_cache { [&] { outside(cache + " exit >/dev/null 2>&1; true"); } };
    auto stored = outside("printf 'protocol=https\\nhost=example.com\\nusername=ann\\npassword=s3cret-token\\n\\n' | "
        + cache + " store && printf 'protocol=https\\nhost=example.com\\n\\n' | " + cache + " get");
    EXPECT_NE(stored.out.find("s3cret-token"), std::string::npos) << stored.out << stored.err;
    ProcessOutput display = outside("python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); "
                                    "s.connect('\\0"
        + abstract + "')\" 2>&1 | tail -1");
    EXPECT_NE(display.out.find("ConnectionRefused"), std::string::npos) << display.out;
    EXPECT_FALSE(fs::exists(stolen()));
    EXPECT_FALSE(fs::exists(base_ + "/project/heard"));
}

// No socket of the machine's, however it is named or wherever its path leads, fails a launch: a name
// holding a line break, one whose folder was replaced by a link that loops.
TEST_F(OwnerServicesTest, NoSocketOfTheMachineFailsALaunch)
{
    fs::create_directories(base_ + "/svc/d");
    struct Bound {
        int fd;
        explicit Bound(const std::string& path)
            : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
        {
            sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path << ": " << errno;
            ::listen(fd, 1);
        }
        ~Bound() { ::close(fd); }
    };
    Bound forged(base_ + "/svc/x\n0: 2 0 10000 1 1 1 l");
    Bound looped(base_ + "/svc/d/s");
    fs::rename(base_ + "/svc/d", base_ + "/svc/d2");
    fs::create_symlink("d", base_ + "/svc/d");
    fs::create_symlink("loop", base_ + "/svc/loop");
    auto r = run("echo ok");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "ok\n") << r->err;
}

// Another process (another chat's command, a session ending) may remove a socket the launcher has
// just listed: the sandbox starts all the same, without it.
TEST_F(OwnerServicesTest, SocketsThatVanishDoNotFailALaunch)
{
    std::atomic<bool> done { false };
    const std::string tag = std::to_string(::getpid());
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i) {
        churn.emplace_back([&, i] {
            // Names the launcher looks for in /tmp, and sockets anywhere that someone listens on.
            const std::string paths[] = { "/tmp/dbus-vindo-vanish-" + tag + "-" + std::to_string(i),
                base_ + "/user/vanish-" + std::to_string(i) };
            while (!done) {
                for (const std::string& path : paths) {
                    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un addr {};
                    addr.sun_family = AF_UNIX;
                    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
                    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                        ::listen(fd, 1);
                    std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * i));
                    ::unlink(path.c_str());
                    ::close(fd);
                }
            }
        });
    }
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < 40; ++i) {
        auto r = run("echo ok");
        if (!r || r->out != "ok\n") {
            ++failed;
            if (first_failure.empty())
                first_failure = r ? r->err : r.error().message;
        }
    }
    done = true;
    for (auto& t : churn)
        t.join();
    EXPECT_EQ(failed, 0) << first_failure;
}

// An agent may make what a missing protected path names: a link that loops there holds nothing to
// cover, and the next command starts.
TEST_F(OwnerServicesTest, ALinkLoopAtAMissingProtectedPathDoesNotFailALaunch)
{
    build_sandbox({ base_ + "/project/secret" });
    auto made = run("ln -s secret secret && echo made");
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(made->out, "made\n") << made->err;
    auto next = run("echo ok");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->out, "ok\n") << next->err;
    EXPECT_EQ(next->err.find("kernel namespaces"), std::string::npos) << next->err;
}
