#include "util/async.hpp"
#include "util/exception_text.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <system_error>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "util/lanes.hpp"
#include "util/log.hpp"
#include "util/wait_check.hpp"

namespace asio = boost::asio;

namespace vindo {

// ---- Runtime and blocking pool ---------------------------------------------------------------

namespace {

// The blocking pool lives as a service of the runtime's io_context, so `run_blocking` finds it
// from the caller's executor without any global.
//
// It keeps `core` threads for its work. A thread of the pool that waits for something outside the
// hub's control (another process's write lock, a child process, a reader every other thread
// holds) says so with a BlockingWait; while it waits, the pool starts a spare thread whenever
// fewer than `core` would be left to run work, so one client's or one run's wait never holds up
// the work of the others. A spare ends once it has had nothing to do for a while and the waits
// are over.
class BlockingPool final : public asio::execution_context::service {
public:
    using key_type = BlockingPool;
    static inline asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& ctx)
        : BlockingPool(ctx, 4)
    {
    }
    BlockingPool(asio::execution_context& ctx, unsigned threads)
        : asio::execution_context::service(ctx)
        , core_(threads == 0 ? 4 : threads)
        , io_(static_cast<int>(core_))
        , watch_(wait_check::WatchGroup::Kind::Pool, "the blocking pool",
              [this](std::function<void()> fn) { asio::post(io_, std::move(fn)); })
    {
        {
            std::lock_guard lock(registry_mutex());
            registry().push_back(&io_);
        }
        work_.emplace(asio::make_work_guard(io_));
        std::lock_guard lock(m_);
        for (unsigned i = 0; i < core_; ++i) {
            ++threads_;
            threads_list_.emplace_back([this] { run_core(); });
        }
    }
    ~BlockingPool() override
    {
        shutdown();
        std::lock_guard lock(registry_mutex());
        std::erase(registry(), &io_);
    }

    // Whether `ctx` is the pool of some runtime: a task running there does its blocking work
    // where it stands.
    static bool is_pool(const asio::execution_context& ctx)
    {
        std::lock_guard lock(registry_mutex());
        return std::find(registry().begin(), registry().end(), &ctx) != registry().end();
    }

    asio::io_context::executor_type executor() { return io_.get_executor(); }
    void stop()
    {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        watch_.stop();
        io_.stop();
    }
    // Without stop, waits for the work to run out, as a thread pool's join does.
    void join()
    {
        work_.reset();
        for (;;) {
            std::vector<std::thread> joining;
            {
                std::lock_guard lock(m_);
                joining.swap(threads_list_);
            }
            if (joining.empty())
                return;
            for (auto& t : joining)
                if (t.joinable() && t.get_id() != std::this_thread::get_id())
                    t.join();
                else if (t.joinable())
                    t.detach();
        }
    }

    // The pool the calling thread belongs to, or null.
    static BlockingPool*& current()
    {
        thread_local BlockingPool* pool = nullptr;
        return pool;
    }

    void enter_wait()
    {
        std::lock_guard lock(m_);
        ++blocked_;
        if (stopping_ || threads_ - blocked_ >= core_ || threads_ >= kMaxThreads)
            return;
        reap_retired();
        ++threads_;
        try {
            threads_list_.emplace_back([this] { run_spare(); });
        } catch (const std::system_error&) {
            // No thread to be had: the wait holds this one, as it would without spares.
            --threads_;
        }
    }
    void leave_wait()
    {
        std::lock_guard lock(m_);
        --blocked_;
    }

    // Threads of the pool now, spares included (for tests).
    std::size_t thread_count()
    {
        std::lock_guard lock(m_);
        return threads_;
    }

private:
    // Enough for every chat's run and every client's request to wait at once; past it a wait
    // holds its thread.
    static constexpr std::size_t kMaxThreads = 512;
    // How long a spare stays without work before it ends (when it is not needed any more).
    static constexpr auto kSpareIdle = std::chrono::seconds(5);

    void run_core()
    {
        current() = this;
        watch_.join_current_thread();
        io_.run();
        watch_.leave_current_thread();
    }

