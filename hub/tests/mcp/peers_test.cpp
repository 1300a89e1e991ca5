// Real servers: the reference "everything" server over stdio and Streamable HTTP, and the
// filesystem server over stdio.
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mcp/support.hpp"
#include "support/child.hpp"
#include "support/loopback.hpp"

using namespace vindo;
using namespace vindo::mcp;
using namespace vindo::mcp::test;

namespace {

std::string everything_js()
{
    return peer_module("@modelcontextprotocol/server-everything/dist/index.js");
}
std::string filesystem_js()
{
    return peer_module("@modelcontextprotocol/server-filesystem/dist/index.js");
}

bool port_open(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct Session {
    std::vector<json> tools;
    json call;
};

// Connects, lists the tools and calls one.
awaitable<Result<Session>> use_server(
    McpServer server, std::string folder, McpEnvironment env, std::string tool, json args)
{
    auto c = co_await connect_mcp_server(server, folder, nullptr, env);
    if (!c)
        co_return fail(c.error());
    auto tools = co_await list_server_tools(*c, nullptr);
    if (!tools)
        co_return fail(tools.error());
    json params { { "arguments", args }, { "name", tool } };
    auto call = co_await request_with_timeout(*c, "tools/call", std::move(params), nullptr);
    if (!call)
        co_return fail(call.error());
    Session out;
    out.tools = std::move(*tools);
    out.call = std::move(*call);
    co_return out;
}

bool has_tool(const std::vector<json>& tools, const std::string& name)
{
    for (const auto& t : tools)
        if (t["name"] == name)
            return true;
    return false;
}

} // namespace

class McpPeers : public McpFixture {
protected:
    void SetUp() override
    {
        McpFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!std::filesystem::exists(everything_js()))
            GTEST_SKIP() << "npm peers are not installed (scripts/setup)";
    }
};

TEST_F(McpPeers, EverythingOverStdio)
{
    McpServer s;
    s.name = "everything";
    s.command = "node";
    s.args = { everything_js(), "stdio" };
    auto r = run([&]() -> awaitable<Result<Session>> {
        auto ex = co_await boost::asio::this_coro::executor;
        json args { { "message", "hello" } };
        co_return co_await use_server(s, work_.str(), env(ex), "echo", args);
    }());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(has_tool(r->tools, "echo"));
    EXPECT_NE(r->call.dump().find("hello"), std::string::npos) << r->call.dump();
}

TEST_F(McpPeers, FilesystemOverStdio)
{
    auto data = work_ / "data";
    vindo::test::write_file(data / "note.txt", "filesystem peer text");
    McpServer s;
    s.name = "fs";
    s.command = "node";
    s.args = { filesystem_js(), data.string() };
    auto r = run([&]() -> awaitable<Result<Session>> {
        auto ex = co_await boost::asio::this_coro::executor;
        json args { { "path", (data / "note.txt").string() } };
        co_return co_await use_server(s, work_.str(), env(ex), "read_text_file", args);
    }());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(has_tool(r->tools, "list_directory"));
    EXPECT_NE(r->call.dump().find("filesystem peer text"), std::string::npos) << r->call.dump();
}

TEST_F(McpPeers, EverythingOverStreamableHttp)
{
    int port = vindo::test::free_port();
    vindo::test::Child server(
        "/usr/bin/node", { everything_js(), "streamableHttp" }, { "PORT=" + std::to_string(port) });
    for (int i = 0; i < 200 && !port_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(port_open(port));
    McpServer s;
    s.name = "everything-http";
    s.transport = "http";
    s.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    s.headers["X-Test"] = "secret-header";
    auto r = run([&]() -> awaitable<Result<std::pair<Session, bool>>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto e = env(ex);
        auto c = co_await connect_mcp_server(s, work_.str(), nullptr, e);
        if (!c)
            co_return fail(c.error());
        auto& session = *std::get<std::shared_ptr<McpHttpSession>>((*c)->transport);
        bool has_session = false;
        {
            std::lock_guard lock(session.m);
            has_session = session.session_id.has_value();
        }
        auto tools = co_await list_server_tools(*c, nullptr);
        if (!tools)
            co_return fail(tools.error());
        json params { { "arguments", { { "message", "over http" } } }, { "name", "echo" } };
        auto call = co_await request_with_timeout(*c, "tools/call", std::move(params), nullptr);
        if (!call)
            co_return fail(call.error());
        Session out;
        out.tools = std::move(*tools);
        out.call = std::move(*call);
        co_return std::make_pair(std::move(out), has_session);
    }());
    server.kill(SIGKILL);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->second);
    EXPECT_TRUE(has_tool(r->first.tools, "echo"));
    EXPECT_NE(r->first.call.dump().find("over http"), std::string::npos);
}

TEST_F(McpPeers, RefusedHttpConnection)
{
    McpServer s;
    s.name = "nobody";
    s.transport = "http";
    s.url = "http://127.0.0.1:" + std::to_string(vindo::test::free_port()) + "/mcp";
    auto r = run([&]() -> awaitable<Result<McpConnectionPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        co_return co_await connect_mcp_server(s, work_.str(), nullptr, env(ex));
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "mcp_unavailable") << r.error().message;
}

TEST_F(McpPeers, AConnectionThatTimesOutWasNotSent)
{
    // Nothing answers the connection, so curl's connect time-out ends it: the request never left.
    vindo::test::FullListener full;
    ASSERT_NE(full.port(), 0);
    McpServer s;
    s.name = "stalled";
    s.transport = "http";
    s.url = "http://127.0.0.1:" + std::to_string(full.port()) + "/mcp";
    auto r = run([&]() -> awaitable<Result<McpConnectionPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto e = env(ex);
        e.http_client = [ex] {
            net::HttpClientOptions options;
            options.connect_timeout = std::chrono::milliseconds(300);
            options.follow_redirects = false;
            return net::make_http_client(ex, options);
        };
        co_return co_await connect_mcp_server(s, work_.str(), nullptr, e);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "mcp_unavailable") << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("Could not reach the MCP server: ")) << r.error().message;
}

TEST_F(McpPeers, AFailedTlsHandshakeWasNotSent)
{
    // A server that speaks plain HTTP where TLS was expected: the handshake fails before any byte
    // of the request has left.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread answerer([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        const std::string plain = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(fd, plain.data(), plain.size());
        ::close(fd);
    });
    McpServer s;
    s.name = "plain";
    s.transport = "http";
    s.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/mcp";
    auto r = run([&]() -> awaitable<Result<McpConnectionPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        co_return co_await connect_mcp_server(s, work_.str(), nullptr, env(ex));
    }());
    ::shutdown(listener, SHUT_RDWR);
    answerer.join();
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "mcp_unavailable") << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("Could not reach the MCP server: ")) << r.error().message;
}
