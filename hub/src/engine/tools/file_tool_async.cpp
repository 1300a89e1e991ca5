/*
 * Runs one file tool call in a child process and races the exchange against the chat's stop and a
 * deadline; the first to finish decides the result.
 */
#include "engine/tools/file_tool_async.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/tools/file_tool_runner.hpp"
#include "process/process_async.hpp"

namespace vindo::engine {

namespace {

// Takes the request by value so the text lives in this coroutine's frame; the child is only
// borrowed and must outlive the exchange.
awaitable<Result<ProcessOutput>> exchange(AsyncChild* child, std::string request)
{
    co_return co_await communicate(*child, std::move(request));
}

} // namespace

awaitable<Result<Outcome>> run_sandboxed_file_tool(Workspace workspace, std::string name, json args, StopSignalPtr stop)
{
    // Without a caller's signal a fresh one stands in, so the race below needs no null case.
    if (!stop)
        stop = new_stop_signal();
    CO_TRY_ASSIGN(ChildCommand command, file_tool_command(workspace));
    command.in = command.out = command.err = Stdio::Pipe;
    auto ex = co_await boost::asio::this_coro::executor;
    auto started = AsyncChild::start(ex, command);
    if (!started)
        co_return fail("sandbox_unavailable", "Could not start sandboxed filesystem tool: " + started.error().message);
    // Owned from here on, so an early return, such as a failed request build, also destroys the
    // child.
    std::unique_ptr<AsyncChild> child = std::move(*started);
    CO_TRY_ASSIGN(std::string request, file_tool_request(workspace, name, args));

    // The argument order fixes the indexes tested below: 0 exchange, 1 stop, 2 deadline.
    auto raced
        = co_await race(exchange(child.get(), std::move(request)), wait_for_stop(stop), sleep_for(kFileToolDeadline));
    if (raced.index() == 1) {
        child.reset(); // kills the group
        co_return fail("stopped", "Filesystem tool stopped");
    }
    if (raced.index() == 2) {
        child.reset();
        co_return fail("sandbox_execution",
            "Sandboxed filesystem tool could not run: it did not finish within "
                + std::to_string(kFileToolDeadline.count() / 1000) + " s");
    }
    auto& output = std::get<0>(raced);
    if (!output)
        co_return fail(output.error());
    co_return file_tool_reply(output->status, output->out, output->err);
}

} // namespace vindo::engine
