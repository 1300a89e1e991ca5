#pragma once
// The agent sandbox: the profile that keeps every agent-driven process out of the hub's home, the
// desktop application's private web data and every protected path, and the wrapper that runs a
// command under it through the launcher `vindo-sandbox` installed beside the hub.
//
// Also the hub's end of the one-shot `work-tool` helper for internal queries.

#include <string>
#include <string_view>
#include <vector>

#include "process/child_env.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "process/process.hpp"
#include "sandbox/outcome.hpp"

namespace vindo {

// Built once when the hub opens; never changed afterwards.
struct Sandbox {
    std::string profile;
};

// `home` is the hub's home folder as given; `env` the child environment (HOME is taken from it,
// else from the hub's own environment); `protect` the --protect values in order.
Result<Sandbox> build_sandbox_policy(
    const std::string& home, const ChildEnvironment& env, const std::vector<std::string>& protect);

// Lexical normalisation of an absolute path ("." and empty parts dropped, ".." applied).
Result<std::string> require_absolute_path(std::string_view path);
// The text as a quoted profile string.
Result<std::string> quote_profile_path(std::string_view text);

// The launcher the hub runs sandboxed commands through: `vindo-sandbox` beside the running
// executable.
Result<std::string> sandbox_launcher_path();

// A new command that runs `command` under the launcher with the sandbox's profile, in the same
// working folder, with exactly the variables `command` sets. Fails with "sandbox_unavailable" when
// the launcher is not an existing regular file (checked on every call).
Result<ChildCommand> sandboxed_command(const Sandbox& sandbox, ChildCommand command);
// The same with the launcher named explicitly.
Result<ChildCommand> sandboxed_command_with(const std::string& launcher, const Sandbox& sandbox, ChildCommand command);

// The executable that serves `work-tool` requests: the running executable, or `vindo-hub` one
// folder up when that executable lies in a folder named "deps".
Result<std::string> work_tool_exe();

// Runs one helper query ("hash", "file_text", "instructions") under the sandbox and waits for it.
// A reply marked as an error becomes ("sandbox_execution", its output).
Result<sandbox::Outcome> run_work_tool_sandboxed(const Sandbox& sandbox, const std::string& name, const json& args);

} // namespace vindo
