#pragma once
// The hub's tools that every turn offers, and the hub's block of the turn instructions.

#include <optional>
#include <string>
#include <vector>

#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_def.hpp"
#include "util/error.hpp"

namespace vindo {

struct Sandbox;

// In this order, each family only once its owner is part of the hub: the agent tools, the task
// board tools, the memory tools, and the mcp tool when an MCP server is enabled.
std::vector<engine::ToolDef> turn_tool_definitions(const ToolContext& context);

// The team text, the board paragraph (root chat or sub-agent) and the memory core, the non-empty
// ones joined with one empty line.
std::string task_board_instructions(const ToolContext& context);

// The instructions of a turn's request: the home folder's and the project's instruction files
// composed with the hub block. Blocking (it may run the sandboxed helper).
Result<std::string> turn_instructions(const std::optional<std::string>& project_folder,
    const std::optional<std::string>& home, const std::string& hub_block, const Sandbox& sandbox);

} // namespace vindo
