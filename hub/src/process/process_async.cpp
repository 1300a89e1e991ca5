/*
 * Runs a child on an Asio executor: the pipes become stream descriptors and the exit is awaited
 * through a duplicate of the pidfd, while the owned `Child` does the reaping and signalling.
 * Failures of the system calls travel as `Result` values, with end of stream reported as 0 bytes.
 * `communicate` builds on the reads, the write and `wait`, and `run_process_async` races it
 * against a stop signal. A stream that was not piped, or has been closed, is an empty optional and
 * reads as ended.
 */
#include "process/process_async.hpp"

#include <cerrno>
#include <csignal>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace vindo {

// The descriptors are declared after `child`, so they are also destroyed before it. `exit` watches
// a duplicate of the pidfd; empty means that `wait` has to poll.
struct AsyncChild::Impl {
    Child child;
    std::optional<stream_descriptor> in, out, err, exit;
};

namespace {

// Takes ownership of `fd`. A negative one, from a stream that is no pipe or a failed duplication,
// gives an empty optional.
std::optional<stream_descriptor> adopt(const Executor& ex, int fd)
{
    if (fd < 0)
        return std::nullopt;
    std::optional<stream_descriptor> d;
    d.emplace(ex, fd);
    return d;
}

// Maps end of file to 0 bytes, the same answer a missing stream gives, so read loops need a single
// end test.
awaitable<Result<std::size_t>> read_some(std::optional<stream_descriptor>& d, char* data, std::size_t size)
{
    if (!d)
        co_return std::size_t { 0 };
    auto [ec, n] = co_await d->async_read_some(asio::buffer(data, size), use_tuple);
    if (ec == asio::error::eof)
        co_return std::size_t { 0 };
    if (ec)
        co_return fail(io_error(ec.value()));
    co_return n;
}

// Resets the optional as well, so a second close does nothing and later reads see the end of the
// stream.
void close_descriptor(std::optional<stream_descriptor>& d)
{
    if (d) {
        boost::system::error_code ignored;
        d->close(ignored);
        d.reset();
    }
}

} // namespace

AsyncChild::AsyncChild(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

AsyncChild::~AsyncChild()
{
    if (!impl_)
        return;
    close_descriptor(impl_->in);
    close_descriptor(impl_->out);
    close_descriptor(impl_->err);
    close_descriptor(impl_->exit);
    // The Child kills its group and reaps it when it was not waited for.
}

Result<std::unique_ptr<AsyncChild>> AsyncChild::start(const Executor& ex, const ChildCommand& command)
{
    TRY_ASSIGN(Child child, spawn_process(command));
    auto impl = std::make_unique<Impl>();
    // The pipe ends are taken out of `child` before it is moved into `impl`, so each has one owner
    // and is closed once.
    impl->in = adopt(ex, child.take_stdin());
    impl->out = adopt(ex, child.take_stdout());
    impl->err = adopt(ex, child.take_stderr());
    // The stream descriptor closes what it holds, and `Child` keeps its own pidfd for waits and
    // signals, hence a duplicate. It is close-on-exec and numbered 3 or higher, clear of the
    // standard streams.
    if (child.pidfd() >= 0)
        impl->exit = adopt(ex, ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3));
    impl->child = std::move(child);
    return std::unique_ptr<AsyncChild>(new AsyncChild(std::move(impl)));
}

pid_t AsyncChild::pid() const
{
    return impl_->child.pid();
}
bool AsyncChild::has_stdin() const
{
    return impl_->in.has_value();
}
bool AsyncChild::has_stdout() const
{
    return impl_->out.has_value();
}
bool AsyncChild::has_stderr() const
{
    return impl_->err.has_value();
}

awaitable<Result<std::size_t>> AsyncChild::read_stdout(char* data, std::size_t size)
{
    return read_some(impl_->out, data, size);
}

awaitable<Result<std::size_t>> AsyncChild::read_stderr(char* data, std::size_t size)
{
    return read_some(impl_->err, data, size);
}

// `data` is taken by value: the buffer points into it, so it must live in the coroutine until the
// write is over.
awaitable<Result<void>> AsyncChild::write_stdin(std::string data)
{
    if (!impl_->in)
        co_return fail(io_error(EPIPE));
    auto [ec, n] = co_await asio::async_write(*impl_->in, asio::buffer(data), use_tuple);
    (void)n;
    if (ec)
        co_return fail(io_error(ec.value()));
    co_return Result<void> {};
}

awaitable<Result<int>> AsyncChild::wait_output()
{
    using namespace asio::experimental::awaitable_operators;
    auto& out = impl_->out;
    auto& err = impl_->err;
    if (!out && !err)
        co_return 0;
    auto ready = [](stream_descriptor& d, int which) -> awaitable<Result<int>> {
        auto [ec] = co_await d.async_wait(stream_descriptor::wait_read, use_tuple);
        if (ec)
            co_return fail(io_error(ec.value()));
        co_return which;
    };
    // Whichever stream is ready first wins and the other wait is cancelled. Both alternatives hold
    // the same type, so the visit just unwraps the winner: 1 for output, 2 for error.
    if (out && err) {
        auto first = co_await (ready(*out, 1) || ready(*err, 2));
        co_return std::visit([](auto& r) { return r; }, first);
    }
    if (out)
        co_return co_await ready(*out, 1);
    co_return co_await ready(*err, 2);
}

