#pragma once
// The two workspace tools that run a program from the hub itself (bash and grep, both under the
// sandbox), and the routing of any workspace tool call to the code that carries it out.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/tools/tools.hpp"
#include "util/async.hpp"
#include "util/json_fwd.hpp"

namespace vindo::engine {

// Receives live output of a running command, piece by piece, in order; never fails.
using ToolOutputSink = std::function<void(std::string_view)>;

// One call of any of the seven workspace tools: a name the workspace's mode does not offer gives
// the Outcome "Tool <name> not found"; arguments that fail the check give its error.
awaitable<Result<Outcome>> run_workspace_tool(
    Workspace workspace, std::string name, json arguments, ToolOutputSink sink, StopSignalPtr stop);

// bash -c <command> in the project folder under the sandbox, with a time limit (timeout seconds,
// 1 to 600, default 600), live output, and the last 2000 lines / 51,200 bytes in the reply.
awaitable<Result<Outcome>> run_bash_tool(Workspace workspace, json arguments, ToolOutputSink sink, StopSignalPtr stop);

// grep over the project under the sandbox; the output is read as it arrives and only what the
// result shows is kept; a stop kills the process group.
awaitable<Result<Outcome>> run_grep_tool(Workspace workspace, json arguments, StopSignalPtr stop);

// The tail of `text` that fits the reply bounds, and whether lines were left out.
std::pair<std::string, bool> last_lines(std::string_view text);

} // namespace vindo::engine
