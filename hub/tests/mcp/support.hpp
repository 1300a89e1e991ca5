#pragma once
// A hub whose MCP servers run in a folder of their own, under the real sandbox, with node on PATH.
#include <thread>

#include <gtest/gtest.h>

#include "mcp/mcp.hpp"
#include "support/run_coro.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"
#include "support/test_hub.hpp"

namespace vindo::mcp::test {

inline std::string peers_dir()
{
    return std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers";
}
inline std::string peer_module(const std::string& rel)
{
    return peers_dir() + "/node_modules/" + rel;
}

class McpFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_->start();
        th_.hub().child_env = { { "HOME", work_.str() }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
        VINDO_REQUIRE_SANDBOX(th_.hub().sandbox);
    }
    // Every server process ends before the runtime its tasks run on is retired.
    void TearDown() override
    {
        close_mcp_manager(*th_.hub().mcp);
        std::vector<std::shared_ptr<McpChildHandle>> handles;
        {
            std::lock_guard lock(th_.hub().mcp->children->m);
            for (auto& w : th_.hub().mcp->children->list)
                if (auto h = w.lock())
                    handles.push_back(h);
        }
        for (auto& h : handles)
            h->wait_exited_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        // Connections dropped earlier may still be ending their processes.
        for (int i = 0; i < 500 && th_.hub().mcp->children->tasks.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        vindo::test::retire_runtime(std::move(runtime_));
    }
    // Runs the coroutine on the fixture's runtime, which outlives it.
    template <class T> T run(awaitable<T> a)
    {
        std::optional<T> out;
        auto task = spawn(runtime_->executor(), vindo::detail::run_into<T>(std::move(a), &out));
        if (!task.wait_done_for(std::chrono::seconds(60)) || !out)
            std::abort();
        return std::move(*out);
    }
    McpServer scripted(const std::string& mode, const std::string& arg = "")
    {
        McpServer s;
        s.name = "scripted";
        s.command = "node";
        s.args = { peers_dir() + "/mcp_scripted_server.mjs", mode };
        if (!arg.empty())
            s.args.push_back(arg);
        return s;
    }
    McpEnvironment env(const Executor& ex) { return mcp_environment(th_.hub(), ex); }
    awaitable<Result<McpConnectionPtr>> connect(McpServer s)
    {
        auto ex = co_await boost::asio::this_coro::executor;
        co_return co_await connect_mcp_server(std::move(s), work_.str(), nullptr, env(ex));
    }

    std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(2, 2);
    vindo::test::TestHub th_;
    vindo::test::TempHome work_;
};

} // namespace vindo::mcp::test
