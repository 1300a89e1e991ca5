#pragma once
// A hub whose MCP servers run in a folder of their own, under the real sandbox, with node on PATH.
#include <gtest/gtest.h>

#include "mcp.hpp"
#include "support/run_coro.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"
#include "support/test_hub.hpp"

namespace vindo::mcp::test {

inline std::string peers_dir() { return std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers"; }
inline std::string peer_module(const std::string& rel) { return peers_dir() + "/node_modules/" + rel; }

class McpFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        th_.hub().child_env = { { "HOME", work_.str() }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
        auto refused = vindo::test::sandbox_refusal(th_.hub().sandbox);
        if (!refused || *refused)
            GTEST_SKIP() << "the sandbox cannot run here";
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

    vindo::test::TestHub th_;
    vindo::test::TempHome work_;
};

} // namespace vindo::mcp::test
