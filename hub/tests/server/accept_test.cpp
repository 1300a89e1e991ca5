// The accept loop and the connection: peers outside loopback, the head limit, the script trace.

#include <cstdlib>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "server/http_server.hpp"
#include "server_fixture.hpp"
#include "ws_client.hpp"

using namespace vindo;
using namespace vindo::test;
namespace asio = boost::asio;

namespace {

// Returns the first IPv4 address in the interface list whose first octet is not 127, or nullopt
// when the list cannot be read or holds no such address. The value stays in network byte order, so
// a caller can store it in sin_addr unchanged.
std::optional<in_addr> non_loopback_ipv4()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<in_addr> found;
    for (auto* a = list; a; a = a->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        auto addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(addr.s_addr) >> 24) != 127) {
            found = addr;
            // Leaves the loop instead of returning, so the list is still freed; the address was
            // copied out of it.
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
}

TEST(AcceptLoop, PeerOutsideLoopbackIsClosedWithoutAnswer)
{
    auto address = non_loopback_ipv4();
    if (!address)
        GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    // Read the port before the acceptor is moved into start_server.
    auto port = acceptor.local_endpoint().port();
    MemorySessions sessions;
    FakeClock clock;
    auto state = server::build_server_state_with(nullptr, "/nonexistent", port, sessions.rows_api(), clock.clock());
    server::start_server(io.get_executor(), std::move(acceptor), state);
    // The test thread blocks in plain socket calls below, so the server's handlers need a thread
    // of their own.
    std::thread runner([&] { io.run(); });

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = *address;
    // Connecting succeeds even for a peer that will be turned away: the kernel completes the
    // handshake for a listening socket, and the server decides only after accepting.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    // Not even an error status may arrive; the peer sees only the end of the connection.
    EXPECT_EQ(read_until_close(fd, 3000), "");
    ::close(fd);

    // The server is stopped while its io_context still runs. The thread must be joined before the
    // locals it uses go away, and destroying a joinable std::thread would end the process.
    EXPECT_TRUE(server::stop_server(*state));
    io.stop();
    runner.join();
}

