#pragma once
// The protocol side of knowledge-mcp, without any transport: standard input cut into JSON-RPC
// lines, and the answer to one line. Kept apart from the process and the HTTP client so that
// outside bytes can be fed to it directly.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::memory {

// A line, its line feed included.
inline constexpr std::size_t kKnowledgeMcpLineLimit = 262'144;
// The one fixed answer to a line that is not JSON, written exactly so (77 bytes).
inline constexpr std::string_view kKnowledgeParseErrorLine
    = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Invalid JSON\"}}\n";

// Hands every complete line at the front of `buffer` (without its line feed) to `on_line`, in
// order, and removes it; what is left is an unfinished line. Fails with "MCP message exceeds 256
// KB" when a line would pass the limit, and with the failure of `on_line`.
Result<void> take_knowledge_lines(std::string& buffer, const std::function<Result<void>(std::string_view)>& on_line);

// What a server answers locally and what it forwards.
struct KnowledgeMcpMethods {
    std::function<json()> tools; // the "tools" of tools/list
    std::function<json(const json* params)> call; // the knowledge reply of tools/call (params may be absent)
};

// The reply line (with its line feed) to one input line, or none for a notification.
std::optional<std::string> knowledge_mcp_reply(std::string_view line, const KnowledgeMcpMethods& methods);

// The MCP tool result built from a knowledge reply.
json knowledge_tool_result(const json& reply);

// The knowledge reply of one endpoint answer: the status (none when the request failed) and the
// body (none when it could not be read).
json knowledge_reply_of(std::optional<int> status, const std::optional<std::string>& body);

} // namespace vindo::memory
