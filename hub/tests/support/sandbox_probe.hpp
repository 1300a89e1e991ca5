#pragma once
// Sandboxed children in tests: a workspace with a real sandbox, and whether this machine lets the
// launcher set the sandbox up at all.
//
// The sandbox tests may only skip where the kernel itself refuses the namespaces. Where the kernel
// allows them, a launcher that refuses is a failure, so a broken sandbox never hides behind a
// skip (in CI above all).

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "engine/tools/tools.hpp"
#include "sandbox/policy.hpp"

namespace vindo::test {

// Runs /bin/true under the sandbox. Nothing when that works; the launcher's complaint when the
// kernel refuses the namespaces (exit 125), so the caller can skip. An error when it cannot run,
// or when the launcher refuses although this kernel gives the namespaces it needs.
Result<std::optional<std::string>> sandbox_refusal(const Sandbox& sandbox);

// Whether this process can make the namespaces the launcher makes (checked in a forked child).
bool kernel_allows_namespaces();

// A workspace below `base` (an existing, canonical folder): project/ is the root, user/ the HOME,
// hub/ the hub's home (its outputs/chat/ the tools' output folder, which the workspace's commands
// may read), and a sandbox that also protects `protect`.
Result<engine::Workspace> sandboxed_workspace(const std::string& base, const std::vector<std::string>& protect);

// A mount namespace of a test's own, inside a user namespace of its own where the test does not run
// as root: mounts made in it need no right to mount on the machine, and no other test, nor any hub
// they start, sees them. A process holds it for as long as the object lives.
class OwnMountNamespace {
public:
    OwnMountNamespace();
    ~OwnMountNamespace();
    OwnMountNamespace(const OwnMountNamespace&) = delete;
    OwnMountNamespace& operator=(const OwnMountNamespace&) = delete;

    // Why the kernel gives this process no such namespace (user namespaces refused): the one reason
    // for a test to skip; empty when it did.
    const std::string& refused() const { return refused_; }
    // Runs `body` in a child process that joins the namespace; the body's complaint (empty when
    // it has none), or why the child could not join or ended abnormally.
    std::string run(const std::function<std::string()>& body) const;
    // A command that runs a program inside the namespace, as the caller's own user: the program
    // and its arguments follow it.
    std::vector<std::string> enter() const;

private:
    pid_t holder_ = -1;
    int release_ = -1; // the holder leaves when this end of its pipe closes
    std::string refused_;
    std::string failed_; // set up wrongly although the kernel gave it: `run` fails with this
};

} // namespace vindo::test

// Skips the test (saying why) only when the kernel refuses the sandbox's namespaces; fails it when
// the launcher cannot run or refuses on a kernel that allows them.
#define VINDO_REQUIRE_SANDBOX(sandbox)                                                                                 \
    do {                                                                                                               \
        auto vindo_refused_ = ::vindo::test::sandbox_refusal(sandbox);                                                 \
        ASSERT_TRUE(vindo_refused_) << vindo_refused_.error().message;                                                 \
        if (*vindo_refused_)                                                                                           \
            GTEST_SKIP() << "the kernel refuses the sandbox's namespaces here: " << **vindo_refused_;                  \
    } while (0)

// The same for the sandbox a hub with its home at `hub_home` gives the test's own HOME.
#define VINDO_REQUIRE_SANDBOX_FOR_HUB(hub_home)                                                                        \
    do {                                                                                                               \
        auto vindo_sandbox_ = ::vindo::build_sandbox_policy(                                                           \
            hub_home, { { "HOME", std::getenv("HOME") ? std::getenv("HOME") : "/" } }, {});                            \
        ASSERT_TRUE(vindo_sandbox_) << vindo_sandbox_.error().message;                                                 \
        VINDO_REQUIRE_SANDBOX(*vindo_sandbox_);                                                                        \
    } while (0)