TEST(AcceptLoop, HeadLimit)
{
    // The two sizes bracket the head limit instead of pinning it to the byte, because the request
    // line and the other headers count too. Which status an oversized head gets is left open.
    TestServer server;
    write_file(server.web() / "index.html", "ok");
    auto with_header = [&](std::size_t size) {
        return raw_request(server.port(),
            "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\nX-Big: " + std::string(size, 'a')
                + "\r\nConnection: close\r\n\r\n");
    };
    EXPECT_EQ(with_header(400'000).status, 200u);
    EXPECT_NE(with_header(420'000).status, 200u);
}

namespace {

// True when the peer ends the connection within the time (bytes it sends first are skipped).
bool closed_by_peer(int fd, int timeout_ms)
{
    // One deadline covers all rounds, so a peer that keeps sending small pieces cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p { fd, POLLIN, 0 };
        // A timeout (0) and a poll error (-1) both count as "not closed".
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        // Zero is an orderly close and a negative result is an error such as a reset; both count
        // as closed. Received bytes are dropped and the loop waits again.
        if (::recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
}

} // namespace

// A connection that never finishes its request head is closed at the deadline, an idle
// keep-alive connection too; a prompt one is served.
TEST(AcceptLoop, HeadDeadline)
{
    // The short deadline keeps the test fast, while the 10-second waits below leave ample room for
    // a slow machine.
    TestServer server(nullptr, [](server::ServerState& s) { s.head_deadline = std::chrono::milliseconds(300); });
    write_file(server.web() / "index.html", "ok");
    int silent = connect_local(server.port());
    int partial = connect_local(server.port());
    int kept = connect_local(server.port());
    ASSERT_TRUE(silent >= 0 && partial >= 0 && kept >= 0);
    send_all(partial, "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n");
    // This request is complete and does not ask for a close, so its answer is skipped by
    // closed_by_peer and the connection then ends only through the idle deadline.
    send_all(kept, "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
    EXPECT_TRUE(closed_by_peer(silent, 10000));
    EXPECT_TRUE(closed_by_peer(partial, 10000));
    EXPECT_TRUE(closed_by_peer(kept, 10000));
    for (int fd : { silent, partial, kept })
        ::close(fd);
    // A new connection is still served after the three were closed.
    EXPECT_EQ(raw_request(server.port(), get_request("/", server.host())).status, 200u);
}

// At the cap, a new connection takes the place of the oldest idle one; a WebSocket is never
// taken, so idle connections cannot keep a signed-in client out.
TEST(AcceptLoop, ConnectionCapEvictsTheOldestIdleConnection)
{
    // With a cap of 8, the first WebSocket and the seven idle connections below fill every place,
    // so the next connection forces an eviction.
    TestServer server(nullptr, [](server::ServerState& s) { s.max_connections = 8; });
    const std::string token = server.sign_in();
    WsClient first(server.port(), token);
    ASSERT_TRUE(first.ok());

    std::vector<int> idle;
    for (int i = 0; i < 7; ++i) {
        idle.push_back(connect_local(server.port()));
        // Accepted in order, so the first is the oldest.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int newcomer = connect_local(server.port());
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(closed_by_peer(idle[0], 5000));
    // Each check waits just 50 ms, enough to notice an eviction that took more than one
    // connection.
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(closed_by_peer(idle[i], 50)) << i;

    // A signed-in client still gets in and is served, and so is the one already in.
    WsClient second(server.port(), token);
    ASSERT_TRUE(second.ok()) << second.handshake();
    // With idle[0] gone, idle[1] is the oldest, so the second WebSocket takes its place.
    EXPECT_TRUE(closed_by_peer(idle[1], 5000));
    // 0x89 is a final ping frame; the pong must carry the same payload, which shows that each
    // socket still works in both directions.
    first.send_raw(WsClient::frame(0x89, "a"));
    second.send_raw(WsClient::frame(0x89, "b"));
    auto pa = first.next();
    auto pb = second.next();
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->payload, "a");
    EXPECT_EQ(pb->payload, "b");
    for (int fd : idle)
        ::close(fd);
    ::close(newcomer);

    // When every place holds a WebSocket, a new connection is closed at once.
    std::vector<std::unique_ptr<WsClient>> sockets;
    // Two WebSockets are already open, so six more fill the cap of 8. A failed handshake is
    // dropped and tried again, up to twenty attempts in all.
    for (int i = 0; i < 20 && sockets.size() < 6; ++i) {
        auto ws = std::make_unique<WsClient>(server.port(), token);
        if (ws->ok())
            sockets.push_back(std::move(ws));
    }
    ASSERT_EQ(sockets.size(), 6u);
    // A ping on each confirms that none was pushed out while the others joined.
    for (auto& ws : sockets) {
        ws->send_raw(WsClient::frame(0x89, "p"));
        ASSERT_TRUE(ws->next());
    }
    int refused = connect_local(server.port());
    EXPECT_TRUE(closed_by_peer(refused, 5000));
    ::close(refused);
}

TEST(AcceptLoop, ConnectionCapFollowsTheDescriptorLimit)
{
    // Part of the descriptor limit stays free for other uses: 1024 leaves 256, 4096 leaves 512 and
    // 8192 leaves 1024. Large limits level off at 8192 connections, and a tiny limit of 10 still
    // gives 16.
    EXPECT_EQ(server::connection_cap_for(1024), 768u);
    EXPECT_EQ(server::connection_cap_for(4096), 3584u);
    EXPECT_EQ(server::connection_cap_for(8192), 7168u);
    EXPECT_EQ(server::connection_cap_for(20000), 8192u);
    EXPECT_EQ(server::connection_cap_for(1'048'576), 8192u);
    EXPECT_EQ(server::connection_cap_for(256), 128u);
    EXPECT_EQ(server::connection_cap_for(10), 16u);
}

TEST(ScriptTrace, WritesOneLinePerScriptRequest)
{
    ::setenv("VINDO_HUB_TRACE_SCRIPTS", "", 1);
    // The variable is set only while the server is built, so tracing has to be decided by then.
    TestServer server;
    ::unsetenv("VINDO_HUB_TRACE_SCRIPTS");
    write_file(server.web() / "app.js", "1");
    write_file(server.web() / "style.css", "x");

    TempHome out;
    auto path = (out / "stderr.txt").string();
    // Flushed first, so text buffered earlier does not end up in the captured file.
    std::fflush(stderr);
    // Keeps a copy of the real stderr, so that descriptor 2 can be pointed at the file and
    // restored afterwards.
    int saved = ::dup(2);
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    raw_request(server.port(), get_request("/app.js", server.host()));
    raw_request(server.port(), get_request("/style.css", server.host()));
    raw_request(server.port(), get_request("/lib/missing.mjs", server.host()));
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);

    std::string lines;
    std::istringstream in(read_file(path));
    // Other stderr output may be mixed in, so only lines that start with the trace prefix are
    // compared.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[script] ", 0) == 0)
            lines += line + "\n";
    auto base = "http://127.0.0.1:" + std::to_string(server.port());
    // The stylesheet leaves no line. The missing .mjs does, so the requested path decides what is
    // traced, while the status and type are those of the answer.
    EXPECT_EQ(lines,
        "[script] GET " + base + "/app.js 200 text/javascript; charset=utf-8\n[script] GET " + base
            + "/lib/missing.mjs 404 text/plain; charset=utf-8\n");
}

} // namespace
