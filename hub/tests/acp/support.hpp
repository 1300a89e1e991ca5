#pragma once
// A hub whose ACP agents run in a folder of their own, with node on PATH, on a runtime that
// outlives every agent task.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "acp/client.hpp"
#include "acp/state.hpp"
#include "sandbox/forkers.hpp"
#include "store/hub.hpp"
#include "support/run_coro.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"
#include "support/test_hub.hpp"

namespace vindo::acp::test {

inline std::string peers_dir()
{
    return std::string(VINDO_SOURCE_DIR) + "/hub/tests/peers";
}
inline std::string scripted_agent()
{
    return peers_dir() + "/acp_scripted_agent.mjs";
}
inline std::string sdk_example_agent()
{
    return peers_dir() + "/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
}

// The processes whose parent is this test program, zombies included, but for the forkers it keeps
// beside the commands.
inline std::vector<pid_t> own_children()
{
    const std::vector<int> forkers = sandbox::forker_pids();
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d)
        return out;
    while (auto* e = ::readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == ::getpid() && std::find(forkers.begin(), forkers.end(), pid) == forkers.end())
            out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

inline bool process_exists(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

class AcpFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_->start();
        th_.hub().child_env = { { "HOME", work_.str() }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
    }
    void TearDown() override
    {
        stop_all_agents(*th_.hub().acp);
        vindo::test::retire_runtime(std::move(runtime_));
    }
    template <class T> T run(awaitable<T> a)
    {
        std::optional<T> out;
        // On the blocking pool, as every ACP operation and turn of the hub runs: the client's reads
        // and its agent's end take locks held across waits.
        auto task = spawn(blocking_executor(runtime_->executor()), vindo::detail::run_into<T>(std::move(a), &out));
        if (!task.wait_done_for(std::chrono::seconds(60)) || !out)
            std::abort();
        return std::move(*out);
    }
    AcpAgent scripted(const std::string& mode, const std::string& arg = "", bool sandbox = false)
    {
        AcpAgent a;
        a.id = "scripted";
        a.name = "Scripted";
        a.command = "node";
        a.args = { scripted_agent(), mode };
        if (!arg.empty())
            a.args.push_back(arg);
        a.sandbox = sandbox;
        return a;
    }
    Result<AcpConnectionPtr> start(AcpAgent agent, StopSignalPtr stop = nullptr)
    {
        auto& hub = th_.hub();
        return run(start_agent_process(
            agent, hub.child_env, work_.str(), stop ? stop : new_stop_signal(), hub.acp->connections, hub.sandbox));
    }

    std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(2, 2);
    vindo::test::TestHub th_;
    vindo::test::TempHome work_;
};

} // namespace vindo::acp::test