    void run_spare()
    {
        current() = this;
        watch_.join_current_thread();
        auto idle_since = std::chrono::steady_clock::now();
        for (;;) {
            if (io_.run_one_for(kSpareIdle) != 0) {
                // The test build's probes are not work: a spare that ran only those is idle.
                if (!wait_check::ran_probe())
                    idle_since = std::chrono::steady_clock::now();
                if (std::chrono::steady_clock::now() - idle_since < kSpareIdle)
                    continue;
            }
            std::lock_guard lock(m_);
            if (stopping_ || io_.stopped() || threads_ - blocked_ > core_) {
                --threads_;
                retired_.push_back(std::this_thread::get_id());
                watch_.leave_current_thread();
                return;
            }
        }
    }

    // Joins the spares that have ended (under m_).
    void reap_retired()
    {
        if (retired_.empty())
            return;
        for (auto it = threads_list_.begin(); it != threads_list_.end();) {
            if (std::find(retired_.begin(), retired_.end(), it->get_id()) != retired_.end()) {
                it->join();
                it = threads_list_.erase(it);
            } else {
                ++it;
            }
        }
        retired_.clear();
    }

    void shutdown() override
    {
        stop();
        join();
    }

    static std::mutex& registry_mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<const asio::execution_context*>& registry()
    {
        static std::vector<const asio::execution_context*> pools;
        return pools;
    }

    const std::size_t core_;
    asio::io_context io_;
    wait_check::WatchGroup watch_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::mutex m_;
    std::vector<std::thread> threads_list_;
    std::vector<std::thread::id> retired_;
    std::size_t threads_ = 0;
    std::size_t blocked_ = 0;
    bool stopping_ = false;
};

// An io_context whose handlers can be destroyed while other contexts still exist: the handlers
// of a lane may hold executors of the shared pool and the reverse, so every context drops its
// handlers before any context is destroyed.
class OwnedContext : public asio::io_context {
public:
    explicit OwnedContext(int concurrency)
        : asio::io_context(concurrency)
    {
    }
    void drop_handlers() { shutdown(); }
};

// Registered on the shared context: the lanes its runtime keeps, handed out in turn.
class LaneSet final : public asio::execution_context::service {
public:
    using key_type = LaneSet;
    static inline asio::execution_context::id id;

    explicit LaneSet(asio::execution_context& ctx)
        : asio::execution_context::service(ctx)
    {
    }

    std::vector<asio::io_context*> lanes;
    std::atomic<std::size_t> next { 0 };

private:
    void shutdown() override { }
};

// Registered on each lane: the runtime's blocking pool, which lives on the shared context, and the
// runtime's lanes.
class LanePool final : public asio::execution_context::service {
public:
    using key_type = LanePool;
    static inline asio::execution_context::id id;

    explicit LanePool(asio::execution_context& ctx, BlockingPool* p = nullptr, LaneSet* s = nullptr)
        : asio::execution_context::service(ctx)
        , pool(p)
        , set(s)
    {
    }

    BlockingPool* pool;
    LaneSet* set;

private:
    void shutdown() override { }
};

BlockingPool& blocking_pool_of(asio::execution_context& ctx)
{
    if (asio::has_service<LanePool>(ctx)) {
        if (auto* pool = asio::use_service<LanePool>(ctx).pool)
            return *pool;
    }
    return asio::use_service<BlockingPool>(ctx);
}

} // namespace

namespace detail {

struct RuntimeImpl {
    OwnedContext io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::unique_ptr<OwnedContext>> lanes;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> lane_work;
    // After the lanes: each is stopped and gone before its lane is.
    std::vector<std::unique_ptr<wait_check::WatchGroup>> lane_watch;
    // The shared io threads only hand work on: watched as one lane of several threads.
    std::unique_ptr<wait_check::WatchGroup> io_watch;
    std::vector<std::thread> threads;
    unsigned thread_count = 1;
    std::mutex m;
    bool started = false;
    BlockingPool* pool = nullptr;

