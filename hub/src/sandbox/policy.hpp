#pragma once
// The agent sandbox: the profile that keeps every agent-driven process out of the hub's home, the
// desktop application's private web data and every protected path, and the wrapper that runs a
// command under it through the launcher `vindo-sandbox` installed beside the hub.
//
// Also the hub's end of the one-shot `work-tool` helper for internal queries.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/child_env.hpp"
#include "process/process.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {

namespace sandbox {
struct Outcome;
} // namespace sandbox

// Built once when the hub opens; never changed afterwards.
struct Sandbox {
    std::string profile;
    // Every protected path, as given and as resolved on disk: what the hub itself must not follow
    // a link into on an agent's behalf.
    std::vector<std::string> protected_paths;
    // The names no agent may write, make, remove or replace (the shells' start-up files and their
    // kin), as the profile lists them.
    std::vector<std::string> guarded_names;
    // The hub's folder that each command's /dev is made from.
    std::string dev_folder = {};
    // The chat whose commands run under this sandbox (empty for the hub's own queries, MCP servers
    // and ACP agents): its commands share the chat's process budget (util/chat_cgroups.hpp).
    std::string chat = {};
};

// `home` is the hub's home folder as given; `env` the child environment (HOME is taken from it,
// else from the hub's own environment); `protect` the --protect values in order. Writing is also
// denied in what the hub or its owner later trust: the folders that hold the hub's own executables
// (`hub_executable_folders`), and the folder import reads by default (VINDO_HUB_IMPORT_ROOT of
// `env`, else the companion application's folder below HOME), which agents can also not create.
Result<Sandbox> build_sandbox_policy(
    const std::string& home, const ChildEnvironment& env, const std::vector<std::string>& protect);
// The same for a hub that serves its web interface from `web`, which agents may then read but not
// change.
Result<Sandbox> build_sandbox_policy_serving(const std::string& home, const ChildEnvironment& env,
    const std::vector<std::string>& protect, const std::string& web);
// The same with the read-only folders (the executables' and the web interface's) given.
Result<Sandbox> build_sandbox_policy(const std::string& home, const ChildEnvironment& env,
    const std::vector<std::string>& protect, const std::vector<std::string>& executable_folders);

// The folder in the hub's home where the tools keep the full output of one chat's calls, as an
// absolute path.
std::string chat_outputs_folder(const std::string& home, const std::string& chat_id);
// The sandbox with reading allowed again below `folder` (absolute), for the commands of the one
// chat that folder belongs to: every other agent process keeps out of it.
Result<Sandbox> sandbox_reading(const Sandbox& sandbox, const std::string& folder);

// The real folders of the running executable, of the launcher and of the work-tool helper.
std::vector<std::string> hub_executable_folders();

// Whether `path` lies in or below `folder` (both absolute and normalised).
bool path_is_under(std::string_view path, std::string_view folder);

// A launcher opened once and run from its descriptor ever after, so replacing the file later
// changes nothing for this process.
struct SandboxLauncher {
    int fd = -1;
    std::string path; // as named
    std::string real_path; // the file the descriptor holds
    ~SandboxLauncher();
};

// Opens and checks a launcher. Refused ("sandbox_unavailable"): a missing or non-regular file, one
// that anyone other than its owner may write or that belongs to another user, and one that the
// hub's user could replace while `hub_exe` (the running hub) is out of that user's reach.
Result<std::shared_ptr<const SandboxLauncher>> open_sandbox_launcher(
    const std::string& path, const std::string& hub_exe);

// The hub's launcher, `vindo-sandbox` beside the running executable: opened by the first call,
// which the service makes at start, and the same (or the same refusal) for every later call.
Result<std::shared_ptr<const SandboxLauncher>> hub_sandbox_launcher();

// Lexical normalisation of an absolute path ("." and empty parts dropped, ".." applied).
Result<std::string> require_absolute_path(std::string_view path);
// The text as a quoted profile string.
Result<std::string> quote_profile_path(std::string_view text);

// What the launcher cannot enforce on this kernel, as one sentence for the hub's log; nothing
// when it lacks nothing the sandbox uses.
std::optional<std::string> sandbox_kernel_shortfall();

// The launcher the hub runs sandboxed commands through: `vindo-sandbox` beside the running
// executable.
Result<std::string> sandbox_launcher_path();

// A new command that runs `command` under the hub's launcher with the sandbox's profile, in the
// same working folder, with exactly the variables `command` sets, in a session of its own without
// a controlling terminal, tied to this process (the sandbox ends when it ends). Fails with
// "sandbox_unavailable" when the launcher was refused.
Result<ChildCommand> sandboxed_command(const Sandbox& sandbox, ChildCommand command);
// The same with the launcher given.
Result<ChildCommand> sandboxed_command_with(
    const std::shared_ptr<const SandboxLauncher>& launcher, const Sandbox& sandbox, ChildCommand command);

// The hub's own program: the running executable, or `vindo-hub` one folder up when that
// executable lies in a folder named "deps".
Result<std::string> hub_program_exe();

// The small program that serves `work-tool` requests, installed beside the hub's program so a
// file tool call does not pay for loading the whole hub.
inline constexpr std::string_view kWorkToolProgram = "vindo-work-tool";
// Where it is looked for: `kWorkToolProgram` in the folder of `hub_program_exe()`.
Result<std::string> work_tool_path();
// The helper's real path when it may be run for agents. Refused ("sandbox_helper"): a missing or
// non-regular file, one that anyone other than its owner may write or that belongs to another
// user, and one that the hub's user could replace while `hub_exe` is out of that user's reach.
Result<std::string> check_work_tool_program(const std::string& path, const std::string& hub_exe);
// The helper every file tool and helper query runs, checked on each call: the program at
// `work_tool_path()`, or the one named by `use_work_tool_exe`.
Result<std::string> work_tool_exe();
// Names another helper program for this process (a test executable that serves requests itself);
// nothing goes back to `work_tool_path()`.
void use_work_tool_exe(std::optional<std::string> path);

// Runs one helper query ("hash", "file_text", "instructions") under the sandbox and waits for it.
// A reply marked as an error becomes ("sandbox_execution", its output).
Result<sandbox::Outcome> run_work_tool_sandboxed(const Sandbox& sandbox, const std::string& name, const json& args);

} // namespace vindo
