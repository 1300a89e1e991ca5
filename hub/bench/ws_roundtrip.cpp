// Request/reply round trips over 16 WebSocket connections at once: the hub answering "hello"
// against a minimal echo server on the `ws` npm package (hub/tests/peers/ws_echo_server.mjs, needs
// `npm ci` there). Each iteration sends one frame on every connection, then reads every answer.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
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

#include "hub.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"

namespace {

namespace asio = boost::asio;
constexpr int kConnections = 16;
const std::string kRequest = R"({"rid":1,"op":"hello"})";

int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void write_all(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        auto n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

std::string masked_text(const std::string& payload)
{
    std::string f;
    f.push_back(static_cast<char>(0x81));
    f.push_back(static_cast<char>(0x80 | payload.size())); // small payloads only
    const char key[4] = { 9, 8, 7, 6 };
    f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

struct Conn {
    int fd = -1;
    std::string buffer;
};

// Reads one whole unmasked server frame (payloads under 64 KiB).
void read_frame(Conn& c)
{
    for (;;) {
        if (c.buffer.size() >= 2) {
            std::size_t len = static_cast<unsigned char>(c.buffer[1]) & 0x7f;
            std::size_t header = 2;
            if (len == 126 && c.buffer.size() >= 4) {
                len = (static_cast<unsigned char>(c.buffer[2]) << 8) | static_cast<unsigned char>(c.buffer[3]);
                header = 4;
            }
            if (c.buffer.size() >= header + len) {
                c.buffer.erase(0, header + len);
                return;
            }
        }
        char tmp[4096];
        auto n = ::recv(c.fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            throw std::runtime_error("connection closed");
        c.buffer.append(tmp, static_cast<std::size_t>(n));
    }
}

std::vector<Conn> open_connections(std::uint16_t port, const std::string& extra_headers)
{
    std::vector<Conn> conns(kConnections);
    for (auto& c : conns) {
        c.fd = connect_to(port);
        write_all(c.fd,
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port)
                + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                + extra_headers + "\r\n");
        while (c.buffer.find("\r\n\r\n") == std::string::npos) {
            char tmp[4096];
            auto n = ::recv(c.fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                throw std::runtime_error("handshake failed");
            c.buffer.append(tmp, static_cast<std::size_t>(n));
        }
        if (c.buffer.rfind("HTTP/1.1 101", 0) != 0)
            throw std::runtime_error("upgrade refused: " + c.buffer.substr(0, c.buffer.find("\r\n")));
        c.buffer.erase(0, c.buffer.find("\r\n\r\n") + 4);
    }
    return conns;
}

void round_trips(benchmark::State& state, std::vector<Conn>& conns)
{
    auto frame = masked_text(kRequest);
    for (auto _ : state) {
        for (auto& c : conns)
            write_all(c.fd, frame);
        for (auto& c : conns)
            read_frame(c);
    }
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
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto server_state = vindo::server::build_server_state(*hub, home.string(), port);
    auto token = vindo::server::create_session(
        server_state->session_store, vindo::server::new_login_code(server_state->session_store));
    asio::co_spawn(io, vindo::server::serve_connections(std::move(acceptor), server_state), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    {
        auto conns = open_connections(port, "Cookie: vindo_hub_session=" + token.value_or("") + "\r\n");
        round_trips(state, conns);
    }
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

BENCHMARK(BM_HubHello)->UseRealTime();
BENCHMARK(BM_WsPackageEcho)->UseRealTime();
BENCHMARK_MAIN();
