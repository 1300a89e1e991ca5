#pragma once
// The knowledge-mcp subcommand: an MCP server on standard input and output that an outside agent
// starts. It answers the handshake and the tool list itself and forwards every tool call, as it
// stands, to the hub's /knowledge endpoint with the token from VINDO_KNOWLEDGE_TOKEN. It keeps no
// state, never opens the hub's home and handles one message at a time.

#include <string>

#include "util/error.hpp"

namespace vindo::memory {

// Serves standard input and output until input ends at a line boundary; an error ends the process
// with exit code 2.
Result<void> run_knowledge_mcp(const std::string& endpoint);

} // namespace vindo::memory
