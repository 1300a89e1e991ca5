#include "support/sandbox_probe.hpp"

#include <cstdio>
#include <filesystem>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.hpp"

namespace vindo::test {

bool kernel_allows_namespaces()
{
    pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        int flags = CLONE_NEWNS | CLONE_NEWPID;
        if (::getuid() != 0)
            flags |= CLONE_NEWUSER;
        _exit(::unshare(flags) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<std::optional<std::string>> sandbox_refusal(const Sandbox& sandbox)
{
    ChildCommand probe;
    probe.program = "/bin/true";
    TRY_ASSIGN(ChildCommand command, sandboxed_command(sandbox, probe));
    TRY_ASSIGN(ProcessOutput ran, run_process(command, ""));
    if (ran.status.success())
        return std::optional<std::string>();
    if (ran.status.code == 125 && !kernel_allows_namespaces()) {
        std::fprintf(stderr, "sandbox tests skipped: the kernel refuses the sandbox's namespaces: %s", ran.err.c_str());
        return std::optional<std::string>(ran.err);
    }
    return fail("sandbox_broken",
        "the sandbox launcher failed although this kernel allows its namespaces (the sandbox tests must run here): "
            + ran.err);
}

Result<engine::Workspace> sandboxed_workspace(const std::string& base, const std::vector<std::string>& protect)
{
    std::filesystem::create_directories(base + "/project");
    std::filesystem::create_directories(base + "/user");
    engine::Workspace ws;
    ws.root = base + "/project";
    ws.outputs = base + "/hub/outputs";
    ws.environment = { { "HOME", base + "/user" }, { "PATH", "/usr/bin:/bin" } };
    TRY_ASSIGN(ws.sandbox, build_sandbox_policy(base + "/hub", ws.environment, protect));
    return ws;
}

} // namespace vindo::test
