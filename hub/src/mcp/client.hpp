#pragma once
// One live link to one MCP server: the JSON-RPC layer both transports share, the stdio child
// process with its four tasks, the Streamable HTTP session, and the handshake with tool discovery.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/http_client.hpp"
#include "mcp/config.hpp"
#include "mcp/rpc_lines.hpp"
#include "process/child_env.hpp"
#include "sandbox/policy.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::mcp {

inline constexpr std::size_t kMaxQueuedBytes = 4194305;
inline constexpr std::size_t kMaxQueuedFrames = 64;
inline constexpr std::size_t kMaxPending = 32;
inline constexpr int kMaxServerRequestsPerSecond = 64;
inline constexpr std::size_t kStderrTail = 4096;
inline constexpr const char* kProtocolLatest = "2025-11-25";
inline constexpr const char* kProtocolPrevious = "2025-06-18";

// Bits of the exit watch's value.
inline constexpr int kStderrEnded = 1;
inline constexpr int kProcessExited = 2;

// A one-shot reply slot: the first value put wins.
struct ReplySlot {
    std::mutex m;
    std::optional<Result<json>> value;
    Notify ready;
    void put(Result<json> v);
    std::optional<Result<json>> take();
};

// The connection's hold on its process. Closing (or dropping) it stops the supervisor once.
struct McpChildHandle {
    std::mutex m;
    StopSignalPtr stop;
    std::shared_ptr<Watch<int>> exit_watch;
    // Set by the supervisor once the process has ended and been reaped.
    std::mutex exit_m;
    std::condition_variable exit_cv;
    bool exited = false;

    ~McpChildHandle();
    void mark_exited();
    // True when the process ended before `deadline`.
    bool wait_exited_until(std::chrono::steady_clock::time_point deadline);
};
// Fires the stop signal once; later calls do nothing.
void close_mcp_connection(McpChildHandle& handle);

// The started stdio processes, as the manager tracks them for the hub's shutdown.
struct McpChildren {
    std::mutex m;
    std::vector<std::weak_ptr<McpChildHandle>> list;
    // Tasks of stdio connections that have not ended yet (four per process).
    std::atomic<int> tasks { 0 };
};

struct McpStdioState {
    std::vector<std::string> secret_values; // masked in what the server's messages carry
    std::mutex m;
    std::optional<ApiError> close_error;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
    std::atomic<std::uint64_t> next_id { 0 };
    std::atomic<std::uint64_t> queued_bytes { 0 };
    std::atomic<std::uint64_t> tools_changed { 0 };
    std::weak_ptr<McpChildHandle> child;
};

using FrameQueue = Channel<std::string>;

// The end of what the server wrote on standard error. It keeps `extra` bytes beyond the tail that
// is shown (the longest secret value's length), so a secret the tail's start would cut is still
// whole when it is masked.
struct StderrTail {
    std::mutex m;
    std::string bytes;
    std::size_t extra = 0;
};

struct McpStdioLink {
    std::shared_ptr<McpStdioState> state;
    std::shared_ptr<FrameQueue> queue;
    std::shared_ptr<McpChildHandle> child;
    std::shared_ptr<StderrTail> stderr_tail;
    std::shared_ptr<Watch<int>> exit_watch;
};

struct McpHttpSession {
    std::vector<std::string> secret_values; // masked in what the server's answers carry
    std::string address;
    std::vector<std::pair<std::string, std::string>> custom_headers;
    net::HttpClientPtr client;
    std::mutex m;
    std::optional<std::string> session_id;
    std::string protocol_version = kProtocolLatest;
    bool expired = false;
    std::atomic<std::uint64_t> next_id { 0 };
    std::atomic<std::uint64_t> tools_changed { 0 };
};

struct McpConnection {
    std::string fingerprint;
    std::vector<std::string> secret_values;
    std::variant<McpStdioLink, std::shared_ptr<McpHttpSession>> transport;
    SteadyDuration timeout = std::chrono::seconds(60);

    std::mutex used_m;
    SteadyTime last_used = std::chrono::steady_clock::now();

    // The tool catalog and the list-changed generation it was filled at.
    std::mutex cache_m;
    std::optional<std::pair<std::uint64_t, std::vector<json>>> catalog;

    ~McpConnection();
};
using McpConnectionPtr = std::shared_ptr<McpConnection>;

// ---- JSON-RPC layer ----

struct FloodWindow {
    SteadyTime start;
    int count = 0;
};

Result<void> queue_mcp_frame(McpStdioState& state, FrameQueue& queue, const json& message);
Result<void> send_stdio_frame(const McpStdioLink& link, const json& message);
Result<void> handle_mcp_frame(McpStdioState& state, FrameQueue& queue, std::string_view line, FloodWindow& window);
void complete_mcp_request(McpStdioState& state, std::uint64_t id, Result<json> result);
void fail_mcp_connection(McpStdioState& state, const ApiError& error);
ApiError mcp_close_error(McpStdioState& state);

awaitable<Result<json>> request_with_timeout(
    McpConnectionPtr connection, std::string method, json params, StopSignalPtr stop);
SteadyDuration mcp_idle_time(McpConnection& connection);
bool mcp_connection_alive(McpConnection& connection);
bool mcp_in_flight(McpConnection& connection);
std::uint64_t mcp_tools_generation(McpConnection& connection);

// ---- stdio transport ----

// Where the command is found: a command with "/" joined to `folder`, else the first executable
// regular file along PATH. "missing_executable" when there is none.
Result<std::string> resolve_stdio_program(
    const std::string& command, const std::string& folder, const ChildEnvironment& env);
// The server's environment: the base one with the entry's set variables laid over it.
ChildEnvironment stdio_server_environment(const McpServer& server, const ChildEnvironment& base);

awaitable<Result<McpStdioLink>> spawn_stdio_server(McpServer server, std::string folder, ChildEnvironment base_env,
    std::shared_ptr<McpChildren> children, Sandbox sandbox);

// ---- Streamable HTTP transport ----

Result<std::shared_ptr<McpHttpSession>> open_http_session(const McpServer& server, net::HttpClientPtr client);
awaitable<Result<json>> post_mcp_message(std::shared_ptr<McpHttpSession> session, std::string method, json params,
    bool expects_answer, SteadyDuration timeout, StopSignalPtr stop);
ApiError map_mcp_http_status(
    McpHttpSession& session, int status, const net::HttpHeaders& headers, const std::string& method, bool had_session);
Result<json> mcp_response_result(const json& message, const std::vector<std::string>& secrets = {});
Result<net::HttpClientPtr> make_mcp_http_client(const Executor& ex);

// ---- handshake and discovery ----

// What the hub keeps for every connection, handed to the transports unchanged.
struct McpEnvironment {
    ChildEnvironment child_env;
    Sandbox sandbox;
    std::shared_ptr<McpChildren> children;
    // The shared HTTP client, built on first use.
    std::function<Result<net::HttpClientPtr>()> http_client;
};

SteadyDuration mcp_request_timeout(const McpServer& server);
awaitable<Result<McpConnectionPtr>> connect_mcp_server(
    McpServer server, std::string folder, StopSignalPtr stop, McpEnvironment env);
awaitable<Result<std::vector<json>>> list_server_tools(McpConnectionPtr connection, StopSignalPtr stop);

} // namespace vindo::mcp
