/*
 * Trims the heap when much of it is free, spacing the counts out however often callers ask. A
 * request either counts on the caller's thread or leaves one timer that also stands for later
 * requests; the pace's mutex guards that choice.
 */
#include "util/heap_trim.hpp"

#include <malloc.h>

#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace vindo {

bool trim_free_heap(std::size_t above)
{
    if (mallinfo2().fordblks <= above)
        return false;
    malloc_trim(0);
    return true;
}

void pace_heap_count(HeapCountPace& pace, const Executor& ex, const std::function<void()>& count)
{
    const auto now = std::chrono::steady_clock::now();
    SteadyTime due;
    {
        std::lock_guard lock(pace.mutex);
        if (pace.owed)
            return;
        if (pace.last == SteadyTime {} || now - pace.last >= kHeapCountGap) {
            pace.last = now;
            due = {};
        } else {
            // With the last count at 0 ms, a call at 300 ms sets this for 1000 ms, and one at 600
            // ms returns above.
            pace.owed = true;
            due = pace.last + kHeapCountGap;
        }
    }
    // Runs with the mutex released, so other callers need not wait out a trim.
    if (due == SteadyTime {}) {
        count();
        return;
    }
    // The count owed is let go of however the timer ends, so that a runtime stopped before it
    // ran leaves the next runtime's work free to count.
    struct Owed {
        HeapCountPace& pace;
        ~Owed()
        {
            std::lock_guard lock(pace.mutex);
            pace.owed = false;
        }
    };
    auto owed = std::make_shared<Owed>(pace);
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, due);
    // The handler holds the timer, whose destruction on return would cancel the wait.
    timer->async_wait([timer, owed, count](const boost::system::error_code& ec) {
        if (ec)
            return;
        {
            std::lock_guard lock(owed->pace.mutex);
            owed->pace.last = std::chrono::steady_clock::now();
        }
        count();
    });
}

void trim_free_heap_soon(const Executor& pool)
{
    static HeapCountPace pace;
    pace_heap_count(pace, pool, [] { trim_free_heap(); });
}

} // namespace vindo
