#pragma once
// The MCP client's per-process state. Minimal owner so the Hub can hold it; the MCP client
// adds its servers, clients and ledger.

#include <memory>
#include <mutex>

namespace vindo {

struct McpManager {
    std::mutex mutex;
};

std::shared_ptr<McpManager> new_mcp_manager();

} // namespace vindo
