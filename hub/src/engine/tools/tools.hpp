#pragma once
// The seven workspace tools of a chat's project: their definitions, the one argument check every
// call passes, the `Workspace` they run in, their result record and the path helpers they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool_def.hpp"
#include "process/child_env.hpp"
#include "sandbox/outcome.hpp"
#include "sandbox/policy.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"
#include "util/util.hpp"

namespace vindo::engine {

using sandbox::Outcome;
using sandbox::outcome_json;
using sandbox::parse_outcome;

// What one turn hands to the workspace tools.
struct Workspace {
    std::string root; // the project folder; relative tool paths resolve against it
    std::string outputs; // where the bash tool keeps long output
    std::optional<Sandbox> sandbox; // absent when the hub has none
    ChildEnvironment environment; // the child environment
    bool read_only = false; // the chat's mode is "read"
};

// read, ls, find, grep and, unless read-only, write, edit, bash, in that order.
std::vector<ToolDef> workspace_tool_definitions(bool read_only);
// {"type": "object", "properties", "required", "additionalProperties": false}.
json tool_schema(const json& properties, const std::vector<std::string>& required);
// Success, or ("invalid", the fault) for arguments that do not fit the schema.
Result<void> check_tool_arguments(const json& schema, const json& arguments);

// The member's text when it is a JSON string, else empty.
std::string arg_str(const json& arguments, std::string_view key);
// The member's value when it is a JSON integer from 0 to 2^64-1.
std::optional<std::uint64_t> arg_u64(const json& arguments, std::string_view key);

// The absolute path a tool path names: trimmed, "~/" expanded with the environment's HOME,
// relative paths joined onto the root. No normalisation.
std::string expand_home(const Workspace& workspace, std::string_view path);
// The path relative to `root` when it lies inside it (by whole components), else in full.
std::string relative_display_path(std::string_view root, std::string_view path);

// How many bytes at the end of `bytes` start a character that later bytes may still complete.
std::size_t incomplete_utf8_tail(std::string_view bytes);

} // namespace vindo::engine
