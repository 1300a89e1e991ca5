/*
 * Runs posted tasks and delayed tasks on the thread that made the loop, on either the real clock
 * or a virtual one. run_ready, run_until and advance draw their work from run_one_posted and
 * run_one_due_timer, which take one task out under mutex_ and run it after unlocking. A delayed
 * task is held in two maps that must change together: timers_, ordered by due time, and due_,
 * which lets cancel find that due time from an id.
 */
#include "LauncherCore/portable_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vindo::launcher {

void assert_on_main_queue(const MainQueue& queue, const char* operation)
{
    if (!queue.is_current()) {
        std::fprintf(stderr, "launcher: %s called off the main queue\n", operation);
        std::abort();
    }
}

PortableLoop::PortableLoop(ClockKind kind, TimePoint start)
    : kind_(kind)
    , owner_(std::this_thread::get_id())
    , virtual_now_(start)
{
}

void PortableLoop::post(Task task)
{
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }
    wake_.notify_all();
}

MainQueue::TimerId PortableLoop::post_after(Seconds delay, Task task)
{
    if (delay.count() < 0)
        delay = Seconds(0);
    // now() locks mutex_ itself on the virtual clock, so it has to be called before the lock
    // below; the mutex is not recursive.
    auto due = now() + std::chrono::duration_cast<Clock::duration>(delay);
    std::lock_guard lock(mutex_);
    TimerId id = next_id_++;
    // Ids only grow, so the pair as key makes timers with the same due time fire in the order they
    // were scheduled.
    timers_.emplace(std::make_pair(due, id), std::move(task));
    due_.emplace(id, due);
    return id;
}

void PortableLoop::cancel(TimerId id)
{
    std::lock_guard lock(mutex_);
    auto it = due_.find(id);
    if (it == due_.end())
        return;
    timers_.erase({ it->second, id });
    due_.erase(it);
}

bool PortableLoop::is_current() const
{
    return std::this_thread::get_id() == owner_;
}

TimePoint PortableLoop::now() const
{
    if (kind_ == ClockKind::real)
        return Clock::now();
    std::lock_guard lock(mutex_);
    return virtual_now_;
}

bool PortableLoop::run_one_posted()
{
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (posted_.empty())
            return false;
        task = std::move(posted_.front());
        posted_.pop_front();
    }
    // The lock is gone by now: a task may call post, post_after or cancel, which would deadlock on
    // a held mutex.
    task();
    return true;
}

bool PortableLoop::run_one_due_timer(TimePoint limit)
{
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > limit)
            return false;
        auto it = timers_.begin();
        // Time jumps to the due time before the task runs, so now() inside the task gives that
        // time. An overdue timer does not move the clock back.
        if (kind_ == ClockKind::virtual_clock && it->first.first > virtual_now_)
            virtual_now_ = it->first.first;
        task = std::move(it->second);
        // Erased first because the id is read through the iterator that the next line invalidates.
        // With both entries gone, a task that cancels its own id does nothing.
        due_.erase(it->first.second);
        timers_.erase(it);
    }
    task();
    return true;
}

std::size_t PortableLoop::run_ready()
{
    std::size_t ran = 0;
    for (;;) {
        if (run_one_posted()) {
            ++ran;
            // Starting over after each task lets whatever it posted run before the next timer.
            continue;
        }
        if (run_one_due_timer(now())) {
            ++ran;
            continue;
        }
        return ran;
    }
}

bool PortableLoop::run_until(const std::function<bool()>& done, Seconds limit)
{
    // The limit is real time on the steady clock even when the loop's own clock is virtual.
    auto deadline
        = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    for (;;) {
        run_ready();
        if (done())
            return true;
        auto real_now = std::chrono::steady_clock::now();
        if (real_now >= deadline)
            return false;
        std::unique_lock lock(mutex_);
        if (!posted_.empty())
            continue;
        // Conditions may also depend on the world outside the loop (files, processes): look
        // again every few milliseconds even when nothing is posted.
        auto wait_until = std::min(deadline, real_now + std::chrono::milliseconds(20));
        // A real timer due in 5 ms shortens the 20 ms wait to 5 ms. Virtual timers are left out
        // because waiting does not bring them closer.
        if (kind_ == ClockKind::real && !timers_.empty()) {
            auto next = real_now
                + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    timers_.begin()->first.first - Clock::now());
            if (next < wait_until)
                wait_until = next;
        }
        wake_.wait_until(lock, wait_until, [&] { return !posted_.empty(); });
    }
}

void PortableLoop::run_for(Seconds duration)
{
    run_until([] { return false; }, duration);
}

void PortableLoop::advance(Seconds duration)
{
    // The target is fixed once. With timers at 1 s and 3 s, advancing 2 s from zero runs the first
    // at 1 s, also runs one that it schedules for 0.5 s later, and leaves the other pending.
    TimePoint target = now() + std::chrono::duration_cast<Clock::duration>(duration);
    for (;;) {
        while (run_one_posted()) { }
        if (!run_one_due_timer(target))
            break;
    }
    std::lock_guard lock(mutex_);
    // The last timer fired may lie before the target, so the rest of the way is covered here.
    if (kind_ == ClockKind::virtual_clock && virtual_now_ < target)
        virtual_now_ = target;
}

std::size_t PortableLoop::pending_timers() const
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

} // namespace vindo::launcher
