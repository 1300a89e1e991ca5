// The accept loop and the connection: peers outside loopback, the head limit, the script trace.

#include <cstdlib>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "server/http_server.hpp"
#include "server_fixture.hpp"

using namespace vindo;
using namespace vindo::test;
namespace asio = boost::asio;

namespace {

std::optional<in_addr> non_loopback_ipv4()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<in_addr> found;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        auto addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(addr.s_addr) >> 24) != 127) {
            found = addr;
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
    auto port = acceptor.local_endpoint().port();
    MemorySessions sessions;
    FakeClock clock;
    auto state = server::build_server_state_with(nullptr, "/nonexistent", port, sessions.rows_api(), clock.clock());
    asio::co_spawn(io, server::serve_connections(std::move(acceptor), state), asio::detached);
    std::thread runner([&] { io.run(); });

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = *address;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(read_until_close(fd, 3000), "");
    ::close(fd);

    io.stop();
    runner.join();
}

TEST(AcceptLoop, HeadLimit)
{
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

TEST(ScriptTrace, WritesOneLinePerScriptRequest)
{
    ::setenv("VINDO_HUB_TRACE_SCRIPTS", "", 1);
    TestServer server;
    ::unsetenv("VINDO_HUB_TRACE_SCRIPTS");
    write_file(server.web() / "app.js", "1");
    write_file(server.web() / "style.css", "x");

    TempHome out;
    auto path = (out / "stderr.txt").string();
    std::fflush(stderr);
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
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[script] ", 0) == 0)
            lines += line + "\n";
    auto base = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(lines,
        "[script] GET " + base + "/app.js 200 text/javascript; charset=utf-8\n[script] GET " + base
            + "/lib/missing.mjs 404 text/plain; charset=utf-8\n");
}

} // namespace
