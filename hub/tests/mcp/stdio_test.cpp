/*
 * Drives MCP connections over stdio against real child processes: a scripted node server whose
 * mode argument picks how it behaves or misbehaves. Most tests build an entry with `scripted`,
 * connect inside a coroutine that `run` blocks on, and then check the tool list or the error's
 * code and message. The program search is tested by itself, on a temporary folder tree and without
 * the fixture. The last two tests take the `McpStdioLink` out of a live connection to close it or
 * mark it failed, then check what the process, the connection and the manager do next. `/proc`
 * serves as the independent witness that a grandchild process is really gone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "mcp/support.hpp"

using namespace vindo;
using namespace vindo::mcp;
using namespace vindo::mcp::test;

namespace {

// Whether some process runs `sleep <marker>`.
bool sleeper_running(const std::string& marker)
{
    // The kernel ends each argument in `cmdline` with a NUL, so comparing the whole text demands
    // exactly these two arguments: a marker of 1321.5 does not match a process running `sleep
    // 1321.55`.
    std::string wanted = std::string("sleep") + '\0' + marker + '\0';
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        // Read plainly: a process that exits while it is read fails the read (the stream's buffer
        // would throw that at us), and a process gone is not the sleeper.
        std::string cmd;
        if (int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            char buf[256];
            ssize_t n = 0;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                cmd.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            // A read that fails midway may leave a partial command line behind, which must not be
            // compared.
            if (n < 0)
                cmd.clear();
        }
        if (cmd == wanted) {
            std::ifstream st(e.path() / "stat");
            std::string stat;
            std::getline(st, stat);
            // The line has the form `pid (name) S ...`, and the name may itself hold spaces or
            // parentheses, so the state letter is found from the last `)`: two characters after
            // it. State Z is a process that has died but is not yet reaped, which counts as not
            // running.
            auto close = stat.rfind(')');
            if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z')
                return true;
        }
    }
    return false;
}

} // namespace

class McpStdio : public McpFixture { };

TEST_F(McpStdio, ConnectsListsAndCaches)
{
    auto s = scripted("normal");
    auto r = run([&]() -> awaitable<Result<std::vector<json>>> {
        auto c = co_await connect(s);
        if (!c)
            co_return fail(c.error());
        // The first listing leaves the catalog filled. The second one is returned, so the checks
        // after the run look at a list taken while the catalog already had a value.
        auto first = co_await list_server_tools(*c, nullptr);
        auto second = co_await list_server_tools(*c, nullptr);
        EXPECT_EQ((*c)->catalog.has_value(), true);
        co_return second;
    }());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["name"], "echo");
}

TEST_F(McpStdio, FrameLimit)
{
    // The limit is inclusive: a frame of exactly `kMaxFrameBytes` is accepted and one byte more
    // fails the listing. The size reaches the server as text in its mode argument.
    for (std::size_t size : { kMaxFrameBytes, kMaxFrameBytes + 1 }) {
        auto s = scripted("bigline", std::to_string(size));
        auto r = run([&]() -> awaitable<Result<std::vector<json>>> {
            auto c = co_await connect(s);
            if (!c)
                co_return fail(c.error());
            co_return co_await list_server_tools(*c, nullptr);
        }());
        if (size == kMaxFrameBytes) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "mcp_limit");
            EXPECT_EQ(r.error().message, "MCP response frame too large");
        }
    }
}

TEST_F(McpStdio, ServerRequestFlood)
{
    // Both sides of the boundary: with 64 the listing still succeeds, with 65 it fails as a flood
    // instead of going on answering the server.
    for (int n : { 64, 65 }) {
        auto s = scripted("flood", std::to_string(n));
        auto r = run([&]() -> awaitable<Result<std::vector<json>>> {
            auto c = co_await connect(s);
            if (!c)
                co_return fail(c.error());
            co_return co_await list_server_tools(*c, nullptr);
        }());
        if (n == 64) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "mcp_server_flood");
        }
    }
}

TEST_F(McpStdio, HandshakeFailures)
{
    // `connect` already returns the awaitable that `run` needs, so no wrapping coroutine is used
    // when only the handshake matters.
    auto old = run(connect(scripted("old")));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().code, "mcp_version");
    EXPECT_EQ(old.error().message, "Server must support MCP 2025-11-25 or 2025-06-18 and tools capability");

    // The error carries what the server printed before it died, and the value put in its
    // environment must appear there as three bullets, never as itself.
    auto crash = scripted("crash");
    crash.env["SECRET_TOKEN"] = "hunter22";
    auto c = run(connect(crash));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, "mcp_closed");
    EXPECT_EQ(c.error().message,
        "The MCP server stopped before it was ready.\nThe server printed:\nfatal: cannot log in with token "
        "\u2022\u2022\u2022");

    // The fixture sets PATH to the usual system folders, where no `foo` is expected, so the error
    // names the command and no handshake takes place.
    McpServer missing;
    missing.name = "m";
    missing.command = "foo";
    auto m = run(connect(missing));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, "missing_executable");
    EXPECT_EQ(m.error().message, "Required executable foo is not on the tools PATH");
}

TEST(McpStdioPath, SearchRules)
{
    vindo::test::TempHome dir;
    vindo::test::write_file(dir / "a" / "tool", "#!/bin/sh\n");
    vindo::test::write_file(dir / "b" / "tool", "#!/bin/sh\n");
    // Only `b/tool` gets the owner's execute bit. `a/tool` is a plain file without it and `c/tool`
    // is a directory, so the search has to pass over both although they come earlier in PATH.
    std::filesystem::permissions(
        dir / "b" / "tool", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::filesystem::create_directories(dir / "c" / "tool");
    ChildEnvironment env { { "PATH",
        "::" + (dir / "a").string() + ":" + (dir / "c").string() + ":" + (dir / "b").string() + ":" } };
    // The empty PATH entries at the start, between the colons and at the end yield no match
    // either. A name with a slash skips the search: it is joined to the working folder without
    // being normalised, or kept when absolute, and neither file has to exist. With no PATH at all
    // a default search still finds `sh`.
    EXPECT_EQ(*resolve_stdio_program("tool", "/w", env), (dir / "b" / "tool").string());
    EXPECT_EQ(*resolve_stdio_program("./x", "/w", env), "/w/./x");
    EXPECT_EQ(*resolve_stdio_program("/abs/x", "/w", env), "/abs/x");
    EXPECT_EQ(resolve_stdio_program("sh", "/w", {}).value_or(""), "/usr/bin/sh");
}

TEST_F(McpStdio, IgnoredTermIsKilledWithGrandchild)
{
    auto s = scripted("ignore-term");
    auto pid_file = work_ / "pids";
    s.env["PID_FILE"] = pid_file.string();
    // The marker makes this run's sleeper recognisable: process 54321 gives 1000 + 321, so
    // `1321.5`. As a sleep of at least 1000 seconds it cannot end by itself while the test is
    // watching.
    std::string marker = std::to_string(1000 + ::getpid() % 1000) + ".5";
    s.env["SLEEP_MARKER"] = marker;
    auto r = run([&]() -> awaitable<Result<McpConnectionPtr>> { co_return co_await connect(s); }());
    ASSERT_TRUE(r) << r.error().message;
    auto conn = *r;
    // The connection can be ready before the grandchild shows up in `/proc`, so this waits up to
    // 100 times 20 ms, about two seconds.
    for (int i = 0; i < 100 && !sleeper_running(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(sleeper_running(marker));
    // Holding the child's handle separately lets the test wait for the exit itself, whatever the
    // connection does meanwhile.
    auto handle = std::get<McpStdioLink>(conn->transport).child;
    auto start = std::chrono::steady_clock::now();
    close_mcp_connection(*handle);
    close_mcp_connection(*handle); // a second close sends nothing more
    ASSERT_TRUE(handle->wait_exited_until(start + std::chrono::seconds(30)));
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the process was given time to end by itself before it was killed;
    // the upper bound repeats the limit of the wait above.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(30));
    for (int i = 0; i < 100 && sleeper_running(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sleeper_running(marker));
    // The connection learns of the end from its own tasks, which may run a moment after the exit.
    for (int i = 0; i < 100 && mcp_connection_alive(*conn); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(mcp_connection_alive(*conn));
}

TEST_F(McpStdio, ManagerSharesRestartsAndCloses)
{
    auto s = scripted("normal");
    auto hub = th_.shared();
    auto r = run([&]() -> awaitable<Result<bool>> {
        // The trailing 1 allows each context one restart of a dead connection. The first start is
        // free, so through `a` the lookup for `c3` uses up that restart and the one for `c4` is
        // refused.
        McpCallContext a { hub, s, work_.str(), nullptr, 1 };
        McpCallContext b { hub, s, work_.str(), nullptr, 1 };
        auto c1 = co_await live_mcp_connection(a);
        auto c2 = co_await live_mcp_connection(b);
        if (!c1 || !c2)
            co_return fail("x", "connect failed");
        // Two contexts with the same server and workspace must get the very same connection
        // object, not two equal ones.
        EXPECT_EQ(*c1, *c2);
        EXPECT_TRUE(mcp_connected(*hub->mcp, "scripted", work_.str()));
        // A crash: the next call restarts once; a second death in the same call is refused.
        fail_mcp_connection(*std::get<McpStdioLink>((*c1)->transport).state, ApiError { "mcp_closed", "gone" });
        auto c3 = co_await live_mcp_connection(a);
        if (!c3)
            co_return fail(c3.error());
        EXPECT_NE(*c3, *c1);
        fail_mcp_connection(*std::get<McpStdioLink>((*c3)->transport).state, ApiError { "mcp_closed", "gone" });
        auto c4 = co_await live_mcp_connection(a);
        EXPECT_FALSE(c4);
        if (!c4) {
            EXPECT_EQ(c4.error().message, "MCP server scripted stopped again after a restart");
        }
        // A changed entry costs no restart.
        McpCallContext changed { hub, s, work_.str(), nullptr, 0 };
        // The extra argument makes the entry differ from the one the dead connection was started
        // with. This context has 0 restarts, so the lookup could not succeed if replacing the
        // connection counted as one.
        changed.server.args.push_back("");
        auto c5 = co_await live_mcp_connection(changed);
        EXPECT_TRUE(c5);
        // An allow-list of nothing leaves no tool.
        McpCallContext none { hub, s, work_.str(), nullptr, 1 };
        none.server.allowed_tools = std::vector<std::string> {};
        auto tools = co_await refresh_mcp_catalog(none);
        EXPECT_TRUE(tools && tools->empty());
        co_return true;
    }());
    ASSERT_TRUE(r) << r.error().message;
    auto start = std::chrono::steady_clock::now();
    // The fixture closes the manager again in `TearDown`, so closing has to be repeatable. After
    // it, even a context with a restart left is refused.
    close_mcp_manager(*hub->mcp);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    McpCallContext after { hub, s, work_.str(), nullptr, 1 };
    auto closed = run(live_mcp_connection(after));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "MCP manager is closed");
}
