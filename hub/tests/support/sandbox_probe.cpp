#include "sandbox_probe.hpp"

#include <filesystem>

#include "process/process.hpp"

namespace vindo::test {

Result<std::optional<std::string>> sandbox_refusal(const Sandbox& sandbox)
{
    ChildCommand probe;
    probe.program = "/bin/true";
    TRY_ASSIGN(ChildCommand command, sandboxed_command(sandbox, probe));
    TRY_ASSIGN(ProcessOutput ran, run_process(command, ""));
    if (ran.status.code == 125)
        return std::optional<std::string>(ran.err);
    return std::optional<std::string>();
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
