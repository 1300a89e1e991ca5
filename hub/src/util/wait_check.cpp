#include "util/wait_check.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Present in the sanitizer build: a symbolised stack of the calling thread.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace vindo::wait_check {

namespace {

using Clock = std::chrono::steady_clock;

// How long posted work may wait while the group's threads sleep before it is a fault.
constexpr auto kLimit = std::chrono::milliseconds(250);
// How often the watchdog looks, and how often a probe goes out to an idle group.
constexpr auto kTick = std::chrono::milliseconds(25);
constexpr auto kProbeEvery = std::chrono::milliseconds(100);

pid_t current_tid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

struct Watched {
    pid_t tid = 0;
    pthread_t handle {};
    std::atomic<int> marked { 0 };
};

// The kernel's account of a thread (/proc/self/task/<tid>/schedstat): time on a CPU and time
// runnable but waiting for one, in nanoseconds.
struct SchedTimes {
    long long run = 0;
    long long queued = 0;
};

std::optional<SchedTimes> sched_times(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    SchedTimes t;
    if (!(in >> t.run >> t.queued))
        return std::nullopt;
    return t;
}

// Whether the thread is inside a system call now (a lock, a poll, a sync, a read): not, for
// instance, in a page fault that a machine short of memory makes slow.
bool in_system_call(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long long number = -1;
    return static_cast<bool>(in >> number) && number >= 0;
}

void print_own_stack()
{
    if (__sanitizer_print_stack_trace) {
        __sanitizer_print_stack_trace();
        return;
    }
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

} // namespace

struct GroupState {
    WatchGroup::Kind kind;
    std::string name;
    std::function<void(std::function<void()>)> post;
    std::mutex m;
    std::vector<std::shared_ptr<Watched>> threads;
    bool stopped = false;

    // The probe now out, if any, and what the group's threads had done by the time it went.
    std::shared_ptr<std::atomic<bool>> probe;
    Clock::time_point probe_sent;
    std::vector<std::pair<std::shared_ptr<Watched>, SchedTimes>> baseline;
};

namespace {

thread_local std::shared_ptr<Watched> this_thread_watched;
thread_local bool this_thread_on_lane = false;
thread_local bool this_thread_ran_probe = false;

class Watchdog {
public:
    static Watchdog& instance()
    {
        // Never destroyed: groups may go while static destructors run.
        static Watchdog* dog = new Watchdog;
        return *dog;
    }

