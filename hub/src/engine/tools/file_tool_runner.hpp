#pragma once
// The hub's end of the file tools: each call runs in a one-shot `work-tool` child under the
// workspace's sandbox. The asynchronous entry point `run_sandboxed_file_tool` lives in
// `engine/file_tool_async.hpp`; this header holds the steps it shares with the blocking form.

#include <chrono>
#include <string>

#include "engine/tools/tools.hpp"
#include "process/process.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo::engine {

// A file-tool child that runs this long is stuck (reads and walks are bounded well below it).
inline constexpr std::chrono::milliseconds kFileToolDeadline { 120000 };
// How long a stopped helper may take to finish a write it has begun before it is killed.
inline constexpr std::chrono::milliseconds kFileToolStopGrace { 60000 };

// The wrapped `work-tool` command for the workspace: fails with "sandbox_unavailable" when the
// workspace has no sandbox or the launcher is missing, or with the helper lookup's error.
Result<ChildCommand> file_tool_command(const Workspace& ws);
// The request text {"args", "name", "readOnly", "root"}.
Result<std::string> file_tool_request(const Workspace& ws, const std::string& name, const json& args);
// The child's reply: its Outcome unchanged, or "sandbox_execution" when it did not exit cleanly.
Result<Outcome> file_tool_reply(const ExitStatus& status, const std::string& out, const std::string& err);

// The whole exchange, blocking the calling thread (with the deadline above).
Result<Outcome> run_file_tool_blocking(const Workspace& ws, const std::string& name, const json& args);

} // namespace vindo::engine
