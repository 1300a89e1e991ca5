// An MCP tool call the way a model makes it, beside the official SDK client making the same call.
//
// Ours: a chat turn on a loopback provider whose every step asks for one `mcp` invoke of the
// "everything" reference server's echo tool (stdio, under the sandbox), the engine recording each
// call as its tool row. Two figures per call: the tool's own time inside the turn (from the engine
// handing the call to the mcp tool until the tool answers, read around the registered tool), and
// what one more step with a call adds to the turn's time, less the provider's own time (the whole
// step the model waits for: the call, its rows, the next request and its decoding).
// Theirs: the SDK client (hub/tests/peers/mcp_sdk_client.mjs) driving the same server, asked for
// each call over two pipes by this program.
// Beside them, the bare "tools/call" request on the hub's live connection (no ledger, no catalog,
// no turn), which shows the floor that the transport and the server set. The SDK client's calls
// and the bare requests are spaced as the turn spaces its calls (the rest of a step), so the
// server has sat idle for as long before each call on every side.
// Rounds alternate ours and theirs in one run, each round's turn in a fresh chat; each figure is
// the median of the rounds' medians.
// Needs `npm ci` in hub/tests/peers. Environment: ROUNDS (default 5), CALLS per round (50).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/chat_control.hpp"
#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "engine/tools/tool_owners.hpp"
#include "mcp/mcp.hpp"
#include "mcp/tool.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/hub.hpp"
#include "support/mini_provider.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vindo::json;

const char* kArguments = R"({"message":"benchmark"})";

fs::path peers()
{
    return fs::path(VINDO_SOURCE_DIR) / "hub" / "tests" / "peers";
}
fs::path everything_js()
{
    return peers() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

int env_number(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string sse(const json& event)
{
    return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

std::vector<std::string> stream_of(const std::vector<json>& output, const std::vector<json>& deltas)
{
    std::vector<std::string> out;
    out.push_back(
        sse({ { "type", "response.created" }, { "response", { { "id", "r" }, { "status", "in_progress" } } } }));
    for (std::size_t i = 0; i < output.size(); ++i) {
        json added = output[i];
        added["status"] = "in_progress";
        if (added["type"] == "message")
            added["content"] = json::array();
        else
            added["arguments"] = "";
        out.push_back(sse({ { "type", "response.output_item.added" }, { "output_index", i }, { "item", added } }));
        for (const auto& d : deltas)
            out.push_back(sse(d));
        out.push_back(sse({ { "type", "response.output_item.done" }, { "output_index", i }, { "item", output[i] } }));
    }
    out.push_back(sse({ { "type", "response.completed" },
        { "response",
            { { "id", "r" }, { "status", "completed" }, { "output", output },
                { "usage", { { "input_tokens", 20 }, { "output_tokens", 5 }, { "total_tokens", 25 } } } } } }));
    return out;
}

// One step of the model: an mcp invoke of the echo tool under a call id of its own. The message
// differs from call to call, as the engine ends a turn that repeats one call six times.
std::vector<std::string> call_answer(const std::string& call_id)
{
    json args { { "action", "invoke" }, { "server", "everything" }, { "tool", "echo" },
        { "arguments", { { "message", "benchmark " + call_id } } } };
    json item { { "type", "function_call" }, { "id", "fc_" + call_id }, { "call_id", call_id }, { "name", "mcp" },
        { "arguments", args.dump() }, { "status", "completed" } };
    return stream_of({ item }, {});
}

// The step that ends the turn.
std::vector<std::string> final_answer()
{
    json item { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "output_text" }, { "text", "Done." } } }) } };
    return stream_of({ item },
        { { { "type", "response.output_text.delta" }, { "output_index", 0 }, { "content_index", 0 },
            { "item_id", "m0" }, { "delta", "Done." } } });
}

