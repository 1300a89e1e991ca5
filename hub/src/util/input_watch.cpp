#include "util/input_watch.hpp"

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "util/lanes.hpp"
#include "util/log.hpp"

namespace vindo {

namespace asio = boost::asio;
using boost::system::error_code;

// The waiting coroutine's handler, shared so it fits a copyable function.
using InputHandler = std::function<void(error_code)>;

// One direction's readiness: reported while nobody waited, the next wait completes at once.
struct Readiness {
    bool ready = false;
    std::optional<InputHandler> waiter;
    Executor executor;
};

class InputWatch : public std::enable_shared_from_this<InputWatch> {
public:
    int fd = -1;
    int set_fd = -1; // the lane's set, while watched
    asio::io_context* lane = nullptr;
    Readiness input;
    // Room to write, reported once a write has found the socket full.
    Readiness output;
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
        // Never resumed inline: the set is still walking its events, and the waiter may end
        // other watches of the same lane.
        asio::post(std::exchange(side.executor, Executor {}), [handler = std::move(handler), ec] { handler(ec); });
    }
};

namespace {

// One per lane: an edge-triggered epoll set of the watched sockets, itself watched by the lane's
// own loop. Everything here runs on the lane's single thread.
class InputSet final : public asio::execution_context::service {
public:
    using key_type = InputSet;
    static inline asio::execution_context::id id;

    explicit InputSet(asio::execution_context& ctx)
        : asio::execution_context::service(ctx)
        , outer_(static_cast<asio::io_context&>(ctx))
    {
        int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0)
            return;
        error_code ec;
        outer_.assign(fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        fd_ = fd;
    }

    int fd() const { return fd_; }

    // The set's own readiness is waited for only while a socket is watched, so an idle lane holds
    // no pending operation of it.
    void arm()
    {
        if (armed_ || fd_ < 0 || watched_ == 0)
            return;
        armed_ = true;
        outer_.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
            armed_ = false;
            if (ec)
                return;
            gather();
            arm();
        });
    }

    void added() { ++watched_; }
    void removed() { --watched_; }

private:
    void gather()
    {
        std::array<epoll_event, 256> events {};
        for (;;) {
            int n = ::epoll_wait(fd_, events.data(), static_cast<int>(events.size()), 0);
            if (n < 0 && errno == EINTR)
                continue;
            for (int i = 0; i < n; ++i) {
                const auto& event = events[static_cast<std::size_t>(i)];
                auto* watch = static_cast<InputWatch*>(event.data.ptr);
                // A failure or hang-up ends both directions' waits.
                if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
                    const bool served = watch->input.waiter && watch->serve && watch->serve();
                    if (!served)
                        InputWatch::report(watch->input);
                }
                if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                    InputWatch::report(watch->output);
            }
            if (n < static_cast<int>(events.size()))
                return;
        }
    }

    void shutdown() override
    {
        error_code ignored;
        outer_.close(ignored);
        fd_ = -1;
    }

    asio::posix::stream_descriptor outer_;
    int fd_ = -1;
    bool armed_ = false;
    std::size_t watched_ = 0;
};

} // namespace

std::shared_ptr<InputWatch> watch_input(const Executor& ex, int fd)
{
    asio::io_context* lane = lane_context(ex);
    if (!lane)
        return nullptr;
    auto& set = asio::use_service<InputSet>(*lane);
    if (set.fd() < 0)
        return nullptr;
    auto watch = std::make_shared<InputWatch>();
    watch->fd = fd;
    watch->lane = lane;
    epoll_event ev {};
    // Room to write is reported only after a write found the socket full, so following it costs
    // nothing while replies go out at once.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT | EPOLLET;
    ev.data.ptr = watch.get();
    if (::epoll_ctl(set.fd(), EPOLL_CTL_ADD, fd, &ev) != 0)
        return nullptr;
    watch->set_fd = set.fd();
    set.added();
    return watch;
}

namespace {

// Without a slot of the caller's, the wait follows the awaiting coroutine's own cancellation.
asio::awaitable<error_code> wait_ready(
    InputWatch& watch, Readiness InputWatch::*which, std::optional<asio::cancellation_slot> slot)
{
    if (watch.set_fd < 0)
        co_return asio::error::operation_aborted;
    Readiness& side = watch.*which;
    if (side.ready) {
        side.ready = false;
        co_return error_code {};
    }
    asio::use_service<InputSet>(*watch.lane).arm();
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
    if (watch.set_fd >= 0)
        watch.serve = std::move(serve);
}

void stop_watching(InputWatch& watch)
{
    watch.serve = nullptr;
    if (watch.set_fd < 0)
        return;
    epoll_event ev {};
    ::epoll_ctl(watch.set_fd, EPOLL_CTL_DEL, watch.fd, &ev);
    watch.set_fd = -1;
    asio::use_service<InputSet>(*watch.lane).removed();
    InputWatch::complete(watch.input, asio::error::operation_aborted);
    InputWatch::complete(watch.output, asio::error::operation_aborted);
}

} // namespace vindo
