#pragma once
// The file tools as the turn engine calls them: one `work-tool` child under the workspace's
// sandbox per call, cut short by the chat's stop.

#include <string>

#include "engine/tools/tools.hpp"
#include "util/async.hpp"
#include "util/json_fwd.hpp"

namespace vindo::engine {

// Runs `name` ("read", "ls", "find", "write", "edit" or the query "evidence") with `args` in a
// child and returns its Outcome unchanged, or an ApiError: ("stopped", "Filesystem tool stopped")
// when `stop` is raised first (the child is then killed with its group).
awaitable<Result<Outcome>> run_sandboxed_file_tool(
    Workspace workspace, std::string name, json args, StopSignalPtr stop);

} // namespace vindo::engine
