#pragma once
// The hub's asynchronous toolkit: the runtime, spawning with a cancellation handle, races,
// time-outs, the blocking pool, and the waitable primitives (channel, watch, notify, stop
// signal, clock) every subsystem shares.
//
// Conventions:
// - Every coroutine is `awaitable<T>` on `boost::asio::any_io_executor`. Raw Asio operations use
//   `use_tuple` (as_tuple(use_awaitable)) so errors come back as values.
// - A spawned coroutine takes its parameters by value or by shared_ptr, never by reference.
// - The primitives here never throw on cancellation: a cancelled wait returns its "cancelled"
//   value (false / nullopt). Asio itself throws operation_aborted from the next co_await of a
//   cancelled task, which unwinds that task; `spawn` treats that end as normal.
// - All primitives are safe to use from any thread; their waits resume on the waiter's executor.
// - g++ 12 destroys a lambda closure or a braced aggregate temporary that appears inside a
//   co_await expression twice (`co_await f([p] {...})`, `co_await g(Options{...})`): bind such
//   values to a named local first and pass that.
// - Keep heavy Asio headers out of here: only the awaitable machinery is included.
// - A runtime must outlive every copy of its executor (strands, task handles, objects that hold
//   one) and every thread that may still be inside a notify, raise or cancel of something its
//   coroutines wait on: such a call posts to the runtime and may still be using it when the
//   waiter has already resumed. Destroy the runtime last, after those threads are joined.
//
// Where work runs, and what may wait there (one rule for the whole hub):
// - Lanes (util/lanes.hpp) serve the connections: each is one thread that reads, answers and
//   writes for many clients. A lane never waits for anything but memory: not for the writer or a
//   reader of the database, a child process, the disk (fsync, a folder walk, a file the size of
//   which is not known to be small), the login environment's capture, or a lock that anyone holds
//   across one of those. Work that may wait is awaited as a task on the blocking pool
//   (`run_blocking`, or a task of its own there through `blocking_executor` and `run_on`); a read
//   that answers inline on a lane refuses to wait for a reader (NoReaderWait) and goes to the pool.
// - The shared io threads only hand work on (timers, sockets, transfers): the same rule as lanes,
//   and the test build checks them as one lane of several threads. A child killed on a lane or
//   there is reaped by a thread of its own (Child::reap_killed).
// - The blocking pool runs work that may wait. A pool thread that waits for something outside its
//   control (the writer, a reader, a child, the disk, a lock that its holder keeps across any of
//   those) marks the wait with a BlockingWait, so that the pool starts another thread meanwhile
//   and one client's wait holds no other client; or the lock is not held across the wait.
// - Locks held across such waits are WaitMutex, whose contended lock is a marked wait (and a fault
//   on a lane); every other lock is a std::mutex held only around memory, never across a wait
//   and never across `co_await`.
// - Lock order: a lock held across waits first (a chat's own lock, then the engine's store of
//   held chats; the sessions' rows; the MCP server list's or the ACP turns' table, then an ACP
//   agent's process or the vault's; a terminal's input or its reader's handle; the sandbox's
//   ruleset of the home), then the memory locks beside it, then the database connections (the
//   writer or a reader); the memory locks of the primitives here come last and are never held
//   while calling out.
// - The test build (VINDO_WAIT_CHECK) checks this: util/wait_check.hpp ends the process, with
//   where each thread stood, when a lane or the whole pool has been held by a wait for 250 ms;
//   and at the call, however short the wait, when a lane waits for a child or for a WaitMutex
//   that another thread holds.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/error.hpp"

