#pragma once
// The fixture the launcher's tests share: a temporary base folder with the hub's home (hub/), a
// project (project/) and a user HOME (user/), the sandbox of that hub, and shell scripts run
// through the real launcher.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/policy.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"

namespace vindo::test {

class SandboxedShell : public ::testing::Test {
protected:
    // Creates project/ and user/, then the sandbox of hub/ that also protects `protect`. Skips the
    // test only where the kernel refuses the sandbox's namespaces (and fails it where it should not).
    void build_sandbox(const std::vector<std::string>& protect)
    {
        std::filesystem::create_directories(base_ + "/project");
        std::filesystem::create_directories(base_ + "/user");
        env_ = { { "HOME", base_ + "/user" }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
        ASSERT_NO_FATAL_FAILURE(rebuild_sandbox(protect));
        VINDO_REQUIRE_SANDBOX(sandbox_);
    }

    // The sandbox of hub/ again, for `env_` as it stands now, also protecting `protect`.
    void rebuild_sandbox(const std::vector<std::string>& protect = {})
    {
        auto sandbox = build_sandbox_policy(base_ + "/hub", env_, protect);
        ASSERT_TRUE(sandbox) << sandbox.error().message;
        sandbox_ = *sandbox;
    }

    ChildCommand shell(const std::string& script)
    {
        ChildCommand c;
        c.program = "/bin/sh";
        c.args = { "-c", script };
        c.cwd = base_ + "/project";
        set_child_environment(c, env_);
        return c;
    }

    Result<ProcessOutput> run(const std::string& script)
    {
        TRY_ASSIGN(ChildCommand wrapped, sandboxed_command(sandbox_, shell(script)));
        return run_process(std::move(wrapped), "", std::chrono::seconds(20));
    }

    TempHome t_;
    std::string base_ = std::filesystem::canonical(t_.path()).string();
    ChildEnvironment env_;
    Sandbox sandbox_;
};

} // namespace vindo::test
