#include "support/run_coro.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace vindo::test {

void run_coro_erased(awaitable<void> a)
{
    Runtime rt(2, 2);
    rt.start();
    std::promise<std::exception_ptr> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(a),
        [&done](std::exception_ptr e) { done.set_value(e); });
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "run_coro: the coroutine did not finish within 60 seconds\n");
        std::abort();
    }
    rt.stop();
    rt.join();
    if (auto e = fut.get())
        std::rethrow_exception(e);
}

} // namespace vindo::test