    explicit RuntimeImpl(unsigned n)
        : io(static_cast<int>(n))
    {
    }
};

} // namespace detail

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
{
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Two: the io threads only hand work on (the connections have their lanes, the heavy work the
    // blocking pool), and every further idle thread is one more to wake, on another CPU, for each
    // handler posted (measured: a streamed turn costs ~10 % more CPU with four).
    unsigned n = threads == 0 ? std::min(2u, hw) : threads;
    impl_ = std::make_unique<detail::RuntimeImpl>(n);
    impl_->thread_count = n;
    impl_->pool = &asio::make_service<BlockingPool>(impl_->io, blocking_threads);
    impl_->work.emplace(asio::make_work_guard(impl_->io));
    impl_->io_watch = std::make_unique<wait_check::WatchGroup>(wait_check::WatchGroup::Kind::Lane, "the io context",
        [io = &impl_->io](std::function<void()> fn) { asio::post(*io, std::move(fn)); });
    // Few lanes: a lane woken for one connection serves whatever its other connections sent
    // meanwhile, so fewer threads sleep and wake per request (which costs more than the request on
    // a loaded or virtual machine); two keep one slow request from holding up every connection.
    auto& set = asio::make_service<LaneSet>(impl_->io);
    const unsigned lane_count = std::min(2u, n);
    for (unsigned i = 0; i < lane_count; ++i) {
        auto lane = std::make_unique<OwnedContext>(1);
        asio::make_service<LanePool>(*lane, impl_->pool, &set);
        impl_->lane_work.push_back(asio::make_work_guard(*lane));
        set.lanes.push_back(lane.get());
        impl_->lane_watch.push_back(
            std::make_unique<wait_check::WatchGroup>(wait_check::WatchGroup::Kind::Lane, "lane " + std::to_string(i),
                [io = lane.get()](std::function<void()> fn) { asio::post(*io, std::move(fn)); }));
        impl_->lanes.push_back(std::move(lane));
    }
}

Runtime::~Runtime()
{
    stop();
    join();
    impl_->io.drop_handlers();
    for (auto& lane : impl_->lanes)
        lane->drop_handlers();
}

Executor Runtime::executor() const
{
    return impl_->io.get_executor();
}

void Runtime::start()
{
    std::lock_guard lock(impl_->m);
    if (impl_->started)
        return;
    impl_->started = true;
    for (unsigned i = 0; i < impl_->thread_count; ++i)
        impl_->threads.emplace_back([io = &impl_->io, watch = impl_->io_watch.get()] {
            watch->join_current_thread();
            io->run();
            watch->leave_current_thread();
        });
    for (std::size_t i = 0; i < impl_->lanes.size(); ++i)
        impl_->threads.emplace_back([io = impl_->lanes[i].get(), watch = impl_->lane_watch[i].get()] {
            watch->join_current_thread();
            io->run();
            watch->leave_current_thread();
        });
}

void Runtime::stop()
{
    for (auto& watch : impl_->lane_watch)
        watch->stop();
    impl_->io_watch->stop();
    impl_->work.reset();
    impl_->lane_work.clear();
    impl_->io.stop();
    for (auto& lane : impl_->lanes)
        lane->stop();
    impl_->pool->stop();
}

Executor connection_executor(const Executor& ex)
{
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<LaneSet>(ctx))
        return ex;
    auto& set = asio::use_service<LaneSet>(ctx);
    if (set.lanes.empty())
        return ex;
    std::size_t i = set.next.fetch_add(1, std::memory_order_relaxed) % set.lanes.size();
    return set.lanes[i]->get_executor();
}

namespace {

// The lanes of the runtime `ex` belongs to, whether `ex` is its shared context or one of its lanes.
LaneSet* lanes_of(const Executor& ex)
{
    auto& ctx = asio::query(ex, asio::execution::context);
    if (asio::has_service<LaneSet>(ctx))
        return &asio::use_service<LaneSet>(ctx);
    if (asio::has_service<LanePool>(ctx))
        return asio::use_service<LanePool>(ctx).set;
    return nullptr;
}

} // namespace

Executor websocket_executor(const Executor& ex)
{
    LaneSet* set = lanes_of(ex);
    if (!set || set->lanes.empty())
        return ex;
    return set->lanes.front()->get_executor();
}

asio::io_context* lane_context(const Executor& ex)
{
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<LanePool>(ctx))
        return nullptr;
    // Every lane is an OwnedContext; the shared context carries no LanePool.
    return &static_cast<asio::io_context&>(ctx);
}

void Runtime::join()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->m);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads)
        if (t.joinable())
            t.join();
    impl_->pool->join();
}

Executor blocking_executor(const Executor& ex)
{
    auto& ctx = asio::query(ex, asio::execution::context);
    if (BlockingPool::is_pool(ctx))
        return ex;
    return blocking_pool_of(ctx).executor();
}

