#include "run_coro.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace vindo::test {

namespace {

// Runtimes that have finished are kept until the program ends: a test's own thread may still hold
// a copy of one of their executors (a stop signal raised from a plain thread, say), and an
// executor must never outlive its context.
struct Graveyard {
    std::mutex mutex;
    std::vector<std::unique_ptr<Runtime>> runtimes;
};

Graveyard& graveyard()
{
    static Graveyard g;
    return g;
}

} // namespace

void retire_runtime(std::unique_ptr<Runtime> runtime)
{
    if (!runtime)
        return;
    runtime->stop();
    runtime->join();
    std::lock_guard lock(graveyard().mutex);
    graveyard().runtimes.push_back(std::move(runtime));
}

void run_coro_erased(awaitable<void> a)
{
    auto owned = std::make_unique<Runtime>(2, 2);
    Runtime& rt = *owned;
    rt.start();
    std::promise<std::exception_ptr> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(
        boost::asio::make_strand(rt.executor()), std::move(a), [&done](std::exception_ptr e) { done.set_value(e); });
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "run_coro: the coroutine did not finish within 60 seconds\n");
        std::abort();
    }
    retire_runtime(std::move(owned));
    if (auto e = fut.get())
        std::rethrow_exception(e);
}

} // namespace vindo::test
