// A hub that is not root: its commands reach none of its user's IPC objects or keys either (the
// same probe as the service's test, run by another user where this test runs as root).

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/policy.hpp"
#include "support/owners_kernel_objects.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"

using namespace vindo;

// Forks a child that acts as a hub without root: it makes IPC objects and keys as its own user,
// then runs the probe for them through a sandboxed command. The child reports each outcome as an
// exit code, which the parent turns into the test's result.
TEST(KernelState, AHubThatIsNotRootSharesNoIpcObjectsOrKeys)
{
    test::TempHome t;
    const std::string base = std::filesystem::canonical(t.path()).string();
    // Built only to find out, before the fork, whether this machine can run the sandbox at all;
    // the child builds its own policy once it has its final user.
    auto probe = build_sandbox_policy(base + "/hub", { { "HOME", base } }, {});
    ASSERT_TRUE(probe) << probe.error().message;
    VINDO_REQUIRE_SANDBOX(*probe);
    const uid_t user = ::getuid() == 0 ? 65534 : ::getuid();
    std::filesystem::create_directories(base + "/user");
    std::filesystem::create_directories(base + "/project");
    ::chmod(base.c_str(), 0755);
    // Root made these folders, so after the switch to 65534 the child could not write in them
    // unless they change hands.
    if (::getuid() == 0) {
        for (const std::string& p : { base, base + "/user", base + "/project" })
            ASSERT_EQ(::chown(p.c_str(), user, user), 0);
    }

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it never returns into the test runner or destroys
    // its copy of `t`.
    if (child == 0) {
        // The group goes first: after setuid the process no longer has the privilege to change it.
        if (::getuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0))
            _exit(3);
        // Made after the switch, so the objects belong to the same user the command runs as, and
        // ownership alone would not keep it out.
        test::OwnersKernelObjects owners;
        if (!owners.failed().empty()) {
            std::fprintf(stderr, "%s\n", owners.failed().c_str());
            _exit(4);
        }
        const ChildEnvironment env { { "HOME", base + "/user" }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
        auto sandbox = build_sandbox_policy(base + "/hub", env, {});
        if (!sandbox)
            _exit(5);
        ChildCommand c;
        c.program = "/bin/sh";
        c.args = { "-c", owners.probe() };
        c.cwd = base + "/project";
        set_child_environment(c, env);
        auto wrapped = sandboxed_command(*sandbox, c);
        if (!wrapped)
            _exit(5);
        auto r = run_process(std::move(*wrapped), "", std::chrono::seconds(30));
        // A command that could not be run also ends in 6; the printed text tells the two apart.
        if (!r || r->out != test::OwnersKernelObjects::kNoneReached) {
            std::fprintf(stderr, "%s%s\n", r ? r->out.c_str() : "", r ? r->err.c_str() : r.error().message.c_str());
            _exit(6);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become that user, 4: could not make the objects, 6: the "
                                         "command reached them (see above)";
}
