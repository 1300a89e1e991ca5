#include "util/heap_trim.hpp"

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/temp_home.hpp"
#include "util/heap_bounds.hpp"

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

// What a thread frees at the end of its heap goes back to the system past the kept bound: a trim
// cannot reach it there, and at the 16 MB the service once set, a long context's read left up to
// that much resident in each thread's heap through the next request's making.
TEST(HeapTrim, AThreadsHeapGivesItsFreedEndBackPastTheBound)
{
    FILE* pipe = ::popen(test::test_helper_exe("heap_bounds").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    long before = 0;
    long held = 0;
    long after = 0;
    const int read = std::fscanf(pipe, "%ld %ld %ld", &before, &held, &after);
    ASSERT_EQ(::pclose(pipe), 0);
    ASSERT_EQ(read, 3);
    // Twelve megabytes were made and held, in blocks the heap holds rather than maps.
    ASSERT_GE(held - before, 9 * 1024);
    EXPECT_LE(after - before, static_cast<long>(kKeptHeapTop / 1024) + 1024)
        << "resident after the free: " << after - before << " KiB";
}

} // namespace
} // namespace vindo
