#pragma once
// The /knowledge endpoint that knowledge-mcp processes of outside agents call with a bearer token:
// one call {"name", "arguments"} runs as the grant's agent, with agent trust and the agent's
// provenance, in the grant's chat. Five operations: search, read, save, confirm and comment.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory/knowledge_grants.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

// Serves one request {"name", "arguments"}; an error with code "unauthorized" becomes HTTP 401.
// Blocks on the database: run it off the network threads.
Result<json> handle_knowledge_call(Hub& hub, std::string_view token, const json& request);

// Argument readers of the operations. Their messages never name an unknown or missing argument.
Result<void> check_knowledge_arguments(
    const json& arguments, const std::vector<std::string_view>& allowed, const std::vector<std::string_view>& required);
// A JSON integer from 1 to 2^63-1, else "<name> must be a note id".
Result<std::int64_t> knowledge_int_arg(const json& arguments, std::string_view name);
// A JSON string, else "<name> must be text" (a missing key included).
Result<std::string> knowledge_text_arg(const json& arguments, std::string_view name);
Result<std::string> knowledge_scope_arg(const json& arguments, Hub& hub);

// The five tools of the MCP face, each {"name", "description", "inputSchema"}, in the order
// memory_search, memory_confirm, memory_comment, memory_read, memory_save.
json knowledge_tool_definitions();

} // namespace vindo::memory