namespace vindo {

template <class T = void> using awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;
using Executor = boost::asio::any_io_executor;
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// The default completion token: `auto [ec, n] = co_await sock.async_read_some(buf, use_tuple);`
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

namespace detail {
struct RuntimeImpl;
struct TaskState;
struct WaitCore;
} // namespace detail

// One io_context run by a small pool of threads, plus the blocking pool that `run_blocking` uses.
// The destructor stops and joins. `join` must not be called from one of the runtime's threads.
class Runtime {
public:
    // threads 0 means min(2, hardware threads); blocking_threads 0 means 4.
    explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() const;
    // Starts the threads (idempotent).
    void start();
    // Stops running handlers as soon as possible; pending coroutines are destroyed with the
    // runtime.
    void stop();
    void join();

private:
    std::unique_ptr<detail::RuntimeImpl> impl_;
};

// The handle of a spawned task. Copies share the task; dropping every copy does not stop it.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s)
        : state_(std::move(s))
    {
    }

    // Thread-safe. The task's pending wait ends promptly: primitives return their cancelled
    // value, Asio waits complete with operation_aborted, and the next co_await throws.
    void cancel() const;
    bool done() const;
    // Completes when the task has ended (true), or false when the joiner itself is cancelled.
    awaitable<bool> join() const;
    // Blocking wait for the end, for threads outside the runtime. True when it ended in time.
    bool wait_done_for(std::chrono::milliseconds limit) const;
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::TaskState> state_;
};

// Runs `task` on a strand of `ex` (`ex` itself when it is a strand, so the tasks of one connection
// share its strand). An exception that escapes the task (other than the operation_aborted of a
// cancellation) is logged with `name`.
TaskHandle spawn(const Executor& ex, awaitable<void> task, std::string name = {});

// Waits `d` (true) unless the wait is cancelled first (false).
awaitable<bool> sleep_for(SteadyDuration d);
awaitable<bool> sleep_until(SteadyTime t);

// ---- Wait primitives -------------------------------------------------------------------------

// The building block of the other primitives: an epoch counter and the coroutines waiting for it
// to move. Take `epoch()` before testing your condition, then wait on it: a notify between the
// test and the wait is never lost.
class WaitQueue {
public:
    WaitQueue();
    // Waiters still pending are woken as cancelled.
    ~WaitQueue();
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    std::uint64_t epoch() const;
    // True once the epoch differs from `seen`; false when the wait is cancelled.
    awaitable<bool> wait(std::uint64_t seen);
    void notify_all();
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::WaitCore> core_;
};

// A notification with one stored permit: notify_one wakes one waiter, or, when nobody waits,
// stores a permit that the next wait consumes at once. Several notifies store one permit.
class Notify {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // True when notified; false when the wait is cancelled.
    awaitable<bool> wait();
    void notify_one();

private:
    std::shared_ptr<detail::WaitCore> core_;
};

// A counting semaphore for coroutines: at most `count` holders at once, the others wait without
// holding a thread. Release exactly once per successful acquire.
class Permits {
public:
    explicit Permits(std::size_t count)
        : free_(count)
    {
    }
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;

    // True once a permit is held; false when the wait is cancelled.
    awaitable<bool> acquire();
    void release();
    std::size_t available() const;

private:
    mutable std::mutex m_;
    std::size_t free_;
    WaitQueue queue_;
};

// A callback kept on a StopSignal for as long as this handle lives. Destroying (or resetting) the
// handle takes the callback off; when the callback is running on another thread at that moment,
// it waits for the callback to return, so whatever the callback uses may go right afterwards.
class StopRegistration {
public:
    StopRegistration() = default;
    bool active() const { return callback_ != nullptr; }
    void reset() { callback_.reset(); }

private:
    friend class StopSignal;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit StopRegistration(std::unique_ptr<Callback> callback)
        : callback_(std::move(callback))
    {
    }
    std::unique_ptr<Callback> callback_;
};

// A raised-once stop flag shared (by shared_ptr) between a run and everything that must end with
// it. Raising wakes every waiter on any thread; a waiter that starts afterwards returns at once.
class StopSignal {
public:
    bool is_stopped() const { return stopped_.load(std::memory_order_acquire); }
    // Sets the flag, runs the registered callbacks on this thread, then wakes the waiters.
    void raise();
    // True when raised; false when the wait itself is cancelled.
    awaitable<bool> wait();
    // Runs `fn` once when the signal is raised, on the raising thread; at once on this thread when
    // it already was. For ending work that has its own wake-up (a transfer, a socket) without
    // racing a wait against it. `fn` must be short and must not take a lock that the handle's
    // owner holds while destroying the handle.
    [[nodiscard]] StopRegistration on_stop(std::function<void()> fn);