// The provider's script: each turn asks for `calls` invokes, one per step, then ends. Requests
// of one chat come one at a time, so a count of the turn's steps is all the state it needs.
struct Script {
    std::mutex mutex;
    int calls = 0;
    int step = 0;
    long next_id = 0;
    std::deque<std::vector<std::string>> answers; // kept: the provider writes from references
    std::vector<std::string> done = final_answer();

    const std::vector<std::string>& next()
    {
        std::lock_guard lock(mutex);
        if (step < calls) {
            ++step;
            answers.push_back(call_answer("c" + std::to_string(++next_id)));
            return answers.back();
        }
        step = 0;
        return done;
    }
};

// What the mcp tool's own calls took inside the turns, read around the registered tool.
struct ToolTimes {
    std::mutex mutex;
    std::vector<double> seconds;
    long errors = 0;
    std::string last_error;
};

vindo::awaitable<vindo::engine::Outcome> timed_call(
    std::function<vindo::awaitable<vindo::engine::Outcome>(vindo::engine::ToolCallInput)> inner,
    std::shared_ptr<ToolTimes> times, vindo::engine::ToolCallInput input)
{
    const auto t0 = Clock::now();
    auto calling = inner(std::move(input));
    auto out = co_await std::move(calling);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::lock_guard lock(times->mutex);
    times->seconds.push_back(took);
    if (out.is_error) {
        ++times->errors;
        times->last_error = out.output;
    }
    co_return out;
}

// One "tools/call" of the echo tool on the hub's live connection to the server; its seconds, or
// none when it failed.
vindo::awaitable<void> bare_request(std::shared_ptr<vindo::Hub> hub, std::string message, std::optional<double>* out)
{
    auto server = vindo::mcp::find_mcp_server(*hub, "everything");
    if (!server)
        co_return;
    vindo::mcp::McpCallContext call { hub, *server, vindo::mcp::home_folder_or_root(*hub), vindo::new_stop_signal(),
        1 };
    const auto t0 = Clock::now();
    auto connection = co_await vindo::mcp::live_mcp_connection(call);
    if (!connection)
        co_return;
    json params { { "arguments", { { "message", std::move(message) } } }, { "name", "echo" } };
    auto r = co_await vindo::mcp::request_with_timeout(*connection, "tools/call", std::move(params), nullptr);
    if (r)
        *out = std::chrono::duration<double>(Clock::now() - t0).count();
}

