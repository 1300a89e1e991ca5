// The test build's check of the rule on waits: a lane held by a wait, or a pool whose every thread
// waits unmarked, ends the process with where it stood, and so does a lane that waits for a child
// however soon it ends; a lane that computes, and a pool whose waits are marked, do not.

#include <chrono>
#include <condition_variable>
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
    bool on_pool;
    int waits;
};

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
            const Executor ex = held.on_pool ? blocking_executor(rt.executor()) : connection_executor(rt.executor());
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
        held.on_pool ? "wait check: the blocking pool has not run posted work.*where they stood"
                     : "wait check: lane 0 has not run posted work.*where it stood");
}

INSTANTIATE_TEST_SUITE_P(Checked, WaitCheckTrips,
    ::testing::Values(Held { "LaneInALock", false, 1 }, Held { "EveryPoolThreadInALock", true, 2 }),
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
