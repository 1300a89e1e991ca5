#include "util/heap_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vindo {
namespace {

using namespace std::chrono_literals;

// Counting the free memory is paced, but the count owed to work that ended inside the gap still
// runs once the gap has passed: the last run to end, a long reply's, is never left uncounted.
TEST(HeapTrim, CountsAtOnceThenOnceForEveryCallInsideTheGap)
{
    Runtime rt(1, 1);
    rt.start();
    HeapCountPace pace;
    std::atomic<int> counts { 0 };
    auto count = [&] { counts.fetch_add(1); };
    const auto t0 = std::chrono::steady_clock::now();
    pace_heap_count(pace, rt.executor(), count);
    EXPECT_EQ(counts.load(), 1);
    for (int i = 0; i < 5; ++i)
        pace_heap_count(pace, rt.executor(), count);
    EXPECT_EQ(counts.load(), 1);
    while (counts.load() < 2 && std::chrono::steady_clock::now() - t0 < 10s)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(counts.load(), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kHeapCountGap);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counts.load(), 2);
    // Right after the owed count, the next call is owed again rather than counted at once.
    pace_heap_count(pace, rt.executor(), count);
    EXPECT_EQ(counts.load(), 2);
}

// A runtime that ends before an owed count runs does not leave the pace owing for ever.
TEST(HeapTrim, AnOwedCountLetGoWithItsRuntime)
{
    HeapCountPace pace;
    std::atomic<int> counts { 0 };
    auto count = [&] { counts.fetch_add(1); };
    {
        Runtime rt(1, 1);
        rt.start();
        pace_heap_count(pace, rt.executor(), count);
        pace_heap_count(pace, rt.executor(), count);
        EXPECT_EQ(counts.load(), 1);
    }
    std::lock_guard lock(pace.mutex);
    EXPECT_FALSE(pace.owed);
}

} // namespace
} // namespace vindo