BlockingWait::BlockingWait()
{
    thread_local unsigned depth = 0;
    depth_ = &depth;
    if (depth++ != 0)
        return;
    wait_check::marked_wait(true);
    if (BlockingPool::current())
        BlockingPool::current()->enter_wait();
}

BlockingWait::~BlockingWait()
{
    if (--*depth_ != 0)
        return;
    if (BlockingPool::current())
        BlockingPool::current()->leave_wait();
    wait_check::marked_wait(false);
}

void WaitMutex::lock()
{
    if (m_.try_lock())
        return;
    if (wait_check::enabled() && wait_check::on_lane())
        wait_check::fault_here("a lock held across waits was taken on a lane while another thread held it");
    BlockingWait waiting;
    m_.lock();
}

std::size_t blocking_pool_threads(const Executor& ex)
{
    return blocking_pool_of(asio::query(ex, asio::execution::context)).thread_count();
}

namespace {

// Runs a blocking task's work; false, with a line in the log, when it threw.
bool run_logged(const std::function<void()>& fn)
{
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        log_line("async", std::string("a blocking task threw: ") + e.what());
    } catch (...) {
        log_line("async", "a blocking task threw");
    }
    return false;
}

} // namespace

awaitable<bool> detail::run_blocking_erased(std::function<void()> fn)
{
    auto ex = co_await asio::this_coro::executor;
    auto& ctx = asio::query(ex, asio::execution::context);
    if (BlockingPool::is_pool(ctx))
        co_return run_logged(fn);
    auto pool_ex = blocking_pool_of(ctx).executor();
    // A plain post and a direct hand-back: a coroutine spawned on the pool would post once more
    // on the pool before handing back (it never switched context), waking a second pool thread
    // for nothing. The work runs to its end even when the caller is cancelled (no cancellation
    // slot is taken): it cannot be interrupted, and it refers to the caller's frame.
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_return co_await asio::async_initiate<decltype(token), void(bool)>(
        [pool_ex, &fn](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool_ex, [&fn, handler = std::move(handler), work = std::move(work)]() mutable {
                const bool ok = run_logged(fn);
                auto back = work.get_executor();
                asio::dispatch(back, [h = std::move(handler), ok]() mutable { std::move(h)(ok); });
            });
        },
        token);
}

// ---- Wait queue ------------------------------------------------------------------------------

