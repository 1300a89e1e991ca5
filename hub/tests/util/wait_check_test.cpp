// The test build's check of the rule on waits: a lane held by a wait, or a pool whose every thread
// waits unmarked, ends the process with where it stood, and so does a lane that waits for a child
// however soon it ends; a lane that computes, and a pool whose waits are marked, do not.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "process/process.hpp"
#include "util/async.hpp"
#include "util/lanes.hpp"
#include "util/wait_check.hpp"

namespace vindo {
namespace {

using namespace std::chrono_literals;

struct Held {
    const char* name;
    enum class Where { Lane, Pool, Io } where;
    int waits;
    const char* says;
};

Executor executor_of(Runtime& rt, Held::Where where)
{
    switch (where) {
    case Held::Where::Lane:
        return connection_executor(rt.executor());
    case Held::Where::Pool:
        return blocking_executor(rt.executor());
    case Held::Where::Io:
        break;
    }
    return rt.executor();
}

class WaitCheckTrips : public ::testing::TestWithParam<Held> { };

TEST_P(WaitCheckTrips, AWaitThatHoldsAllOfItEndsTheProcess)
{
    wait_check::turn_on();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Held held = GetParam();
    EXPECT_DEATH(
        {
            Runtime rt(2, 2);
            rt.start();
            const Executor ex = executor_of(rt, held.where);
            // An unmarked wait for a lock that another thread keeps.
            std::mutex m;
            std::unique_lock keep(m);
            for (int i = 0; i < held.waits; ++i)
                boost::asio::post(ex, [&m] { std::lock_guard wait(m); });
            std::this_thread::sleep_for(3s);
            keep.unlock();
            rt.stop();
            rt.join();
        },
        held.says);
}

INSTANTIATE_TEST_SUITE_P(Checked, WaitCheckTrips,
    ::testing::Values(
        Held { "LaneInALock", Held::Where::Lane, 1, "wait check: lane 0 has not run posted work.*where it stood" },
        Held { "EveryPoolThreadInALock", Held::Where::Pool, 2,
            "wait check: the blocking pool has not run posted work.*where they stood" },
        Held { "EveryIoThreadInALock", Held::Where::Io, 2,
            "wait check: the io context has not run posted work.*where they stood" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitCheck, ALaneThatWaitsForAChildEndsTheProcessHoweverShortTheWait)
{
    wait_check::turn_on();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime rt(2, 2);
            rt.start();
            boost::asio::post(connection_executor(rt.executor()), [] {
                ChildCommand command;
                command.program = "/bin/true";
                if (auto child = spawn_process(command))
                    (void)child->wait_for(5s);
            });
            std::this_thread::sleep_for(3s);
            rt.stop();
            rt.join();
        },
        "wait check: a child was waited for on a lane");
}

// Dropping a child that still runs kills it; a lane or an io thread leaves the reaping to a thread
// of its own, and the child leaves no zombie behind.
TEST(WaitCheck, ALaneOrAnIoThreadThatDropsARunningChildLeavesItsReapingElsewhere)
{
    wait_check::turn_on();
    Runtime rt(2, 2);
    rt.start();
    for (const Held::Where where : { Held::Where::Lane, Held::Where::Io }) {
        std::promise<pid_t> dropped;
        boost::asio::post(executor_of(rt, where), [&dropped] {
            ChildCommand command;
            command.program = "/bin/sleep";
            command.args = { "30" };
            auto child = spawn_process(command);
            dropped.set_value(child ? child->pid() : -1);
        });
        const pid_t pid = dropped.get_future().get();
        ASSERT_GT(pid, 0);
        const std::string proc = "/proc/" + std::to_string(pid);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(std::filesystem::exists(proc)) << "the killed child was not reaped";
    }
    rt.stop();
    rt.join();
}

TEST(WaitCheck, ALaneThatComputesAndAPoolWhoseWaitsAreMarkedGoOn)
{
    wait_check::turn_on();
    Runtime rt(2, 2);
    rt.start();
    // A lane busy for a second without sleeping: a loaded machine looks the same.
    boost::asio::post(connection_executor(rt.executor()), [] {
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) { }
    });
    // Every pool thread in a marked wait: the pool runs more threads meanwhile.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    for (int i = 0; i < 4; ++i)
        boost::asio::post(blocking_executor(rt.executor()), [&] {
            BlockingWait waiting;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return go; });
        });
    std::this_thread::sleep_for(1500ms);
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    rt.stop();
    rt.join();
    SUCCEED();
}

} // namespace
} // namespace vindo
