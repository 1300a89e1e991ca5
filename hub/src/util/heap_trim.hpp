#pragma once
// Giving the allocator's free memory back to the system after work that freed a lot of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "util/async.hpp"

namespace vindo {

// The free memory the allocator may keep resident before trim_free_heap gives it back.
inline constexpr std::size_t kKeptFreeHeap = std::size_t { 32 } << 20;

// Gives the free pages inside the allocator's heaps back to the system when they add up to more
// than `above` bytes. Blocks freed inside a heap stay resident until then: after one long reply
// or a flood of mail, the service went on holding several times the text it had worked on. Below
// the bound nothing is given back, so that ordinary work does not fault its memory in again.
// Returns whether it trimmed.
bool trim_free_heap(std::size_t above = kKeptFreeHeap);

// The least time between two counts of the free memory. Counting walks every free chunk of every
// heap, about a tenth of a millisecond once the threads' heaps are in use: at every turn's end it
// cost a short turn a tenth of its CPU.
inline constexpr std::chrono::milliseconds kHeapCountGap { 1000 };

// When the free memory was last counted and whether a count is owed.
struct HeapCountPace {
    std::mutex mutex;
    SteadyTime last {};
    bool owed = false;
};

// Runs `count` now unless it ran less than kHeapCountGap ago; then it runs once on `ex` when the
// gap has passed, for every call in between: the work that ended last, a long reply's, is never
// left holding its memory because other work ended just before it.
void pace_heap_count(HeapCountPace& pace, const Executor& ex, const std::function<void()>& count);

// trim_free_heap at the pace of the process's one HeapCountPace; what is owed runs on `pool`, the
// blocking pool, since a trim of a large heap can take milliseconds.
void trim_free_heap_soon(const Executor& pool);

} // namespace vindo