// Waits for the run to end without taking a core from it (as the turns benchmark does): sleeps
// until the provider has answered the turn's last step, then looks at the run count every few
// microseconds; the end is the midpoint of the last two looks.
Clock::time_point wait_run_end(vindo::Engine& engine, vindo::bench::MiniProvider& provider, std::size_t answers)
{
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (engine.live_runs.load() > 0 && !provider.wait_answered(answers, std::chrono::milliseconds(1))
        && Clock::now() < limit) { }
    auto before = Clock::now();
    while (engine.live_runs.load() > 0 && Clock::now() < limit) {
        before = Clock::now();
        const timespec pause { 0, 5'000 };
        ::nanosleep(&pause, nullptr);
    }
    return before + (Clock::now() - before) / 2;
}

struct SdkClient {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;

    ~SdkClient()
    {
        if (in)
            std::fclose(in);
        if (out)
            std::fclose(out);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::unique_ptr<SdkClient> start_sdk_client()
{
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        return nullptr;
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
    auto c = std::make_unique<SdkClient>();
    c->pid = pid;
    c->in = ::fdopen(to_child[1], "w");
    c->out = ::fdopen(from_child[0], "r");
    char line[4096];
    if (!std::fgets(line, sizeof line, c->out) || std::string(line) != "ready\n")
        return nullptr;
    return c;
}

// One call through the SDK client; its seconds, or none when it failed.
std::optional<double> sdk_call(SdkClient& client)
{
    static const std::string request = std::string("call echo ") + kArguments + "\n";
    char line[4096];
    const auto t0 = Clock::now();
    std::fputs(request.c_str(), client.in);
    std::fflush(client.in);
    if (!std::fgets(line, sizeof line, client.out) || std::string(line) != "ok\n")
        return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_McpEchoPerCall(benchmark::State& state)
{
    if (!fs::exists(everything_js())) {
        state.SkipWithError("npm peers are not installed (npm ci in hub/tests/peers)");
        return;
    }
    const int rounds = env_number("ROUNDS", 5);
    const int calls = env_number("CALLS", 50);
    auto script = std::make_shared<Script>();
    vindo::bench::MiniProvider provider(
        [script](std::string_view) -> const std::vector<std::string>& { return script->next(); });

    const std::string tag = std::to_string(::getpid());
    const fs::path home = fs::temp_directory_path() / ("vindo-bench-mcp-" + tag);
    // The server runs in a folder of its own: the hub's home is closed to sandboxed processes.
    const fs::path work = fs::temp_directory_path() / ("vindo-bench-mcp-work-" + tag);
    fs::create_directories(work);
    const char* path = std::getenv("PATH");
    auto opened
        = vindo::open_hub(home.string(), { { "HOME", work.string() }, { "PATH", path ? path : "/usr/bin:/bin" } }, {});
    if (!opened) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    std::shared_ptr<vindo::Hub> hub = *opened;
    auto runtime = std::make_unique<vindo::Runtime>(2, 2);
    runtime->start();
    vindo::attach_engine_runtime(*hub->engine, runtime->executor());
    hub->engine->client = *vindo::engine::new_provider_client(runtime->executor());
    auto times = std::make_shared<ToolTimes>();
    {
        auto owner = vindo::mcp::mcp_tool_owner();
        owner.call = [inner = owner.call, times](
                         vindo::engine::ToolCallInput input) { return timed_call(inner, times, std::move(input)); };
        vindo::engine::add_tool_owner(*hub->engine, std::move(owner));
    }
    auto connection = vindo::save_connection(
        *hub, json { { "name", "Bench" }, { "model", "bench-model" }, { "baseUrl", provider.base() } });
    json server { { "name", "everything" }, { "command", "node" }, { "args", { everything_js().string(), "stdio" } } };
    auto saved = vindo::mcp::store_mcp_server(*hub, server, std::nullopt);
    vindo::NewChat in;
    in.mode = "edit";
    in.title = "bench";
    if (connection)
        in.connection_id = connection->id;
    auto chat = vindo::create_chat(*hub, in);
    // Each round's turns run in a chat of their own, so no round pays for the rows of the others.
    auto fresh_chat = [&]() -> bool {
        auto made = vindo::create_chat(*hub, in);
        if (!made)
            return false;
        chat = std::move(made);
        return true;
    };
    auto sdk = start_sdk_client();
    auto finish = [&] {
        vindo::mcp::close_mcp_manager(*hub->mcp);
        hub->engine->client.reset();
        runtime.reset();
        hub.reset();
        fs::remove_all(home);
        fs::remove_all(work);
    };
    if (!connection || !saved || !chat || !sdk) {
        state.SkipWithError(!sdk ? "the SDK client did not start" : "could not set up the hub");
        finish();
        return;
    }

    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::size_t answered = 0;
    // One turn of `n` calls; the hub's time for it less the provider's own, or none on failure.
    auto turn = [&](int n) -> std::optional<double> {
        {
            std::lock_guard lock(script->mutex);
            script->calls = n;
            script->step = 0;
        }
        const auto t0 = Clock::now();
        auto sent = vindo::send_chat_message(hub->engine, chat->id, "go", json::array(), json::array(), false);
        if (!sent)
            return std::nullopt;
        answered += static_cast<std::size_t>(n) + 1;
        const auto ended = wait_run_end(*hub->engine, provider, answered);
        const auto own = provider.own_seconds();
        if (own.size() != answered) {
            std::fprintf(stderr, "turn of %d calls: %zu answers, %zu expected\n", n, own.size(), answered);
            return std::nullopt;
        }
        double provider_time = 0;
        for (std::size_t i = answered - static_cast<std::size_t>(n) - 1; i < answered; ++i)
            provider_time += own[i];
        return std::chrono::duration<double>(ended - t0).count() - provider_time;
    };

    // The server is started, and both sides warmed, outside the rounds.
    if (!turn(5) || !turn(0)) {
        state.SkipWithError("the warm-up turn failed");
        finish();
        return;
    }
    for (int i = 0; i < 20; ++i)
        if (!sdk_call(*sdk)) {
            state.SkipWithError("the SDK client's call failed");
            finish();
            return;
        }

    std::vector<double> tool_rounds, step_rounds, sdk_rounds, bare_rounds;
    bool failed = false;
    for (auto _ : state) {
        for (int r = 0; r < rounds && !failed; ++r) {
            if (!fresh_chat()) {
                state.SkipWithError("could not make a chat");
                failed = true;
                break;
            }
            std::size_t first;
            {
                std::lock_guard lock(times->mutex);
                first = times->seconds.size();
            }
            auto with_calls = turn(calls);
            auto without = turn(0);
            if (!with_calls || !without) {
                state.SkipWithError("a turn did not end as scripted");
                failed = true;
                break;
            }
            {
                std::lock_guard lock(times->mutex);
                if (times->errors > 0) {
                    state.SkipWithError(times->last_error.c_str());
                    failed = true;
                    break;
                }
                tool_rounds.push_back(
                    median({ times->seconds.begin() + static_cast<std::ptrdiff_t>(first), times->seconds.end() }));
            }
            step_rounds.push_back((*with_calls - *without) / calls);
            // In the turn the server sits idle between two calls while the rest of the step runs;
            // the SDK client's calls, and the bare requests, leave it the same pause.
            const auto pause = std::chrono::duration<double>(std::max(0.0, step_rounds.back() - tool_rounds.back()));
            auto wait_pause = [&] {
                const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(pause);
                while (Clock::now() < until) {
                    const timespec nap { 0, 20'000 };
                    ::nanosleep(&nap, nullptr);
                }
            };
            std::vector<double> theirs;
            for (int i = 0; i < calls; ++i) {
                wait_pause();
                auto took = sdk_call(*sdk);
                if (!took) {
                    state.SkipWithError("the SDK client's call failed");
                    failed = true;
                    break;
                }
                theirs.push_back(*took);
            }
            sdk_rounds.push_back(median(theirs));
            std::vector<double> bare;
            for (int i = 0; i < calls && !failed; ++i) {
                wait_pause();
                std::optional<double> took;
                auto task = vindo::spawn(
                    runtime->executor(), bare_request(hub, "bare " + std::to_string(i), &took), "bench request");
                if (!task.wait_done_for(std::chrono::seconds(60)) || !took) {
                    state.SkipWithError("the bare request failed");
                    failed = true;
                    break;
                }
                bare.push_back(*took);
            }
            bare_rounds.push_back(median(bare));
        }
    }
    if (failed) {
        finish();
        return;
    }
    const double tool = median(tool_rounds) * 1e6, step = median(step_rounds) * 1e6, peer = median(sdk_rounds) * 1e6,
                 floor = median(bare_rounds) * 1e6;
    state.counters["hub_tool_us"] = tool;
    state.counters["hub_bare_request_us"] = floor;
    state.counters["hub_step_us"] = step;
    state.counters["sdk_call_us"] = peer;
    state.counters["ratio_tool"] = tool > 0 ? peer / tool : 0;
    state.counters["ratio_step"] = step > 0 ? peer / step : 0;
    std::printf("mcp echo per call, median of %d rounds of %d calls: the mcp tool in a turn %.0f us, a step with "
                "the call %.0f us (the bare request %.0f us); the SDK client %.0f us; ratio (SDK / ours) %.2f by the "
                "tool, %.2f by the step\n",
        rounds, calls, tool, step, floor, peer, tool > 0 ? peer / tool : 0, step > 0 ? peer / step : 0);
    finish();
}

} // namespace

BENCHMARK(BM_McpEchoPerCall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
