// Request/reply round trips over 16 WebSocket connections at once: the hub answering "hello"
// against a minimal echo server on the `ws` npm package (hub/tests/peers/ws_echo_server.mjs, needs
// `npm ci` there). Each iteration sends one frame on every connection, then reads every answer.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "open_hub.hpp"
#include "store/hub.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace vindo::bench;
constexpr int kConnections = 16;
const std::string kRequest = R"({"rid":1,"op":"hello"})";

// The buffer goes from the upgrade into each later read_frame on the same socket, so it has to
// stay paired with its fd.
struct Conn {
    int fd = -1;
    std::string buffer;
};

std::vector<Conn> open_connections(std::uint16_t port, const std::string& extra_headers)
{
    std::vector<Conn> conns(kConnections);
    for (auto& c : conns) {
        c.fd = connect_to(port);
        std::string head = websocket_upgrade(c.fd, port, extra_headers, c.buffer);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test for the 101 status.
        if (head.rfind("HTTP/1.1 101", 0) != 0)
            throw std::runtime_error("upgrade refused: " + head.substr(0, head.find("\r\n")));
    }
    return conns;
}

void round_trips(benchmark::State& state, std::vector<Conn>& conns)
{
    // The frame is built once, before the timed loop, so masking costs nothing per iteration and
    // all connections send identical bytes.
    auto frame = masked_text(kRequest);
    for (auto _ : state) {
        // Sending on every connection before reading any answer keeps up to 16 requests in flight;
        // reading after each send would measure them one by one.
        for (auto& c : conns)
            send_all(c.fd, frame);
        for (auto& c : conns)
            read_frame(c.fd, c.buffer);
    }
    // One iteration counts as 16 items, so 1,000 iterations report 16,000 round trips.
    state.SetItemsProcessed(state.iterations() * kConnections);
    for (auto& c : conns)
        ::close(c.fd);
}

void BM_HubHello(benchmark::State& state)
{
    auto home = std::filesystem::temp_directory_path() / ("vindo-bench-" + std::to_string(::getpid()));
    auto hub = vindo::open_hub(home.string(), {}, {});
    if (!hub) {
        state.SkipWithError(hub.error().message.c_str());
        return;
    }
    asio::io_context io;
    // Port 0 lets the system pick a free port, which must be read back before the acceptor is
    // moved into the server below.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto server_state = vindo::server::build_server_state(*hub, home.string(), port);
    auto token = vindo::server::create_session(
        server_state->session_store, vindo::server::new_login_code(server_state->session_store));
    // Spawned before the threads start, so io.run() finds work waiting instead of returning at
    // once.
    asio::co_spawn(io, vindo::server::serve_connections(std::move(acceptor), server_state), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    {
        auto conns = open_connections(port, "Cookie: vindo_hub_session=" + token.value_or("") + "\r\n");
        round_trips(state, conns);
    }
    // The accept loop may still be pending, so stop() is what makes run() return; the joins must
    // finish before io and the server state go out of scope.
    io.stop();
    for (auto& t : threads)
        t.join();
    std::filesystem::remove_all(home);
}

void BM_WsPackageEcho(benchmark::State& state)
{
    auto script = std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "peers" / "ws_echo_server.mjs";
    int out[2];
    if (::pipe(out) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The child's first output line is its port. If exec fails, the child exits and the pipe
    // reaches end of file, leaving the line empty.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n')
        line += ch;
    if (line.empty()) {
        state.SkipWithError("the echo server did not start (run npm ci in hub/tests/peers)");
        ::kill(pid, SIGTERM);
        return;
    }
    auto port = static_cast<std::uint16_t>(std::stoi(line));
    {
        auto conns = open_connections(port, "");
        round_trips(state, conns);
    }
    ::kill(pid, SIGTERM);
    ::close(out[0]);
}

} // namespace

// Wall time is used because the answering happens in other threads or another process, which this
// thread's CPU time would miss.
BENCHMARK(BM_HubHello)->UseRealTime();
BENCHMARK(BM_WsPackageEcho)->UseRealTime();
BENCHMARK_MAIN();
