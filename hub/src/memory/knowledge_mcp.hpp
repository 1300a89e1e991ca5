#pragma once
// The knowledge-mcp subcommand: an MCP server on standard input and output that an outside agent
// starts. It answers the handshake and the tool list itself and forwards every tool call, as it
// stands, to the hub's /knowledge endpoint with the token from VINDO_KNOWLEDGE_TOKEN. It keeps no
// state, never opens the hub's home and handles one message at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::memory {

// A line, its line feed included.
inline constexpr std::size_t kKnowledgeMcpLineLimit = 262'144;
inline constexpr const char* kKnowledgeParseErrorLine
    = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Invalid JSON\"}}\n";

// Serves standard input and output until input ends at a line boundary; an error ends the process
// with exit code 2.
Result<void> run_knowledge_mcp(const std::string& endpoint);

// The tool result of one tools/call built from the knowledge reply.
json knowledge_tool_result(const json& reply);

// The knowledge reply of one endpoint answer: the status (none when the request failed) and the
// body (none when it could not be read).
json knowledge_reply_of(std::optional<int> status, const std::optional<std::string>& body);

} // namespace vindo::memory
