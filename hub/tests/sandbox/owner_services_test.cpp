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
    auto value = [&](const std::string& name) {
        std::size_t at = agent.out.find(name + "=");
        return at == std::string::npos
            ? std::string()
            : agent.out.substr(at + name.size() + 1, agent.out.find(';', at) - at - name.size() - 1);
    };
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

// What an agent's command serves at a socket answers that chat's next command, wherever the socket
// lies, while the same kind of server of the owner's stays hidden.
TEST_F(OwnerServicesTest, AnAgentsOwnSocketServerAnswersItsNextCommand)
{
    ASSERT_TRUE(tool_exists("/usr/bin/python3"));
    // Serves `pong` to as many connections as its second argument says, then ends.
    const std::string server = "import socket, os, sys\n"
                               "s = socket.socket(socket.AF_UNIX)\n"
                               "s.bind(sys.argv[1]); s.listen(4)\n"
                               "open(sys.argv[1] + '.ready', 'w').close()\n"
                               "for _ in range(int(sys.argv[2])):\n"
                               "    c, _ = s.accept(); c.sendall(b'pong\\n'); c.close()\n";
    test::write_file(base_ + "/project/server.py", server);
    const std::string client = "python3 -c \"import socket, sys; s = socket.socket(socket.AF_UNIX); "
                               "s.connect(sys.argv[1]); print(s.recv(16).decode().strip())\" ";
    // The owner's server of the same kind, in the project too: it answers once, outside.
    const std::string owner_sock = base_ + "/project/owner.sock";
    auto owners = outside("(python3 server.py " + owner_sock + " 1 >/dev/null 2>&1 &); for i in $(seq 1000); do [ -e "
        + owner_sock + ".ready ] && break; sleep 0.01; done");
    ASSERT_TRUE(owners.status.success());
    // Its one answer, which also ends it.
    AtExit stop { [&] { outside(client + owner_sock + " >/dev/null 2>&1; true"); } };

    fs::create_directories(base_ + "/svc");
    for (const std::string& at : { base_ + "/project/dev.sock", base_ + "/svc/db.sock" }) {
        SCOPED_TRACE(at);
        auto start = bash_tool("(python3 server.py " + at + " 2 >/dev/null 2>&1 &); for i in $(seq 1000); do [ -e " + at
            + ".ready ] && break; sleep 0.01; done; " + client + at);
        EXPECT_EQ(start.output, "pong\n");
        auto next = bash_tool(client + at + "; " + client + owner_sock + " 2>&1 | tail -1");
        EXPECT_EQ(next.output.rfind("pong\n", 0), 0u) << next.output;
        EXPECT_NE(next.output.find("Error"), std::string::npos) << next.output;
        fs::remove(at);
        fs::remove(at + ".ready");
    }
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