    // Set when owner input was queued for the run that owns this signal.
    std::atomic<bool> input_queued { false };
    // Set once the run's end is decided: from then on a client may be shown the status it ends
    // with, and no turn of this run takes input in any more.
    std::atomic<bool> ending { false };
    // Set when owner input was queued after `ending`: nothing of this run will take it in, so its
    // end starts the run that input asks for, whatever status the chat ends with.
    std::atomic<bool> input_after_end { false };

private:
    std::atomic<bool> stopped_ { false };
    std::stop_source source_;
    WaitQueue queue_;
};
using StopSignalPtr = std::shared_ptr<StopSignal>;

inline StopSignalPtr new_stop_signal()
{
    return std::make_shared<StopSignal>();
}
inline void raise_stop(StopSignal& s)
{
    s.raise();
}
// Keeps the signal alive for the whole wait.
awaitable<bool> wait_for_stop(StopSignalPtr s);

// A bounded first-in first-out channel. Senders wait for room; after close, sends fail and
// receivers drain what is left, then see the end.
template <class T> class Channel {
public:
    explicit Channel(std::size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity)
    {
    }

    // Waits for room. False when the channel is closed (the value is dropped) or the wait is
    // cancelled.
    awaitable<bool> send(T value)
    {
        for (;;) {
            std::uint64_t e = room_.epoch();
            {
                std::lock_guard lock(m_);
                if (closed_)
                    co_return false;
                if (items_.size() < capacity_) {
                    items_.push_back(std::move(value));
                    ready_.notify_all();
                    co_return true;
                }
            }
            if (!co_await room_.wait(e))
                co_return false;
        }
    }

    // Never waits: false when full or closed.
    bool try_send(T value)
    {
        {
            std::lock_guard lock(m_);
            if (closed_ || items_.size() >= capacity_)
                return false;
            items_.push_back(std::move(value));
        }
        ready_.notify_all();
        return true;
    }

    // The next value; nullopt once the channel is closed and drained, or when cancelled.
    awaitable<std::optional<T>> receive()
    {
        for (;;) {
            std::uint64_t e = ready_.epoch();
            if (auto v = try_receive())
                co_return v;
            if (is_closed()) {
                // A value may have arrived between the two checks.
                co_return try_receive();
            }
            if (!co_await ready_.wait(e))
                co_return std::nullopt;
        }
    }

    std::optional<T> try_receive()
    {
        std::optional<T> v;
        {
            std::lock_guard lock(m_);
            if (items_.empty())
                return v;
            v.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        room_.notify_all();
        return v;
    }

    void close()
    {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }

    bool is_closed() const
    {
        std::lock_guard lock(m_);
        return closed_;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex m_;
    std::deque<T> items_;
    bool closed_ = false;
    WaitQueue ready_;
    WaitQueue room_;
};

// A value with a generation counter. Every `set` bumps the generation and wakes the watchers;
// watchers that miss intermediate values see the latest one.
template <class T> class Watch {
public:
    explicit Watch(T initial = T {})
        : value_(std::move(initial))
    {
    }

    void set(T value)
    {
        {
            std::lock_guard lock(m_);
            value_ = std::move(value);
            ++generation_;
        }
        queue_.notify_all();
    }
    T get() const
    {
        std::lock_guard lock(m_);
        return value_;
    }
    std::uint64_t generation() const
    {
        std::lock_guard lock(m_);
        return generation_;
    }
    // The value and its generation, read together.
    std::pair<T, std::uint64_t> snapshot() const
    {
        std::lock_guard lock(m_);
        return { value_, generation_ };
    }

    // Waits until the generation differs from `seen`; then the latest value and generation.
    // nullopt when cancelled.
    awaitable<std::optional<std::pair<T, std::uint64_t>>> changed(std::uint64_t seen)
    {
        for (;;) {
            std::uint64_t e = queue_.epoch();
            {
                std::lock_guard lock(m_);
                if (generation_ != seen)
                    co_return std::pair<T, std::uint64_t> { value_, generation_ };
            }
            if (!co_await queue_.wait(e))
                co_return std::nullopt;
        }
    }

private:
    mutable std::mutex m_;
    T value_;
    std::uint64_t generation_ = 0;
    WaitQueue queue_;
};

// ---- Clocks ----------------------------------------------------------------------------------

// Where timers of the hub's own logic take their time from, so tests can run them in
// milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime now() const = 0;
    // True at the deadline; false when the wait is cancelled.
    virtual awaitable<bool> sleep_until(SteadyTime deadline) = 0;
    awaitable<bool> sleep_for(SteadyDuration d) { return sleep_until(now() + d); }
};

// The real monotonic clock (one shared stateless instance).
std::shared_ptr<Clock> steady_clock_source();

// A clock that moves only when told; sleepers wake when `advance` passes their deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SteadyTime start = SteadyTime {} + std::chrono::hours(1));
    SteadyTime now() const override;
    awaitable<bool> sleep_until(SteadyTime deadline) override;
    void advance(SteadyDuration d);
    // How many coroutines are sleeping on this clock now (lets a test wait for a sleeper).
    std::size_t sleepers() const { return sleepers_.load(); }

private:
    mutable std::mutex m_;
    SteadyTime now_;
    std::atomic<std::size_t> sleepers_ { 0 };
    WaitQueue queue_;
};