namespace detail {

// A completion handler with its type erased. (asio::any_completion_handler would take over the
// handler's cancellation slot, which these waits install their own handler in.)
struct ErasedHandler {
    virtual ~ErasedHandler() = default;
    virtual void call(boost::system::error_code ec) = 0;
};

template <class H> struct ErasedHandlerImpl final : ErasedHandler {
    explicit ErasedHandlerImpl(H&& h)
        : handler(std::move(h))
    {
    }
    void call(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
};

template <class H> std::unique_ptr<ErasedHandler> erase_handler(H&& h)
{
    return std::make_unique<ErasedHandlerImpl<std::decay_t<H>>>(std::move(h));
}

// Invokes and releases the handler.
inline void invoke_erased(std::unique_ptr<ErasedHandler>& slot, boost::system::error_code ec)
{
    auto h = std::move(slot);
    if (h)
        h->call(ec);
}

struct WaitNode {
    std::unique_ptr<ErasedHandler> handler;
    Executor ex;
    bool linked = false;
};

struct WaitCore {
    mutable std::mutex m;
    // Moved only under `m`; read without it by epoch(), which busy paths call per request.
    std::atomic<std::uint64_t> epoch { 0 };
    bool permit = false;
    std::list<std::shared_ptr<WaitNode>> nodes;
};

} // namespace detail

namespace {

using detail::WaitCore;
using detail::WaitNode;

// Resumes the waiter on its own executor, never inline under a lock. The caller hands over its
// reference: the notifying thread may be outside the runtime (a stop raised from a plain thread),
// and once the waiter has resumed, that runtime may end; so the node, and the waiter's executor in
// it, are released by the posted function on the runtime, never afterwards on the notifying thread.
//
// A waiter on the io threads that a handler of those same threads notifies resumes on the notifying
// thread once that handler returns, rather than waking the other io thread for it (a stream's
// chunk handed from the transfer to its reader, a task's end to its joiner); io handlers are
// short. On the blocking pool a handler may go on for long after its notify, so a waiter there
// is handed to whichever pool thread is free.
void complete_node(std::shared_ptr<WaitNode>&& node, boost::system::error_code ec)
{
    const Executor& ex = node->ex; // kept alive by the posted function, which owns the node
    auto resume = [node = std::move(node), ec]() { detail::invoke_erased(node->handler, ec); };
    if (BlockingPool::is_pool(asio::query(ex, asio::execution::context)))
        asio::post(ex, std::move(resume));
    else
        asio::defer(ex, std::move(resume));
}

enum class WaitMode { Epoch, Permit };

// Suspends until the core's epoch differs from `seen` (Epoch) or a permit is available (Permit,
// consumed). The condition is tested under the core's lock when the waiter is registered, so a
// notify can never slip in between.
awaitable<bool> core_wait(std::shared_ptr<WaitCore> core, WaitMode mode, std::uint64_t seen)
{
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        co_return false;
    auto ex = co_await asio::this_coro::executor;
    // The initiation is a named local: g++ 12 destroys some temporaries of a co_await
    // full-expression twice, which would drop a reference too many.
    auto init = [core, mode, seen, ex](auto handler) {
        auto node = std::make_shared<WaitNode>();
        node->ex = ex;
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The slot is assigned before the node is visible to notifiers, so the slot is never
        // touched concurrently with the waiter's resumption.
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<WaitCore>(core), node](asio::cancellation_type) {
                auto c = weak.lock();
                if (!c)
                    return;
                std::unique_lock lock(c->m);
                if (!node->linked)
                    return;
                node->linked = false;
                c->nodes.remove(node);
                lock.unlock();
                auto owned = node;
                complete_node(std::move(owned), asio::error::operation_aborted);
            });
        }
        node->handler = detail::erase_handler(std::move(handler));
        std::unique_lock lock(core->m);
        bool ready = false;
        if (mode == WaitMode::Epoch) {
            ready = core->epoch.load(std::memory_order_relaxed) != seen;
        } else if (core->permit) {
            core->permit = false;
            ready = true;
        }
        if (ready) {
            lock.unlock();
            complete_node(std::move(node), {});
            return;
        }
        node->linked = true;
        core->nodes.push_back(node);
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init), token);
    co_return !ec;
}

void abort_all(WaitCore& core)
{
    std::list<std::shared_ptr<WaitNode>> nodes;
    {
        std::lock_guard lock(core.m);
        nodes.swap(core.nodes);
        for (auto& n : nodes)
            n->linked = false;
    }
    for (auto& n : nodes)
        complete_node(std::move(n), asio::error::operation_aborted);
}

} // namespace

WaitQueue::WaitQueue()
    : core_(std::make_shared<WaitCore>())
{
}

WaitQueue::~WaitQueue()
{
    abort_all(*core_);
}

std::uint64_t WaitQueue::epoch() const
{
    // Acquire pairs with the release in notify_all: a caller that sees the new epoch also sees
    // what the notifier changed before it.
    return core_->epoch.load(std::memory_order_acquire);
}

awaitable<bool> WaitQueue::wait(std::uint64_t seen)
{
    return core_wait(core_, WaitMode::Epoch, seen);
}

void WaitQueue::notify_all()
{
    std::list<std::shared_ptr<WaitNode>> nodes;
    {
        std::lock_guard lock(core_->m);
        core_->epoch.fetch_add(1, std::memory_order_release);
        nodes.swap(core_->nodes);
        for (auto& n : nodes)
            n->linked = false;
    }
    for (auto& n : nodes)
        complete_node(std::move(n), {});
}

std::size_t WaitQueue::waiting() const
{
    std::lock_guard lock(core_->m);
    return core_->nodes.size();
}

Notify::Notify()
    : core_(std::make_shared<WaitCore>())
{
}

Notify::~Notify()
{
    abort_all(*core_);
}

awaitable<bool> Notify::wait()
{
    return core_wait(core_, WaitMode::Permit, 0);
}

void Notify::notify_one()
{
    std::shared_ptr<WaitNode> node;
    {
        std::lock_guard lock(core_->m);
        if (core_->nodes.empty()) {
            core_->permit = true;
            return;
        }
        node = core_->nodes.front();
        core_->nodes.pop_front();
        node->linked = false;
    }
    complete_node(std::move(node), {});
}

