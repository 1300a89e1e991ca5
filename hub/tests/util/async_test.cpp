/*
 * Exercises the coroutine tools against each other: races, timeouts, cancellable tasks, channels,
 * watches, notifications, permits, stop signals and blocking work on a thread pool. Many tests run
 * one coroutine to its end with run_coro and check what it returns; others start a Runtime and
 * watch its tasks from the test thread. Short sleeps give a task time to reach its wait before the
 * test acts on it. Sleeps of 20 s and more stand for waits that must be cut short, so a broken
 * cancel shows up as a slow or failing test.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_coro.hpp"
#include "util/async.hpp"
#include "util/lanes.hpp"

using namespace std::chrono_literals;
using vindo::awaitable;
using vindo::test::run_coro;

namespace vindo {
namespace {

// Finishes without suspending, so as a race branch it is ready as soon as it starts.
awaitable<int> ready_value(int v)
{
    co_return v;
}

// Gives `v` whether the sleep ran its full time or was cut short, since the result of the sleep is
// dropped.
awaitable<int> after(SteadyDuration d, int v)
{
    co_await sleep_for(d);
    co_return v;
}

// Polls `cond` from inside a coroutine, so other tasks can make progress.
awaitable<bool> eventually(std::function<bool()> cond, SteadyDuration limit = 5s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit tests it once.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            co_return false;
        co_await sleep_for(1ms);
    }
    co_return true;
}

TEST(Race, FirstBranchWinsWhenBothAreReady)
{
    // Both branches are ready each time, so the winner must follow from the argument order; fifty
    // rounds make a winner picked by chance likely to show.
    for (int i = 0; i < 50; ++i) {
        auto r = run_coro(race(ready_value(1), ready_value(2)));
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r), 1);
    }
    // The same with a stop that was raised before the race and a value that is also ready.
    auto stop = new_stop_signal();
    // Raised before the race starts, so the stop branch has nothing to wait for and must win by
    // being first.
    stop->raise();
    auto r = run_coro(race(wait_for_stop(stop), ready_value(7)));
    EXPECT_EQ(r.index(), 0u);
}

TEST(Race, FasterBranchWinsAndLoserIsCancelled)
{
    auto r = run_coro([]() -> awaitable<std::pair<std::size_t, SteadyDuration>> {
        auto t0 = std::chrono::steady_clock::now();
        // The index names the winning branch: the 10 ms one is second, so 1. The time is taken
        // after the race has returned and so includes whatever it does to end the loser.
        auto v = co_await race(after(20s, 1), after(10ms, 2));
        co_return std::pair { v.index(), std::chrono::steady_clock::now() - t0 };
    }());
    EXPECT_EQ(r.first, 1u);
    EXPECT_LT(r.second, 10s); // the 20 s loser did not hold the race up
}

TEST(Timeout, ReportsTimeOutOrValue)
{
    // An empty optional stands for the timeout; a value that comes in time is wrapped unchanged.
    auto timed_out = run_coro(with_timeout(after(20s, 1), 10ms));
    EXPECT_FALSE(timed_out.has_value());
    auto in_time = run_coro(with_timeout(after(1ms, 5), 10s));
    ASSERT_TRUE(in_time.has_value());
    EXPECT_EQ(*in_time, 5);
}

TEST(Timeout, ManualClockDrivesTheDeadline)
{
    // Shared, because both the waiting coroutine and the spawned one that moves the clock use it.
    auto clock = std::make_shared<ManualClock>();
    auto res = run_coro([](std::shared_ptr<ManualClock> clock) -> awaitable<std::optional<int>> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Advance the clock once the waiter sleeps.
        spawn(ex, [](std::shared_ptr<ManualClock> c) -> awaitable<void> {
            // Advancing before the timeout has registered its sleep would move the clock past
            // nothing, so the helper first waits for a sleeper.
            std::function<bool()> sleeping = [c] { return c->sleepers() > 0; };
            co_await eventually(sleeping);
            // 29 s leaves the 30 s deadline one second away and the next step reaches it. In real
            // time only milliseconds pass, so the work, which sleeps 20 s without this clock, is
            // far from done.
            c->advance(29s);
            co_await sleep_for(5ms);
            c->advance(1s);
        }(clock));
        co_return co_await with_timeout(*clock, after(20s, 1), 30s);
    }(clock));
    EXPECT_FALSE(res.has_value());
}

// Leaves its progress in `state`: 1 once it runs, 2 after a full sleep, 3 when the sleep was cut
// short.
awaitable<void> wait_long(std::shared_ptr<std::atomic<int>> state)
{
    state->store(1);
    bool ok = co_await sleep_for(60s);
    state->store(ok ? 2 : 3);
}

TEST(Spawn, CancelEndsPendingWaitPromptly)
{
    Runtime rt(2);
    rt.start();
    auto state = std::make_shared<std::atomic<int>>(0);
    auto h = spawn(rt.executor(), wait_long(state), "waiter");
    // Cancelling before the task has started would test something else, so the test waits until
    // the task reports 1, just before its sleep.
    while (state->load() == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(h.done());
    auto t0 = std::chrono::steady_clock::now();
    h.cancel();
    ASSERT_TRUE(h.wait_done_for(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s); // against a 60 s wait
    // 3 shows that the coroutine went on after the cancelled sleep and reached its last line,
    // instead of being destroyed while suspended.
    EXPECT_EQ(state->load(), 3);
}

TEST(Spawn, CancelEndsPrimitiveWaitsAndJoinSeesTheEnd)
{
    Runtime rt(2);
    rt.start();
    auto ch = std::make_shared<Channel<int>>(1);
    auto got = std::make_shared<std::atomic<int>>(0);
    // The shared state goes in as parameters, which are copied into the coroutine frame. Captures
    // would live in the lambda object, which is destroyed at the end of this statement while the
    // task still runs.
    auto h = spawn(
        rt.executor(), [](std::shared_ptr<Channel<int>> ch, std::shared_ptr<std::atomic<int>> got) -> awaitable<void> {
            // Nothing is ever sent, so this ends through the cancel, with an empty optional, and
            // stores 2.
            auto v = co_await ch->receive();
            got->store(v ? 1 : 2);
        }(ch, got));
    std::this_thread::sleep_for(20ms);
    h.cancel();
    ASSERT_TRUE(h.wait_done_for(5s));
    EXPECT_EQ(got->load(), 2);
    // Joining from a coroutine after the end returns at once.
    EXPECT_TRUE(run_coro(h.join()));
}

TEST(Channel, BackPressureOrderAndClose)
{
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Room for two: 1 and 2 fit, and 3 has to wait until a receive makes room.
        auto ch = std::make_shared<Channel<int>>(2);
        EXPECT_TRUE(ch->try_send(1));
        EXPECT_TRUE(ch->try_send(2));
        EXPECT_FALSE(ch->try_send(3)); // full
        auto sent = std::make_shared<std::atomic<bool>>(false);
        spawn(ex, [](std::shared_ptr<Channel<int>> ch, std::shared_ptr<std::atomic<bool>> sent) -> awaitable<void> {
            bool ok = co_await ch->send(3);
            sent->store(ok);
        }(ch, sent));
        co_await sleep_for(20ms);
        EXPECT_FALSE(sent->load()); // still waiting for room
        // Takes the oldest value and frees one place, which lets the waiting send put 3 behind 2.
        EXPECT_EQ(*co_await ch->receive(), 1);
        std::function<bool()> was_sent = [sent] { return sent->load(); };
        EXPECT_TRUE(co_await eventually(was_sent));
        // The buffer is full again with 2 and 3, so the send of 5 below would wait for room if the
        // close did not end it with false.
        ch->close();
        EXPECT_FALSE(ch->try_send(4));
        EXPECT_FALSE(co_await ch->send(5));
        // Receivers drain what is left, then see the end.
        EXPECT_EQ(*co_await ch->receive(), 2);
        EXPECT_EQ(*co_await ch->receive(), 3);
        EXPECT_FALSE((co_await ch->receive()).has_value());
    }());
}

TEST(Channel, CloseWakesWaitingReceiverAndSender)
{
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto empty = std::make_shared<Channel<int>>(1);
        auto full = std::make_shared<Channel<int>>(1);
        // Fills the single place, so that the sender below has to wait.
        EXPECT_TRUE(full->try_send(0));
        auto r = spawn(ex, [](std::shared_ptr<Channel<int>> c) -> awaitable<void> {
            EXPECT_FALSE((co_await c->receive()).has_value());
        }(empty));
        auto s = spawn(
            ex, [](std::shared_ptr<Channel<int>> c) -> awaitable<void> { EXPECT_FALSE(co_await c->send(1)); }(full));
        // Lets both tasks reach their waits first; otherwise they could meet channels that are
        // already closed, and waking would go untested.
        co_await sleep_for(10ms);
        empty->close();
        full->close();
        EXPECT_TRUE(co_await r.join());
        EXPECT_TRUE(co_await s.join());
    }());
}

TEST(Channel, ManyProducersOneConsumerLoseNothing)
{
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Four producers share three places, so sends have to wait for the consumer again and
        // again.
        auto ch = std::make_shared<Channel<int>>(3);
        std::vector<TaskHandle> producers;
        for (int p = 0; p < 4; ++p)
            producers.push_back(spawn(ex, [](std::shared_ptr<Channel<int>> ch, int p) -> awaitable<void> {
                for (int i = 0; i < 200; ++i)
                    co_await ch->send(p * 1000 + i);
            }(ch, p)));
        // Exactly 4 * 200 = 800 values are received, so a lost one would leave the last receive
        // waiting. The values are all different, and a duplicate in place of another changes the
        // sum, which should be 1279600.
        long sum = 0;
        for (int n = 0; n < 800; ++n)
            sum += *co_await ch->receive();
        long expect = 0;
        for (int p = 0; p < 4; ++p)
            for (int i = 0; i < 200; ++i)
                expect += p * 1000 + i;
        EXPECT_EQ(sum, expect);
    }());
}

TEST(Watch, WaitersSeeLatestValueAndGeneration)
{
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto w = std::make_shared<Watch<std::string>>("a");
        // The generation is read before the writer is spawned, so neither set can slip in
        // unnoticed between the snapshot and the wait.
        auto [v0, g0] = w->snapshot();
        EXPECT_EQ(v0, "a");
        spawn(ex, [](std::shared_ptr<Watch<std::string>> w) -> awaitable<void> {
            co_await sleep_for(10ms);
            w->set("b");
            w->set("c");
        }(w));
        auto seen = co_await w->changed(g0);
        if (!seen) {
            // A fatal ASSERT uses a plain return, which a coroutine does not allow; the failure is
            // recorded and the coroutine left by hand.
            ADD_FAILURE() << "no change seen";
            co_return;
        }
        EXPECT_NE(seen->second, g0);
        // A watcher that missed a value sees the latest.
        if (seen->first == "b")
            seen = co_await w->changed(seen->second);
        EXPECT_EQ(seen->first, "c");
        EXPECT_EQ(seen->second, g0 + 2);
        // Nothing new: the wait times out.
        EXPECT_FALSE((co_await with_timeout(w->changed(seen->second), 20ms)).has_value());
    }());
}

TEST(Notify, PermitIsStoredOnceWhenNobodyWaits)
{
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto n = std::make_shared<Notify>();
        n->notify_one();
        n->notify_one(); // permits do not add up
        // Uses up the stored permit, so the next wait can succeed only if the two notifications
        // had been counted separately.
        EXPECT_TRUE((co_await with_timeout(n->wait(), 1s)).has_value());
        EXPECT_FALSE((co_await with_timeout(n->wait(), 20ms)).has_value());
        // A waiter that is already waiting is woken, and no permit is left over.
        auto woke = std::make_shared<std::atomic<bool>>(false);
        auto h = spawn(ex, [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> woke) -> awaitable<void> {
            woke->store(co_await n->wait());
        }(n, woke));
        // Without this pause the notification could come before the wait and be stored, and waking
        // a waiter would not be tested.
        co_await sleep_for(10ms);
        n->notify_one();
        EXPECT_TRUE(co_await h.join());
        EXPECT_TRUE(woke->load());
        // The notification went to the waiter; had it been stored as well, this wait would return
        // instead of timing out.
        EXPECT_FALSE((co_await with_timeout(n->wait(), 20ms)).has_value());
    }());
}

TEST(PermitsTest, AtMostCountHoldersAndCancelledWaitsTakeNothing)
{
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto p = std::make_shared<Permits>(2);
        EXPECT_TRUE(co_await p->acquire());
        EXPECT_TRUE(co_await p->acquire());
        // Both permits are out, so each further acquire has to wait for a release.
        EXPECT_EQ(p->available(), 0u);
        // A third waits; a cancelled wait takes no permit.
        EXPECT_FALSE((co_await with_timeout(p->acquire(), 20ms)).has_value());
        auto got = std::make_shared<std::atomic<bool>>(false);
        auto h = spawn(ex, [](std::shared_ptr<Permits> p, std::shared_ptr<std::atomic<bool>> got) -> awaitable<void> {
            got->store(co_await p->acquire());
        }(p, got));
        co_await sleep_for(10ms);
        EXPECT_FALSE(got->load());
        // The permit passes to the waiting task, so the count is still 0 afterwards. Had the
        // timed-out acquire kept its place in the queue, it could have taken this permit and left
        // the task waiting.
        p->release();
        EXPECT_TRUE(co_await h.join());
        EXPECT_TRUE(got->load());
        EXPECT_EQ(p->available(), 0u);
        // One release for each of the two permits still held: the second from the start and the
        // one the task took. The count is back at 2.
        p->release();
        p->release();
        EXPECT_EQ(p->available(), 2u);
    }());
}

TEST(StopSignalTest, RaiseFromAnotherThreadWakesEveryWaiter)
{
    Runtime rt(4);
    rt.start();
    auto stop = new_stop_signal();
    // Atomic, because the eight waiters run on four threads and may count at the same moment.
    auto woken = std::make_shared<std::atomic<int>>(0);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.push_back(
            spawn(rt.executor(), [](StopSignalPtr s, std::shared_ptr<std::atomic<int>> woken) -> awaitable<void> {
                if (co_await wait_for_stop(s))
                    ++*woken;
            }(stop, woken)));
    std::this_thread::sleep_for(20ms);
    // None may have returned yet; otherwise the final 8 would not prove that the raise woke them.
    EXPECT_EQ(woken->load(), 0);
    // A plain thread outside the runtime, so the waiters have to be woken across threads.
    std::thread raiser([stop] { raise_stop(*stop); });
    raiser.join();
    for (auto& t : tasks)
        ASSERT_TRUE(t.wait_done_for(5s));
    EXPECT_EQ(woken->load(), 8);
    EXPECT_TRUE(stop->is_stopped());
    // A wait that starts after the raise returns at once.
    EXPECT_TRUE(run_coro(wait_for_stop(stop)));
}

TEST(StopSignalTest, StopWinsRaceAgainstLongWait)
{
    auto stop = new_stop_signal();
    std::thread raiser([stop] {
        std::this_thread::sleep_for(20ms);
        stop->raise();
    });
    auto r = run_coro(race(wait_for_stop(stop), after(30s, 1)));
    // A std::thread that is still joinable when destroyed ends the process, so it is joined before
    // the check.
    raiser.join();
    EXPECT_EQ(r.index(), 0u);
}

TEST(StopSignalTest, CallbackRunsOnceOnRaiseOrAtOnceWhenAlreadyRaised)
{
    auto stop = new_stop_signal();
    int kept = 0;
    int dropped = 0;
    // The handle must be kept: the callback stays registered only as long as it lives.
    auto registration = stop->on_stop([&] { ++kept; });
    {
        // Ends with the inner block, before the raise, and takes its callback along.
        auto gone = stop->on_stop([&] { ++dropped; });
    }
    auto reset = stop->on_stop([&] { ++dropped; });
    reset.reset();
    EXPECT_FALSE(reset.active());
    EXPECT_EQ(kept, 0);
    stop->raise();
    // The second raise finds the signal already raised and must not run the callback again, so
    // `kept` stays 1.
    stop->raise();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    int late = 0;
    // The callback runs inside on_stop itself, so `late` is 1 by the next line.
    auto after_raise = stop->on_stop([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// The owner of a registration may free what its callback uses as soon as the handle is gone, even
// while a raise on another thread is running the callback.
TEST(StopSignalTest, DroppingTheRegistrationWaitsForARunningCallback)
{
    auto stop = new_stop_signal();
    std::atomic<bool> entered { false };
    auto finished = std::make_unique<std::atomic<bool>>(false);
    // The callback sets `entered` first and the flag 50 ms later, which leaves a window in which
    // it is surely still running.
    auto registration = stop->on_stop([&entered, flag = finished.get()] {
        entered = true;
        std::this_thread::sleep_for(50ms);
        flag->store(true);
    });
    std::thread raiser([stop] { stop->raise(); });
    // Resetting before the callback has begun would simply remove it; the test needs the reset to
    // meet a running one.
    while (!entered)
        std::this_thread::yield();
    registration.reset();
    // True only if the reset waited for the callback to finish, since the raising thread has not
    // been joined yet.
    EXPECT_TRUE(finished->load());
    raiser.join();

    // Registrations made and dropped while raises happen on other threads: each callback runs at
    // most once and never after its handle is gone (the sanitizers see a late run).
    for (int i = 0; i < 200; ++i) {
        auto s = new_stop_signal();
        std::thread r([s] { s->raise(); });
        // A plain int on purpose of the rule under test: once the handle is gone, no callback may
        // touch it, so reading it needs no lock.
        auto runs = std::make_unique<int>(0);
        {
            auto reg = s->on_stop([p = runs.get()] { ++*p; });
        }
        // 0 if the handle went before the raise reached the callback, 1 if the callback ran first;
        // both orders are right.
        int seen = *runs;
        // Freed while the raising thread may still be running, so a callback that ran late would
        // write to freed memory.
        runs.reset();
        r.join();
        EXPECT_LE(seen, 1);
    }
}

TEST(Blocking, RunsOffTheRuntimeAndReturnsItsValue)
{
    auto r = run_coro([]() -> awaitable<std::pair<Result<int>, bool>> {
        auto caller = std::this_thread::get_id();
        // 42 stands for another thread than the caller's, -1 for the same one, so the value
        // checked at the end covers both the thread and the return path.
        auto elsewhere = [caller] { return std::this_thread::get_id() != caller ? 42 : -1; };
        auto value = co_await run_blocking(elsewhere);
        auto throws = []() -> int { throw std::runtime_error("boom"); };
        // The exception does not leave the co_await; it comes back as a failed Result with the
        // code "internal".
        auto failed = co_await run_blocking(throws);
        co_return std::pair { value, !failed && failed.error().code == "internal" };
    }());
    ASSERT_TRUE(r.first.has_value());
    EXPECT_EQ(*r.first, 42);
    EXPECT_TRUE(r.second);
}

TEST(Blocking, ResumesOffThePoolAndACancelledCallerStillWaitsForTheWork)
{
    auto r = run_coro([]() -> awaitable<std::pair<bool, bool>> {
        std::thread::id worker;
        (void)co_await run_blocking([&worker] {
            worker = std::this_thread::get_id();
            return 0;
        });
        // `worker` was written on the pool thread and can be read here, because the co_await ends
        // only after the work has.
        const bool resumed_elsewhere = std::this_thread::get_id() != worker;
        // The race cancels the blocking branch at once; the branch still ends only with its work,
        // which writes into this frame.
        bool finished = false;
        // Captures a local of this coroutine by reference, which holds only if the frame outlives
        // the work. The race therefore must not return before the 50 ms are over, even though the
        // other branch is ready at once.
        auto slow = [&finished] {
            std::this_thread::sleep_for(50ms);
            finished = true;
            return 1;
        };
        (void)co_await race(run_blocking(slow), after(0ms, 2));
        co_return std::pair { resumed_elsewhere, finished };
    }());
    EXPECT_TRUE(r.first);
    EXPECT_TRUE(r.second);
}

TEST(Blocking, ATaskOnThePoolWorksInPlaceAndRunsIoWorkOnTheIoThreads)
{
    // The defaults all mean failure, so a step that is skipped cannot pass for a success.
    struct Seen {
        bool inline_work = false;
        bool io_elsewhere = false;
        int value = 0;
        bool thrown = false;
    };
    auto r = run_coro([]() -> awaitable<Seen> {
        const Executor io = co_await boost::asio::this_coro::executor;
        const Executor pool = blocking_executor(io);
        auto body = [](Executor io) -> awaitable<Seen> {
            Seen seen;
            const auto task_thread = std::this_thread::get_id();
            std::thread::id worker;
            (void)co_await run_blocking([&worker] {
                worker = std::this_thread::get_id();
                return 0;
            });
            // The same thread on both sides means that run_blocking called the work directly
            // instead of queueing it for another pool thread.
            seen.inline_work = worker == task_thread;
            // The io work sees the io executor's context and gives its value back; what it throws
            // comes back too.
            auto on_io = [](Executor io) -> awaitable<int> {
                const Executor there = co_await boost::asio::this_coro::executor;
                // Compares the addresses of the two execution contexts: the same object gives 7,
                // another gives -1.
                co_return &boost::asio::query(there, boost::asio::execution::context)
                        == &boost::asio::query(io, boost::asio::execution::context)
                    ? 7
                    : -1;
            };
            seen.value = co_await run_on(io, on_io(io));
            auto throws = []() -> awaitable<int> {
                throw std::runtime_error("boom");
                // Never reached, but it makes the lambda a coroutine. Without it the exception
                // would be thrown by the call itself, before run_on had anything to run.
                co_return 0;
            };
            try {
                (void)co_await run_on(io, throws());
            } catch (const std::runtime_error&) {
                seen.thrown = true;
            }
            // The pool is not the io threads' context.
            const Executor here = co_await boost::asio::this_coro::executor;
            // Asked after the io work has come back, so it also shows that the body went on in the
            // pool's context.
            seen.io_elsewhere = &boost::asio::query(here, boost::asio::execution::context)
                != &boost::asio::query(io, boost::asio::execution::context);
            co_return seen;
        };
        co_return co_await run_on(pool, body(io));
    }());
    EXPECT_TRUE(r.inline_work);
    EXPECT_TRUE(r.io_elsewhere);
    EXPECT_EQ(r.value, 7);
    EXPECT_TRUE(r.thrown);
}

TEST(Blocking, BlockingWorkLeavesALane)
{
    // A lane serves many connections: work that may wait (for the writer, mostly) never runs there.
    auto r = run_coro([]() -> awaitable<bool> {
        const Executor io = co_await boost::asio::this_coro::executor;
        auto on_lane = []() -> awaitable<bool> {
            // Taken before the blocking call, while the coroutine is on the lane's thread; the
            // work must report a different one.
            const auto here = std::this_thread::get_id();
            std::thread::id worker;
            (void)co_await run_blocking([&worker] { worker = std::this_thread::get_id(); });
            co_return worker != here;
        };
        co_return co_await run_on(websocket_executor(io), on_lane());
    }());
    EXPECT_TRUE(r);
}

TEST(Blocking, WaitsForTheOutsideLeaveThePoolToOthersAndItsSparesEnd)
{
    // A pool of two whose threads all wait for something outside the hub (another process's lock,
    // a child): work of others still runs at once, beside waits beyond the pool's size.
    Runtime rt(1, 2);
    rt.start();
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> waiting { 0 };
    auto wait_outside = [&] {
        // Marks the wait for as long as this object lives, here until the lambda returns.
        BlockingWait marked;
        std::unique_lock lock(m);
        ++waiting;
        cv.wait(lock, [&] { return released; });
    };
    // The work is a parameter and so lives in the coroutine frame. What it captures by reference
    // are locals of the test, which is why the test waits for the tasks before it ends.
    auto task = [](std::function<void()> work) -> awaitable<void> { (void)co_await run_blocking(std::move(work)); };
    std::vector<TaskHandle> waits;
    for (int i = 0; i < 4; ++i)
        waits.push_back(spawn(rt.executor(), task(wait_outside)));
    // Four waits on two pool threads can all be counted only if the pool grows; the deadline turns
    // a pool that does not into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (waiting.load() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(waiting.load(), 4) << "waits queued behind other waits";
    std::atomic<bool> ran { false };
    auto other = spawn(rt.executor(), task([&ran] { ran = true; }));
    EXPECT_TRUE(other.wait_done_for(30s));
    EXPECT_TRUE(ran.load());
    // The pool's own two threads and one spare for each of the four marked waits: 2 + 4 = 6.
    EXPECT_EQ(blocking_pool_threads(rt.executor()), 6u);
    {
        // Set under the mutex, so no waiter can test the condition, miss the change and then sleep
        // through the notification.
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    for (auto& w : waits)
        EXPECT_TRUE(w.wait_done_for(30s));
    // The spares end once idle; the pool keeps its size.
    const auto shrunk_by = std::chrono::steady_clock::now() + 60s;
    // Spares end some time after their work, so the count is polled; more than 2 means that some
    // are left.
    while (blocking_pool_threads(rt.executor()) > 2 && std::chrono::steady_clock::now() < shrunk_by)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(blocking_pool_threads(rt.executor()), 2u);
    // An unmarked wait holds its thread, as before: the pool does not grow for ordinary work.
    auto plain = spawn(rt.executor(), task([] { std::this_thread::sleep_for(100ms); }));
    EXPECT_TRUE(plain.wait_done_for(30s));
    EXPECT_EQ(blocking_pool_threads(rt.executor()), 2u);
}

TEST(Blocking, ResultValuesAreNotFlattened)
{
    // Two layers come back: the outer Result tells whether the work ran without throwing, the
    // inner one is what the work returned. Here the outer holds a value and the inner the "io"
    // error; merged, the two kinds of failure could not be told apart.
    auto r = run_coro(run_blocking([]() -> Result<int> { return fail("io", "disk"); }));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().code, "io");
}

} // namespace
} // namespace vindo
