#pragma once
// The hub's live MCP connections: one shared connection per (server, folder), opened on first use,
// restarted at most once per tool call after a crash, replaced when its entry changed, closed when
// idle for 30 minutes, and every server process ended within one deadline at shutdown.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/config.hpp"
#include "mcp/outcomes.hpp"
#include "util/async.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::mcp {

// One holder at a time (the lock is a channel of capacity one); held across a connect.
struct McpConnectionSlot {
    Channel<int> lock { 1 };
    McpConnectionPtr connection;
};

struct McpManager {
    std::mutex map_m;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<McpConnectionSlot>> slots;
    std::mutex client_m;
    net::HttpClientPtr http_client;
    // Held by the operations that change the server list and the vault, across their wait for the
    // writer and the vault's sync.
    WaitMutex config_m;
    std::shared_ptr<McpChildren> children = std::make_shared<McpChildren>();
    std::atomic<bool> closed { false };
    std::atomic<bool> reaper_started { false };
    // The invocations this process is executing now, by "<chatId>/<callId>", with their workspace.
    // Never held while the database is used.
    std::mutex running_m;
    std::unordered_map<std::string, std::string> running_invocations;
    // The server list and the outcome ledger as last read, so a call reads neither again while
    // they stay as they were.
    McpServersCache servers;
    LedgerMirror ledger;
    // How often the reaper looks, and how long a connection may sit unused.
    SteadyDuration reap_every = std::chrono::seconds(60);
    SteadyDuration idle_limit = std::chrono::minutes(30);
};

std::shared_ptr<McpManager> new_mcp_manager();

// What one call of the mcp tool carries through its steps.
struct McpCallContext {
    std::shared_ptr<Hub> hub;
    McpServer server;
    std::string folder;
    StopSignalPtr stop;
    int restarts = 1;
};

// The shared HTTP client, built once on `ex`.
Result<net::HttpClientPtr> mcp_http_client(McpManager& manager, const Executor& ex);
// What connections of this hub hand to their transports.
McpEnvironment mcp_environment(Hub& hub, const Executor& ex);

awaitable<Result<McpConnectionPtr>> live_mcp_connection(McpCallContext& context);
awaitable<Result<std::vector<json>>> refresh_mcp_catalog(McpCallContext& context);
// Whether the catalog refresh_mcp_catalog gives holds a tool named `tool`, found in the
// connection's cached catalog where it can be, without a copy of it.
awaitable<Result<bool>> mcp_catalog_offers(McpCallContext& context, const std::string& tool);
std::shared_ptr<McpConnectionSlot> mcp_connection_slot(
    McpManager& manager, const std::string& name, const std::string& folder);
void drop_mcp_connections(McpManager& manager, const std::string& name);
bool mcp_connected(McpManager& manager, const std::string& name, const std::string& folder);
// How many slots hold a live connection now (busy slots count as not connected).
std::size_t mcp_live_count(McpManager& manager);
// The same, for one server's slots over all folders.
std::size_t mcp_live_count(McpManager& manager, const std::string& name);
void start_mcp_reaper(const std::shared_ptr<Hub>& hub, const Executor& ex);
// One pass of the reaper.
void reap_idle_mcp_connections_once(McpManager& manager);
// Refuses new connections, stops every server process and waits at most 3 s in all.
void close_mcp_manager(McpManager& manager);

} // namespace vindo::mcp