// ---- Permits ---------------------------------------------------------------------------------

awaitable<bool> Permits::acquire()
{
    for (;;) {
        std::uint64_t e = queue_.epoch();
        {
            std::lock_guard lock(m_);
            if (free_ > 0) {
                --free_;
                co_return true;
            }
        }
        if (!co_await queue_.wait(e))
            co_return false;
    }
}

void Permits::release()
{
    {
        std::lock_guard lock(m_);
        ++free_;
    }
    queue_.notify_all();
}

std::size_t Permits::available() const
{
    std::lock_guard lock(m_);
    return free_;
}

// ---- Stop signal -----------------------------------------------------------------------------

void StopSignal::raise()
{
    stopped_.store(true, std::memory_order_release);
    source_.request_stop();
    queue_.notify_all();
}

StopRegistration StopSignal::on_stop(std::function<void()> fn)
{
    return StopRegistration(std::make_unique<StopRegistration::Callback>(source_.get_token(), std::move(fn)));
}

awaitable<bool> StopSignal::wait()
{
    for (;;) {
        std::uint64_t e = queue_.epoch();
        if (is_stopped())
            co_return true;
        if (!co_await queue_.wait(e))
            co_return false;
    }
}

awaitable<bool> wait_for_stop(StopSignalPtr s)
{
    co_return co_await s->wait();
}

// ---- Timers and clocks -----------------------------------------------------------------------

awaitable<bool> sleep_until(SteadyTime t)
{
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    auto [ec] = co_await timer.async_wait(use_tuple);
    co_return !ec;
}

awaitable<bool> sleep_for(SteadyDuration d)
{
    return sleep_until(std::chrono::steady_clock::now() + d);
}

namespace {

class SteadyClockSource final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    awaitable<bool> sleep_until(SteadyTime deadline) override { return vindo::sleep_until(deadline); }
};

} // namespace

std::shared_ptr<Clock> steady_clock_source()
{
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClockSource>();
    return clock;
}

ManualClock::ManualClock(SteadyTime start)
    : now_(start)
{
}

SteadyTime ManualClock::now() const
{
    std::lock_guard lock(m_);
    return now_;
}

awaitable<bool> ManualClock::sleep_until(SteadyTime deadline)
{
    ++sleepers_;
    bool ok = true;
    for (;;) {
        std::uint64_t e = queue_.epoch();
        if (now() >= deadline)
            break;
        if (!co_await queue_.wait(e)) {
            ok = false;
            break;
        }
    }
    --sleepers_;
    co_return ok;
}

void ManualClock::advance(SteadyDuration d)
{
    {
        std::lock_guard lock(m_);
        now_ += d;
    }
    queue_.notify_all();
}

// ---- Spawn -----------------------------------------------------------------------------------

