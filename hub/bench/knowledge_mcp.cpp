// Sequential tool calls over stdio through `vindo-hub knowledge-mcp`: the official SDK client
// (hub/tests/peers/mcp_sdk_client.mjs) calls memory_search, which knowledge-mcp forwards to the
// /knowledge endpoint of a hub served by this program (notes seeded, one grant made); beside it,
// in the same run, the same client calls the echo tool of the "everything" reference server.
// Both report calls per second. Needs `npm ci` in hub/tests/peers; build Release for real figures.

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
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "memory/knowledge_grants.hpp"
#include "memory/note.hpp"
#include "open_hub.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Built from the source folder fixed at compile time, so the benchmark can be started from any
// working directory.
fs::path peers()
{
    return fs::path(VINDO_SOURCE_DIR) / "hub" / "tests" / "peers";
}
// Besides being the server BM_EverythingEcho runs, this file's presence is how both benchmarks
// tell that the npm packages are installed.
fs::path everything_js()
{
    return peers() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// The streams are named from the child's side: `in` is written here and reaches its stdin, `out`
// is read here and carries its stdout. Whoever gets one from start_sdk_client must hand it to
// stop_sdk_client; there is no destructor to do it.
struct SdkClient {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;
};

// The SDK client driving `command args...`; `token` goes into its environment when set.
std::optional<SdkClient> start_sdk_client(std::vector<std::string> server, const std::string& token)
{
    // In each pair [0] is the read end and [1] the write end. Both sides close the ends they don't
    // use, as a reader sees end of file only when every copy of the write end is closed.
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        // Set after the fork, so the token reaches the client and what it starts, while this
        // program's own environment stays as it was.
        if (!token.empty())
            ::setenv("VINDO_KNOWLEDGE_TOKEN", token.c_str(), 1);
        std::string script = (peers() / "mcp_sdk_client.mjs").string();
        std::vector<char*> argv { const_cast<char*>("node"), script.data() };
        for (auto& s : server)
            argv.push_back(s.data());
        // execvp finds the end of the arguments by this null pointer. The pointers before it refer
        // to `script` and `server`, which stay in place until the exec.
        argv.push_back(nullptr);
        ::execvp("node", argv.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    SdkClient c { pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r") };
    // Waits until the client says "ready". If node cannot be started, the child exits with 127,
    // its end of the pipe closes, and fgets returns null instead of blocking.
    char line[4096];
    if (!std::fgets(line, sizeof line, c.out) || std::string(line) != "ready\n") {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return c;
}

void stop_sdk_client(SdkClient& client)
{
    // Closing the streams also closes the pipes under them, which gives the client end of file on
    // stdin. The signal then ends it if it is still running, and waitpid collects it so that no
    // zombie is left.
    std::fclose(client.in);
    std::fclose(client.out);
    ::kill(client.pid, SIGTERM);
    ::waitpid(client.pid, nullptr, 0);
}

// Calls the tool once per iteration; calls per second as the counter.
void run_calls(benchmark::State& state, SdkClient& client, const std::string& tool, const std::string& arguments)
{
    // The client is driven by lines: "call echo {"message":"benchmark"}" is answered by "ok". The
    // arguments must therefore hold no line break.
    const std::string request = "call " + tool + " " + arguments + "\n";
    char line[65536];
    auto once = [&] {
        std::fputs(request.c_str(), client.in);
        // A stream on a pipe is fully buffered; without the flush the request could stay here
        // while both sides wait for each other.
        std::fflush(client.in);
        if (!std::fgets(line, sizeof line, client.out) || std::string(line) != "ok\n") {
            state.SkipWithError(("the call failed: " + std::string(line)).c_str());
            return false;
        }
        return true;
    };
    if (!once()) // the first call opens the connection outside the timed loop
        return;
    // Once a call has failed and the state is marked with an error, the loop must be left by hand.
    for (auto _ : state)
        if (!once())
            break;
    // kIsRate divides the count by the elapsed time, which is wall time under UseRealTime: 200
    // calls in 0.5 s show as 400.
    state.counters["calls_per_second"]
        = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A hub serving /knowledge on 127.0.0.1 with seeded notes and one grant.
struct KnowledgeHub {
    // start_knowledge_hub fills these fields step by step and may stop halfway, so the destructor
    // has to cope with a null `server`, no threads and no grant.
    fs::path home;
    std::shared_ptr<vindo::Hub> hub;
    asio::io_context io;
    std::vector<std::thread> threads;
    std::optional<vindo::memory::KnowledgeAccess> access;
    std::shared_ptr<vindo::server::ServerState> server;

    ~KnowledgeHub()
    {
        // The order matters: the grant is let go while the hub and server still exist, then the
        // server stops, then io.stop() makes the threads return so they can be joined. The hub and
        // its folder go last, when no thread can be using them.
        access.reset();
        if (server)
            vindo::server::stop_server(*server);
        io.stop();
        for (auto& t : threads)
            t.join();
        hub.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

// Returns an empty string on success, otherwise the reason. After a failure the caller just
// returns, and the destructor of `k` takes down whatever was set up.
std::string start_knowledge_hub(KnowledgeHub& k)
{
    k.home = fs::temp_directory_path() / ("vindo-bench-knowledge-" + std::to_string(::getpid()));
    auto opened = vindo::open_hub(k.home.string(), {}, {});
    if (!opened)
        return opened.error().message;
    k.hub = std::move(*opened);
    k.hub->child_env = vindo::ChildEnvironment {};
    const char* topics[] = { "Releases", "Builds", "Reviews", "Deploys" };
    auto seeded = vindo::with_transaction(*k.hub->db, [&](vindo::DbConn& conn) -> vindo::Result<void> {
        // The topics take turns, 50 notes each: i = 5 gives "Builds fact 5 about the release train
        // and its checks". The words "release" and "checks" from the benchmark's query stand in
        // every note.
        for (int i = 0; i < 200; ++i) {
            vindo::memory::NewNote note { "knowledge", topics[i % 4],
                std::string(topics[i % 4]) + " fact " + std::to_string(i) + " about the release train and its checks",
                "active", vindo::json { { "from", "agent" } }, std::nullopt };
            TRY(vindo::memory::insert_memory_note(conn, note, "", ""));
        }
        return {};
    });
    // The chat is needed for its id, which the grant below is made for.
    vindo::NewChat in;
    in.mode = "edit";
    auto chat = vindo::create_chat(*k.hub, in);
    if (!seeded || !chat)
        return "could not set up the hub";
    asio::ip::tcp::acceptor acceptor(k.io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto state = vindo::server::build_server_state(k.hub, k.home.string(), port);
    // Kept in `k` before the start, so the destructor can stop the server if a later step fails.
    k.server = state;
    vindo::server::start_server(k.io.get_executor(), std::move(acceptor), state);
    // The threads hold a reference to `k`, so it must stay where it is until its destructor has
    // joined them.
    for (int i = 0; i < 2; ++i)
        k.threads.emplace_back([&k] { k.io.run(); });
    auto access = vindo::memory::grant_knowledge_access(
        k.hub, chat->id, "Benchmark", "http://127.0.0.1:" + std::to_string(port));
    if (!access)
        return access.error().message;
    // Held for the whole benchmark, since the caller takes the endpoint and token from it.
    k.access = std::move(*access);
    return {};
}

void BM_KnowledgeMcpSearch(benchmark::State& state)
{
    if (!fs::exists(everything_js())) {
        state.SkipWithError("npm peers are not installed (npm ci in hub/tests/peers)");
        return;
    }
    // Declared before the client, so the hub outlives it: the client is stopped at the end of the
    // function, and `k` is destroyed after that.
    KnowledgeHub k;
    if (auto error = start_knowledge_hub(k); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The endpoint and token are picked by position, the third argument and the first environment
    // entry. If the grant lists them in another order, these indexes must change with it.
    const auto& server = k.access->server;
    auto client
        = start_sdk_client({ VINDO_HUB_EXE, "knowledge-mcp", "--endpoint", server["args"][2].get<std::string>() },
            server["env"][0]["value"].get<std::string>());
    if (!client) {
        state.SkipWithError("the SDK client did not start");
        return;
    }
    run_calls(state, *client, "memory_search", R"({"query":"release checks","limit":8})");
    stop_sdk_client(*client);
}

void BM_EverythingEcho(benchmark::State& state)
{
    if (!fs::exists(everything_js())) {
        state.SkipWithError("npm peers are not installed (npm ci in hub/tests/peers)");
        return;
    }
    // This server gets no token, so the empty string leaves the child's environment unchanged.
    auto client = start_sdk_client({ "node", everything_js().string(), "stdio" }, "");
    if (!client) {
        state.SkipWithError("the SDK client did not start");
        return;
    }
    run_calls(state, *client, "echo", R"({"message":"benchmark"})");
    stop_sdk_client(*client);
}

} // namespace

// Wall time, because the work is done in other processes and server threads, which the CPU time of
// the calling thread would leave out.
BENCHMARK(BM_KnowledgeMcpSearch)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EverythingEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
