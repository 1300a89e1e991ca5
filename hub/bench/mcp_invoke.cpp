// Per-call latency of an MCP tool call: the hub's `mcp` invoke through its connection manager
// (ledger, catalog, sandboxed stdio server) against the official SDK client calling the same
// server directly (hub/tests/peers/mcp_sdk_client.mjs), both with the "everything" reference
// server's echo tool in the same run. Needs `npm ci` in hub/tests/peers.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mcp/mcp.hpp"
#include "mcp/tool.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"

namespace {

namespace fs = std::filesystem;

fs::path peers()
{
    return fs::absolute(fs::path(__FILE__).parent_path() / ".." / "tests" / "peers");
}
fs::path everything_js()
{
    return peers() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

const char* kArguments = R"({"message":"benchmark"})";

vindo::awaitable<void> invoke_once(
    vindo::ToolContext context, std::string call_id, std::optional<vindo::engine::Outcome>* out)
{
    vindo::json args { { "action", "invoke" }, { "server", "everything" }, { "tool", "echo" },
        { "arguments", vindo::json::parse(kArguments) } };
    *out = co_await vindo::mcp::run_mcp_tool(std::move(context), std::move(call_id), std::move(args));
}

vindo::awaitable<void> request_once(std::shared_ptr<vindo::Hub> hub, bool* ok)
{
    auto server = vindo::mcp::find_mcp_server(*hub, "everything");
    vindo::mcp::McpCallContext call { hub, *server, vindo::mcp::home_folder_or_root(*hub), vindo::new_stop_signal(),
        1 };
    auto connection = co_await vindo::mcp::live_mcp_connection(call);
    if (!connection)
        co_return;
    vindo::json params { { "arguments", vindo::json::parse(kArguments) }, { "name", "echo" } };
    auto r = co_await vindo::mcp::request_with_timeout(*connection, "tools/call", std::move(params), nullptr);
    *ok = r.has_value();
}

// state.range(0): 1 for the whole invoke, 0 for the bare request on the live connection (no
// ledger, no catalog), which shows what the invocation's bookkeeping adds.
void BM_HubMcpInvoke(benchmark::State& state)
{
    if (!fs::exists(everything_js())) {
        state.SkipWithError("npm peers are not installed (npm ci in hub/tests/peers)");
        return;
    }
    auto home = fs::temp_directory_path() / ("vindo-bench-mcp-" + std::to_string(::getpid()));
    // The server runs in a folder of its own: the hub's home is closed to sandboxed processes.
    auto work = fs::temp_directory_path() / ("vindo-bench-mcp-work-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const char* path = std::getenv("PATH");
    auto hub
        = vindo::open_hub(home.string(), { { "HOME", work.string() }, { "PATH", path ? path : "/usr/bin:/bin" } }, {});
    if (!hub) {
        state.SkipWithError(hub.error().message.c_str());
        return;
    }
    vindo::json server { { "name", "everything" }, { "command", "node" },
        { "args", { everything_js().string(), "stdio" } } };
    auto saved = vindo::mcp::store_mcp_server(**hub, server, std::nullopt);
    vindo::NewChat in;
    in.mode = "edit";
    auto chat = vindo::create_chat(**hub, in);
    if (!saved || !chat) {
        state.SkipWithError("could not set up the hub");
        return;
    }
    auto runtime = std::make_unique<vindo::Runtime>(2, 2);
    runtime->start();
    vindo::ToolContext context { *hub, (*hub)->engine, *chat, vindo::new_stop_signal(), std::nullopt };
    int n = 0;
    auto one = [&]() -> bool {
        if (state.range(0) == 0) {
            bool ok = false;
            auto task = vindo::spawn(runtime->executor(), request_once(*hub, &ok));
            if (!task.wait_done_for(std::chrono::seconds(60)) || !ok) {
                state.SkipWithError("the request failed");
                return false;
            }
            return true;
        }
        std::optional<vindo::engine::Outcome> out;
        auto task = vindo::spawn(runtime->executor(), invoke_once(context, "c" + std::to_string(++n), &out));
        if (!task.wait_done_for(std::chrono::seconds(60)) || !out || out->is_error) {
            state.SkipWithError(out ? out->output.c_str() : "the invocation did not end");
            return false;
        }
        return true;
    };
    if (state.range(0) == 0) {
        // The connection is opened by one invocation first.
        std::optional<vindo::engine::Outcome> out;
        auto task = vindo::spawn(runtime->executor(), invoke_once(context, "warm", &out));
        task.wait_done_for(std::chrono::seconds(60));
    }
    if (one()) // connects and starts the server outside the timed loop
        for (auto _ : state)
            if (!one())
                break;
    vindo::mcp::close_mcp_manager(*(*hub)->mcp);
    runtime.reset();
    hub->reset();
    fs::remove_all(home);
    fs::remove_all(work);
}

struct SdkClient {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;
};

std::optional<SdkClient> start_sdk_client()
{
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        auto script = (peers() / "mcp_sdk_client.mjs").string();
        auto server = everything_js().string();
        ::execlp("node", "node", script.c_str(), "node", server.c_str(), "stdio", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    SdkClient c { pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r") };
    char line[4096];
    if (!std::fgets(line, sizeof line, c.out) || std::string(line) != "ready\n") {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return c;
}

void BM_SdkClientInvoke(benchmark::State& state)
{
    if (!fs::exists(everything_js())) {
        state.SkipWithError("npm peers are not installed (npm ci in hub/tests/peers)");
        return;
    }
    auto client = start_sdk_client();
    if (!client) {
        state.SkipWithError("the SDK client did not start");
        return;
    }
    const std::string request = std::string("call echo ") + kArguments + "\n";
    char line[4096];
    for (auto _ : state) {
        std::fputs(request.c_str(), client->in);
        std::fflush(client->in);
        if (!std::fgets(line, sizeof line, client->out) || std::string(line) != "ok\n") {
            state.SkipWithError("the SDK client's call failed");
            break;
        }
    }
    std::fclose(client->in);
    std::fclose(client->out);
    ::kill(client->pid, SIGTERM);
    ::waitpid(client->pid, nullptr, 0);
}

} // namespace

BENCHMARK(BM_HubMcpInvoke)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkClientInvoke)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