// ---- Races, time-outs and the blocking pool --------------------------------------------------

namespace detail {

template <class T> using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs the branches concurrently on one strand; returns the index of the first to finish after
// the others have been cancelled and have ended. Rethrows the winner's exception.
awaitable<std::size_t> race_erased(std::vector<awaitable<void>> branches);

template <class T> awaitable<void> run_into(awaitable<T> a, std::optional<ValueOf<T>>* out)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        out->emplace();
    } else {
        out->emplace(co_await std::move(a));
    }
}

template <class Variant, std::size_t I = 0, class Slots> Variant take_winner(Slots& slots, std::size_t winner)
{
    if constexpr (I < std::tuple_size_v<Slots>) {
        if (winner == I)
            return Variant(std::in_place_index<I>, std::move(*std::get<I>(slots)));
        return take_winner<Variant, I + 1>(slots, winner);
    } else {
        throw std::logic_error("race winner out of range");
    }
}

// Runs fn on the blocking pool of the caller's execution context and resumes on the caller's
// executor; a caller already on the pool (or, when asked, on a connection lane) runs it where it
// stands. False when fn threw or the pool refused the work.
awaitable<bool> run_blocking_erased(std::function<void()> fn);

} // namespace detail

// A prioritised race: the branches run concurrently; the result holds the value of the first to
// finish (void branches give std::monostate), the others are cancelled and awaited. When several
// are ready at once, the earliest branch wins. A loser that had already taken a value (a channel
// item, say) loses it, so race a channel receive only against waits that end the loop.
template <class... T> awaitable<std::variant<detail::ValueOf<T>...>> race(awaitable<T>... branches)
{
    std::tuple<std::optional<detail::ValueOf<T>>...> slots;
    std::vector<awaitable<void>> erased;
    erased.reserve(sizeof...(T));
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (erased.push_back(detail::run_into<T>(std::move(branches), &std::get<I>(slots))), ...);
    }
    (std::index_sequence_for<T...> {});
    std::size_t winner = co_await detail::race_erased(std::move(erased));
    co_return detail::take_winner<std::variant<detail::ValueOf<T>...>>(slots, winner);
}