    void add(std::shared_ptr<GroupState> g)
    {
        std::lock_guard lock(m_);
        groups_.push_back(std::move(g));
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    void remove(const std::shared_ptr<GroupState>& g)
    {
        std::lock_guard lock(m_);
        std::erase(groups_, g);
    }

private:
    [[noreturn]] void run()
    {
        for (;;) {
            std::this_thread::sleep_for(kTick);
            std::vector<std::shared_ptr<GroupState>> groups;
            {
                std::lock_guard lock(m_);
                groups = groups_;
            }
            for (auto& g : groups)
                look_at(*g);
        }
    }

    void look_at(GroupState& g)
    {
        std::unique_lock lock(g.m);
        if (g.stopped || g.threads.empty())
            return;
        const auto now = Clock::now();
        if (g.probe && g.probe->load()) {
            if (now - g.probe_sent < kProbeEvery)
                return;
            g.probe.reset();
        }
        if (!g.probe) {
            g.probe = std::make_shared<std::atomic<bool>>(false);
            g.probe_sent = Clock::now();
            g.baseline.clear();
            for (auto& t : g.threads)
                if (auto times = sched_times(t->tid))
                    g.baseline.emplace_back(t, *times);
            g.post([probe = g.probe] {
                this_thread_ran_probe = true;
                probe->store(true);
            });
            return;
        }
        const auto waited = now - g.probe_sent;
        if (waited < kLimit)
            return;
        // Where each thread of the group spent the time since the probe went: what it neither ran
        // nor waited for a CPU, it slept.
        std::vector<std::shared_ptr<Watched>> asleep;
        std::size_t free = 0;
        const long long span = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
        const long long limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kLimit).count();
        for (auto& t : g.threads) {
            auto base = std::find_if(
                g.baseline.begin(), g.baseline.end(), [&](const auto& entry) { return entry.first == t; });
            auto times = sched_times(t->tid);
            if (base == g.baseline.end() || !times) {
                ++free; // came after the probe went: it could have run it
                continue;
            }
            const long long slept = span - (times->run - base->second.run) - (times->queued - base->second.queued);
            if (slept < limit || !in_system_call(t->tid)) {
                ++free;
                continue;
            }
            if (g.kind == WatchGroup::Kind::Pool && t->marked.load() > 0)
                continue; // a marked wait: the pool started another thread for it
            asleep.push_back(t);
        }
        if (free > 0 || asleep.empty())
            return;
        std::fprintf(stderr,
            "wait check: %s has not run posted work for %lld ms while %s slept in a wait; where %s stood:\n",
            g.name.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
            g.kind == WatchGroup::Kind::Pool ? "every thread not in a marked wait"
                : g.threads.size() == 1      ? "its thread"
                                             : "its threads",
            asleep.size() == 1 ? "it" : "they");
        std::fflush(stderr);
        for (auto& t : asleep) {
            ::pthread_kill(t->handle, stack_signal());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::abort();
    }

public:
    static int stack_signal() { return SIGRTMIN + 5; }

private:
    Watchdog()
    {
        struct sigaction sa { };
        sa.sa_handler = [](int) {
            std::fprintf(stderr, "wait check: thread %d:\n", static_cast<int>(current_tid()));
            print_own_stack();
            std::fflush(stderr);
        };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(stack_signal(), &sa, nullptr);
    }

    std::mutex m_;
    std::vector<std::shared_ptr<GroupState>> groups_;
    std::thread thread_;
};

} // namespace

namespace {

std::atomic<bool> turned_on {
#ifdef VINDO_WAIT_CHECK
    true
#else
    false
#endif
};

} // namespace

bool enabled()
{
    return turned_on.load(std::memory_order_relaxed);
}

void turn_on()
{
    turned_on.store(true, std::memory_order_relaxed);
}

WatchGroup::WatchGroup(Kind kind, std::string name, std::function<void(std::function<void()>)> post)
    : state_(std::make_shared<GroupState>())
{
    state_->kind = kind;
    state_->name = std::move(name);
    state_->post = std::move(post);
    if (enabled())
        Watchdog::instance().add(state_);
}

WatchGroup::~WatchGroup()
{
    stop();
    if (enabled())
        Watchdog::instance().remove(state_);
}

void WatchGroup::join_current_thread()
{
    auto t = std::make_shared<Watched>();
    t->tid = current_tid();
    t->handle = ::pthread_self();
    this_thread_watched = t;
    this_thread_on_lane = state_->kind == Kind::Lane;
    std::lock_guard lock(state_->m);
    state_->threads.push_back(std::move(t));
}

void WatchGroup::leave_current_thread()
{
    auto t = std::exchange(this_thread_watched, nullptr);
    this_thread_on_lane = false;
    std::lock_guard lock(state_->m);
    std::erase(state_->threads, t);
}

void WatchGroup::stop()
{
    std::lock_guard lock(state_->m);
    state_->stopped = true;
    state_->probe.reset();
}

bool ran_probe()
{
    return std::exchange(this_thread_ran_probe, false);
}

bool on_lane()
{
    return this_thread_on_lane;
}

void marked_wait(bool begins)
{
    if (this_thread_watched)
        this_thread_watched->marked.fetch_add(begins ? 1 : -1);
}

void fault_here(const std::string& what)
{
    std::fprintf(stderr, "wait check: %s, at:\n", what.c_str());
    print_own_stack();
    std::fflush(stderr);
    std::abort();
}

} // namespace vindo::wait_check
