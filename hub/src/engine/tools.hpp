#pragma once
// The seven workspace tools of a chat's project: their definitions, the one argument check every
// call passes, the `Workspace` they run in, their result record and the path helpers they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_env.hpp"
#include "engine/tool_def.hpp"
#include "error.hpp"
#include "json.hpp"
#include "sandbox.hpp"

namespace vindo::engine {

// The result of a file tool or helper query; also the reply of the `work-tool` process, written
// as {"output", "is_error", "details"} in that order.
struct Outcome {
    std::string output;
    json details; // null when there are none
    bool is_error = false;
};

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

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The wire form of an Outcome, members in order "output", "is_error", "details".
std::string outcome_json(const Outcome& outcome);
// Reads a reply; all three members with their types are required, others ignored.
Result<Outcome> parse_outcome(std::string_view text);

} // namespace vindo::engine