namespace detail {

// A task spawned on a strand (one of a connection's tasks, say) runs on that strand itself: a
// strand of its own over it would serialise the same handlers, only through one more queue.
Executor strand_of(const Executor& ex)
{
    if (ex.target<asio::strand<Executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
        return ex;
    return asio::make_strand(ex);
}

struct TaskState {
    explicit TaskState(const Executor& ex)
        : strand(strand_of(ex))
    {
    }
    Executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done { false };
    WaitQueue done_queue;
    std::mutex m;
    std::condition_variable cv;
    std::string name;
};

} // namespace detail

bool is_cancellation(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe_exception(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

TaskHandle spawn(const Executor& ex, awaitable<void> task, std::string name)
{
    auto state = std::make_shared<detail::TaskState>(ex);
    state->name = std::move(name);
    asio::co_spawn(state->strand, std::move(task),
        asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
            // Runs on the task's strand, where cancel() also emits: clearing the slot here
            // makes a late cancel a no-op.
            state->signal.slot().clear();
            if (e && !is_cancellation(e))
                log_line("async",
                    "task " + (state->name.empty() ? std::string("(unnamed)") : state->name)
                        + " ended with an exception: " + describe_exception(e));
            {
                std::lock_guard lock(state->m);
                state->done.store(true, std::memory_order_release);
            }
            state->cv.notify_all();
            state->done_queue.notify_all();
        }));
    return TaskHandle(std::move(state));
}

void TaskHandle::cancel() const
{
    if (!state_)
        return;
    // The signal belongs to the task's strand: emit it there.
    asio::post(state_->strand, [s = state_] {
        if (!s->done.load(std::memory_order_acquire))
            s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::done() const
{
    return !state_ || state_->done.load(std::memory_order_acquire);
}

awaitable<bool> TaskHandle::join() const
{
    auto s = state_;
    if (!s)
        co_return true;
    for (;;) {
        std::uint64_t e = s->done_queue.epoch();
        if (s->done.load(std::memory_order_acquire))
            co_return true;
        if (!co_await s->done_queue.wait(e))
            co_return false;
    }
}

bool TaskHandle::wait_done_for(std::chrono::milliseconds limit) const
{
    if (!state_)
        return true;
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, limit, [&] { return state_->done.load(std::memory_order_acquire); });
}

// ---- Race ------------------------------------------------------------------------------------

namespace {

// The shared state of one race. Everything but `parent_ex` and the parent's handler is touched
// only on the race's strand.
struct RaceState {
    explicit RaceState(const Executor& parent, std::size_t n)
        : parent_ex(parent)
        , strand(asio::make_strand(parent))
        , signals(n)
        , started(n, false)
        , finished(n, false)
        , skip(n, false)
        , errors(n)
    {
    }
    Executor parent_ex;
    asio::strand<Executor> strand;
    std::vector<asio::cancellation_signal> signals;
    std::vector<bool> started, finished, skip;
    std::vector<std::exception_ptr> errors;
    std::optional<std::size_t> winner;
    std::size_t finished_count = 0;
    std::unique_ptr<detail::ErasedHandler> done;
};

// Cancels branch j: a running branch through its signal; one that has not started yet is told to
// skip its body. (A coroutine cancelled before it ever suspended would make the spawn machinery
// of this Asio version throw from its epilogue, so it is never signalled.)
void cancel_branch(RaceState& st, std::size_t j)
{
    if (st.finished[j])
        return;
    if (st.started[j])
        st.signals[j].emit(asio::cancellation_type::terminal);
    else
        st.skip[j] = true;
}

awaitable<void> race_branch(std::shared_ptr<RaceState> st, std::size_t i, awaitable<void> body)
{
    if (st->skip[i])
        co_return;
    st->started[i] = true;
    co_await std::move(body);
}

void race_branch_done(const std::shared_ptr<RaceState>& st, std::size_t i, std::exception_ptr e)
{
    st->finished[i] = true;
    st->errors[i] = e;
    ++st->finished_count;
    if (!st->winner && st->started[i]) {
        st->winner = i;
        for (std::size_t j = 0; j < st->signals.size(); ++j)
            if (j != i)
                cancel_branch(*st, j);
    }
    if (st->finished_count == st->signals.size()) {
        boost::system::error_code ec;
        if (!st->winner)
            ec = asio::error::operation_aborted;
        asio::post(st->parent_ex, [st, ec]() { detail::invoke_erased(st->done, ec); });
    }
}

} // namespace

awaitable<std::size_t> detail::race_erased(std::vector<awaitable<void>> branches)
{
    auto ex = co_await asio::this_coro::executor;
    // All branches run on one strand, so they never run at the same time, and the branch listed
    // first starts first: among branches that are ready at once, the first wins.
    auto st = std::make_shared<RaceState>(ex, branches.size());
    // A named initiation: see core_wait.
    auto init = [st, &branches](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([st](asio::cancellation_type) {
                asio::post(st->strand, [st] {
                    for (std::size_t j = 0; j < st->signals.size(); ++j)
                        cancel_branch(*st, j);
                });
            });
        }
        st->done = detail::erase_handler(std::move(handler));
        for (std::size_t i = 0; i < branches.size(); ++i) {
            asio::co_spawn(st->strand, race_branch(st, i, std::move(branches[i])),
                asio::bind_cancellation_slot(
                    st->signals[i].slot(), [st, i](std::exception_ptr e) { race_branch_done(st, i, e); }));
        }
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init), token);
    if (ec)
        throw boost::system::system_error(ec, "race");
    std::size_t winner = *st->winner;
    if (st->errors[winner])
        std::rethrow_exception(st->errors[winner]);
    co_return winner;
}

} // namespace vindo