Result<std::optional<std::size_t>> AsyncChild::read_now(int stream, char* data, std::size_t size)
{
    // Every number but 1 selects standard error.
    auto& d = stream == 1 ? impl_->out : impl_->err;
    if (!d)
        return std::optional<std::size_t>(0);
    boost::system::error_code ec;
    // Without non-blocking mode the read would hold up the executor's thread until data came.
    d->non_blocking(true, ec);
    std::size_t n = d->read_some(asio::buffer(data, size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return std::optional<std::size_t> {};
    if (ec == asio::error::eof)
        return std::optional<std::size_t>(0);
    if (ec)
        return fail(io_error(ec.value()));
    return std::optional<std::size_t>(n);
}

void AsyncChild::close_stdin()
{
    close_descriptor(impl_->in);
}
void AsyncChild::close_stdout()
{
    close_descriptor(impl_->out);
}
void AsyncChild::close_stderr()
{
    close_descriptor(impl_->err);
}

awaitable<Result<ExitStatus>> AsyncChild::wait()
{
    for (;;) {
        // Tried before each wait, so a child that has already ended returns at once. Readiness of
        // the pidfd only says that it ended; the next turn of the loop reaps it.
        auto done = impl_->child.try_wait();
        if (!done)
            co_return fail(done.error());
        if (*done)
            co_return **done;
        if (impl_->exit) {
            auto [ec] = co_await impl_->exit->async_wait(stream_descriptor::wait_read, use_tuple);
            if (ec == asio::error::operation_aborted)
                co_return fail("stopped", "Stopped");
            if (ec)
                co_return fail(io_error(ec.value()));
        } else {
            // No descriptor to wait on: look again every 20 ms.
            if (!co_await sleep_for(std::chrono::milliseconds(20)))
                co_return fail("stopped", "Stopped");
        }
    }
}

awaitable<Result<std::optional<ExitStatus>>> AsyncChild::wait_for(std::chrono::milliseconds limit)
{
    // Two layers come back: an empty outer value means the limit passed, an inner failure is the
    // error of `wait` itself.
    auto r = co_await with_timeout(wait(), limit);
    if (!r)
        co_return std::optional<ExitStatus> {};
    if (!*r)
        co_return fail(r->error());
    co_return std::optional<ExitStatus>(**r);
}

void AsyncChild::signal_group(int sig)
{
    impl_->child.signal_group(sig);
}

awaitable<ExitStatus> AsyncChild::terminate(std::chrono::milliseconds grace)
{
    // Already reaped: the stored status is returned and nothing is signalled.
    if (auto st = impl_->child.status())
        co_return *st;
    signal_group(SIGTERM);
    // Both a child still running and a failed wait go on to SIGKILL.
    auto done = co_await wait_for(grace);
    if (done && *done)
        co_return **done;
    signal_group(SIGKILL);
    auto last = co_await wait_for(std::chrono::seconds(5));
    if (last && *last)
        co_return **last;
    // The status could not be had within 5 s of SIGKILL. It holds neither code nor signal, so
    // `success()` is false.
    co_return ExitStatus {};
}

// Writing and both reads run together: one after the other, a child blocked on a full output pipe
// would stop reading its input and both sides would wait forever.
awaitable<Result<ProcessOutput>> communicate(AsyncChild& child, std::string input)
{
    using namespace asio::experimental::awaitable_operators;
    // The lambdas capture nothing and take what they need as parameters, which the coroutine
    // keeps.
    auto writer = [](AsyncChild& c, std::string data) -> awaitable<Result<void>> {
        Result<void> r {};
        if (!data.empty() && c.has_stdin())
            r = co_await c.write_stdin(std::move(data));
        // Closed after a failed write too, or a child reading to the end of its input would never
        // finish.
        c.close_stdin();
        co_return r;
    };
    auto reader = [](AsyncChild& c, bool err) -> awaitable<Result<std::string>> {
        std::string all;
        char buf[16384];
        for (;;) {
            // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
            Result<std::size_t> n = std::size_t { 0 };
            if (err)
                n = co_await c.read_stderr(buf, sizeof buf);
            else
                n = co_await c.read_stdout(buf, sizeof buf);
            if (!n)
                co_return fail(n.error());
            if (*n == 0)
                break;
            all.append(buf, *n);
        }
        co_return all;
    };
    auto [wrote, out, err] = co_await (writer(child, std::move(input)) && reader(child, false) && reader(child, true));
    if (!out)
        co_return fail(out.error());
    if (!err)
        co_return fail(err.error());
    auto status = co_await child.wait();
    if (!status)
        co_return fail(status.error());
    // After a failed write the exit status decides. A child that exits with 1 before reading its
    // input still yields its output and that code; one that exits with 0 yields the write error.
    if (!wrote && !status->success())
        co_return ProcessOutput { *status, std::move(*out), std::move(*err) };
    if (!wrote)
        co_return fail(wrote.error());
    co_return ProcessOutput { *status, std::move(*out), std::move(*err) };
}

awaitable<Result<ProcessOutput>> run_process_async(ChildCommand command, std::string input, StopSignalPtr stop)
{
    if (!stop)
        stop = new_stop_signal();
    // Overrides the caller's choice, since `communicate` needs all three pipes.
    command.in = command.out = command.err = Stdio::Pipe;
    auto ex = co_await asio::this_coro::executor;
    auto started = AsyncChild::start(ex, command);
    if (!started)
        co_return fail(started.error());
    std::unique_ptr<AsyncChild> child = std::move(*started);
    // `communicate` refers to `*child`, so the child is released only after the race.
    auto raced = co_await race(communicate(*child, std::move(input)), wait_for_stop(stop));
    if (raced.index() == 1) {
        child.reset(); // kills the group
        co_return fail("stopped", "Stopped");
    }
    co_return std::move(std::get<0>(raced));
}

} // namespace vindo