// The awaitable's value, or nullopt when `limit` passed first (the awaitable is then cancelled).
template <class T> awaitable<std::optional<detail::ValueOf<T>>> with_timeout(awaitable<T> a, SteadyDuration limit)
{
    auto r = co_await race(std::move(a), sleep_for(limit));
    if (r.index() == 0)
        co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// The same with an injected clock.
template <class T>
awaitable<std::optional<detail::ValueOf<T>>> with_timeout(Clock& clock, awaitable<T> a, SteadyDuration limit)
{
    auto r = co_await race(std::move(a), clock.sleep_for(limit));
    if (r.index() == 0)
        co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// The blocking pool that `run_blocking` uses from `ex` (`ex` itself when it is on that pool). A task
// spawned there does its `run_blocking` work inline: for a task made mostly of blocking work, whose
// every hop between the io threads and the pool would cost more than the work between hops. Its
// own I/O objects and timers then live on the pool too.
Executor blocking_executor(const Executor& ex);

// Marks a span in which the calling thread waits for something outside its control: another
// process's lock on the database, a child process, a connection that other work holds. On a
// thread of the blocking pool, the pool starts another thread meanwhile whenever fewer than its
// size would be left to run work, so that the wait of one client or one run never holds up the
// work of the others. Elsewhere it does nothing. Nested spans count once.
class BlockingWait {
public:
    BlockingWait();
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

private:
    unsigned* depth_;
};

// A mutex for state that is held across a wait (the writer, a child, the disk): a contended lock
// is a marked wait (BlockingWait), so the threads waiting for it hold no other work of the pool.
// Never taken on a lane, where the test build finds it a fault when it would wait.
class WaitMutex {
public:
    WaitMutex() = default;
    WaitMutex(const WaitMutex&) = delete;
    WaitMutex& operator=(const WaitMutex&) = delete;

    void lock();
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

private:
    std::mutex m_;
};

// The threads the blocking pool of the runtime `ex` belongs to (its shared context or a lane) has
// now, spares for waits included.
std::size_t blocking_pool_threads(const Executor& ex);

// Runs `a` as a task of its own on `ex` and gives its value: for work whose I/O objects belong on
// `ex` while the caller runs elsewhere. A cancelled caller cancels the task.
template <class T> awaitable<T> run_on(const Executor& ex, awaitable<T> a, std::string name = {})
{
    struct Slot {
        std::optional<T> value;
        std::exception_ptr failure;
    };
    auto slot = std::make_shared<Slot>();
    auto body = [](awaitable<T> work, std::shared_ptr<Slot> into) -> awaitable<void> {
        try {
            into->value.emplace(co_await std::move(work));
        } catch (...) {
            into->failure = std::current_exception();
        }
    };
    TaskHandle task = spawn(ex, body(std::move(a), slot), std::move(name));
    if (!co_await task.join()) {
        task.cancel();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (slot->failure)
        std::rethrow_exception(slot->failure);
    co_return std::move(*slot->value);
}

namespace detail {

template <class F> auto run_blocking_from(F fn) -> awaitable<Result<std::invoke_result_t<F&>>>
{
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        std::function<void()> work = [&fn] { fn(); };
        bool ok = co_await detail::run_blocking_erased(std::move(work));
        if (!ok)
            co_return fail("internal", "The blocking task failed");
        co_return Result<void> {};
    } else {
        std::optional<R> out;
        std::function<void()> work = [&fn, &out] { out.emplace(fn()); };
        bool ok = co_await detail::run_blocking_erased(std::move(work));
        if (!ok || !out)
            co_return fail("internal", "The blocking task failed");
        // In place: a Result value must not be taken for the converting constructor.
        co_return Result<R>(tl::in_place, std::move(*out));
    }
}

} // namespace detail

// Runs fn on the blocking pool and resumes on the caller's executor with its value. The error
// ("internal", "The blocking task failed") means fn threw or never ran.
template <class F> auto run_blocking(F fn) -> awaitable<Result<std::invoke_result_t<F&>>>
{
    return detail::run_blocking_from(std::move(fn));
}

} // namespace vindo
