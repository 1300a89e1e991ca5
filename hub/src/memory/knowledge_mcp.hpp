#pragma once
// The knowledge-mcp subcommand: an MCP server on standard input and output that forwards to the
// hub's /knowledge endpoint.

#include <string>

#include "util/error.hpp"

namespace vindo {

Result<void> run_knowledge_mcp(const std::string& endpoint);

} // namespace vindo
