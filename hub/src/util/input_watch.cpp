#include "util/input_watch.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/lanes.hpp"

namespace vindo {

namespace asio = boost::asio;
using boost::system::error_code;
using Reactor = asio::detail::reactor;

// The waiting coroutine's handler, shared so it fits a copyable function.
using InputHandler = std::function<void(error_code)>;

// One direction's readiness: reported while nobody waited, the next wait completes at once.
struct Readiness {
    bool ready = false;
    std::optional<InputHandler> waiter;
    Executor executor;
};

namespace {

// What the lane's reactor runs when the socket is ready. The watch's work is all done where the
// reactor performs the operation, with the watch alive; the operation's completion only frees it,
// when it is not the watch's own.
struct ReadinessOp final : asio::detail::reactor_op {
    ReadinessOp(InputWatch* w, perform_func_type perform, bool owned)
        : reactor_op(error_code {}, perform, owned ? &ReadinessOp::free : &ReadinessOp::keep)
        , watch(w)
    {
    }
    static void free(void*, asio::detail::scheduler_operation* base, const error_code&, std::size_t)
    {
        delete static_cast<ReadinessOp*>(base);
    }
    static void keep(void*, asio::detail::scheduler_operation*, const error_code&, std::size_t) { }
    InputWatch* watch;
};

} // namespace

// The socket sits in the lane's own reactor, and its input is followed by one operation that never
// completes: the lane's single wait reports it with everything else the lane waits for, and input
// served where it is reported costs no re-arming and no further wait.
class InputWatch : public std::enable_shared_from_this<InputWatch> {
public:
    int fd = -1;
    asio::io_context* lane = nullptr;
    Reactor* reactor = nullptr; // while watched
    Reactor::per_descriptor_data registration = nullptr;
    // Never completes: it leaves the reactor only with the registration, which gives it up at once.
    ReadinessOp input_op { this, &InputWatch::input_ready, false };
    Readiness input;
    // Room to write, waited for only once a write has found the socket full.
    Readiness output;
    ReadinessOp* output_op = nullptr; // while that wait is with the reactor
    // Serves input arriving while a wait is pending; see serve_input_inline.
    std::function<bool()> serve;

    ~InputWatch() { stop_watching(*this); }

    // Ends the side's wait, or keeps the report for the next one.
    static void report(Readiness& side)
    {
        if (side.waiter)
            complete(side, {});
        else
            side.ready = true;
    }

    static void complete(Readiness& side, error_code ec)
    {
        if (!side.waiter)
            return;
        InputHandler handler = std::move(*side.waiter);
        side.waiter.reset();
        // Never resumed inline: the reactor is still walking its events, and the waiter may end
        // other watches of the same lane.
        asio::post(std::exchange(side.executor, Executor {}), [handler = std::move(handler), ec] { handler(ec); });
    }

    // Input, a hang-up or a failure: left pending, so it is reported again the next time.
    static asio::detail::reactor_op::status input_ready(asio::detail::reactor_op* base)
    {
        InputWatch& watch = *static_cast<ReadinessOp*>(base)->watch;
        const bool served = watch.input.waiter && watch.serve && watch.serve();
        if (!served)
            report(watch.input);
        return asio::detail::reactor_op::not_done;
    }

    static asio::detail::reactor_op::status output_ready(asio::detail::reactor_op* base)
    {
        InputWatch& watch = *static_cast<ReadinessOp*>(base)->watch;
        watch.output_op = nullptr;
        report(watch.output);
        return asio::detail::reactor_op::done;
    }
};

std::shared_ptr<InputWatch> watch_input(const Executor& ex, int fd)
{
    asio::io_context* lane = lane_context(ex);
    if (!lane)
        return nullptr;
    auto& reactor = asio::use_service<Reactor>(*lane);
    reactor.init_task();
    auto watch = std::make_shared<InputWatch>();
    watch->fd = fd;
    watch->lane = lane;
    // Edge-triggered: reported once per arrival, which the serving or the next read takes whole.
    if (int e = reactor.register_internal_descriptor(Reactor::read_op, fd, watch->registration, &watch->input_op);
        e != 0) {
        reactor.deregister_internal_descriptor(fd, watch->registration);
        reactor.cleanup_descriptor_data(watch->registration);
        return nullptr;
    }
    watch->reactor = &reactor;
    return watch;
}

namespace {

// Without a slot of the caller's, the wait follows the awaiting coroutine's own cancellation.
asio::awaitable<error_code> wait_ready(
    InputWatch& watch, Readiness InputWatch::*which, std::optional<asio::cancellation_slot> slot)
{
    if (!watch.reactor)
        co_return asio::error::operation_aborted;
    Readiness& side = watch.*which;
    if (side.ready) {
        side.ready = false;
        co_return error_code {};
    }
    // Room to write is followed only while a writer waits for it, so replies that go out at once
    // cost nothing.
    if (which == &InputWatch::output && !watch.output_op) {
        watch.output_op = new ReadinessOp(&watch, &InputWatch::output_ready, true);
        watch.output_op->cancellation_key_ = watch.output_op;
        watch.reactor->start_op(Reactor::write_op, watch.fd, watch.registration, watch.output_op, false, false);
    }
    auto init = [&watch, &side, which](auto handler) {
        auto handler_slot = asio::get_associated_cancellation_slot(handler);
        // The slot outlives this wait (and maybe the watch): a later signal finds nothing to end.
        if (handler_slot.is_connected())
            handler_slot.assign([weak = watch.weak_from_this(), which](asio::cancellation_type) {
                if (auto live = weak.lock())
                    InputWatch::complete((*live).*which, asio::error::operation_aborted);
            });
        side.executor = asio::get_associated_executor(handler, watch.lane->get_executor());
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        side.waiter.emplace([shared](error_code ec) { (*shared)(ec); });
    };
    if (slot) {
        auto token = asio::bind_cancellation_slot(*slot, use_tuple);
        auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
        co_return ec;
    }
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(init, use_tuple);
    co_return ec;
}

} // namespace

asio::awaitable<error_code> wait_input(InputWatch& watch, asio::cancellation_slot slot)
{
    return wait_ready(watch, &InputWatch::input, slot);
}

asio::awaitable<error_code> wait_output(InputWatch& watch)
{
    return wait_ready(watch, &InputWatch::output, std::nullopt);
}

void serve_input_inline(InputWatch& watch, std::function<bool()> serve)
{
    if (watch.reactor)
        watch.serve = std::move(serve);
}

void stop_watching(InputWatch& watch)
{
    watch.serve = nullptr;
    if (!watch.reactor)
        return;
    Reactor& reactor = *std::exchange(watch.reactor, nullptr);
    // A wait for room was counted as the lane's work: it is cancelled, so the count comes back.
    if (auto* op = std::exchange(watch.output_op, nullptr))
        reactor.cancel_ops_by_key(watch.fd, watch.registration, Reactor::write_op, op);
    // The input's operation, never counted, goes with the registration.
    reactor.deregister_internal_descriptor(watch.fd, watch.registration);
    reactor.cleanup_descriptor_data(watch.registration);
    InputWatch::complete(watch.input, asio::error::operation_aborted);
    InputWatch::complete(watch.output, asio::error::operation_aborted);
}

} // namespace vindo
