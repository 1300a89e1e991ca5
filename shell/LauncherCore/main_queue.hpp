#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vindo::launcher {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Seconds = std::chrono::duration<double>;

// The launcher's one thread of control. Every launcher object lives on it; background threads
// (the output reader, the exit watcher) only post to it. The application backs it with the
// GLib main context; tests back it with PortableLoop.
class MainQueue {
public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;

    virtual ~MainQueue() = default;

    // Runs the task on the main queue, after the tasks posted before it. Callable from any thread.
    virtual void post(Task task) = 0;
    // Runs the task on the main queue once the delay has passed, unless cancelled first. Main
    // queue only. Ids are never 0, so 0 can stand for "no timer".
    virtual TimerId post_after(Seconds delay, Task task) = 0;
    // Drops a pending delayed task; an id that already ran, was cancelled or is 0 is ignored.
    virtual void cancel(TimerId id) = 0;
    // Whether the calling thread is the one that runs the main queue.
    virtual bool is_current() const = 0;
    // The time on the queue's clock: delays are measured on it.
    virtual TimePoint now() const = 0;
};

// Stops the program when called off the main queue: every launcher operation is main-queue only,
// and running one elsewhere would race with its callbacks.
void assert_on_main_queue(const MainQueue& queue, const char* operation);

} // namespace vindo::launcher
