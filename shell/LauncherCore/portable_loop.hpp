#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "LauncherCore/main_queue.hpp"

namespace vindo::launcher {

// A main queue without a toolkit: the thread that makes it runs it. On the real clock delays pass
// in real time; on the virtual clock time stands still until advance() moves it, so delays of
// seconds take no time in tests while child processes still report in real time.
class PortableLoop final : public MainQueue {
public:
    enum class ClockKind { real, virtual_clock };

    explicit PortableLoop(ClockKind kind, TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)));

    void post(Task task) override;
    TimerId post_after(Seconds delay, Task task) override;
    void cancel(TimerId id) override;
    bool is_current() const override;
    TimePoint now() const override;

    // Runs what is ready now (posted tasks, then timers that are due) until nothing is; returns
    // how many tasks ran.
    std::size_t run_ready();
    // Runs tasks as they come until done() holds or the real-time limit passes; returns done().
    bool run_until(const std::function<bool()>& done, Seconds limit);
    // Runs tasks for this long in real time.
    void run_for(Seconds duration);
    // Virtual clock only: moves time forward, firing the timers that fall due on the way, each
    // at its own time, with the posted tasks run between them.
    void advance(Seconds duration);
    // Number of delayed tasks still pending.
    std::size_t pending_timers() const;

private:
    bool run_one_posted();
    bool run_one_due_timer(TimePoint limit);

    ClockKind kind_;
    std::thread::id owner_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> posted_;
    std::map<std::pair<TimePoint, TimerId>, Task> timers_;
    std::unordered_map<TimerId, TimePoint> due_;
    TimerId next_id_ = 1;
    TimePoint virtual_now_;
};

} // namespace vindo::launcher
