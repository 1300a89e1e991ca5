#pragma once
// Runs blocking work (SQLite reads, file access) for a request on the blocking pool and hands back
// its value, or nothing when the work ended without one.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "util/async.hpp"

namespace vindo::server {

namespace detail {

// The work travels as a shared pointer: g++ 12 mishandles closures with non-trivial captures that
// are passed by value through nested coroutines.
template <class R>
boost::asio::awaitable<std::optional<R>> run_blocking_shared(std::shared_ptr<std::function<R()>> work)
{
    auto out = std::make_shared<std::optional<R>>();
    // Named, not a temporary of the co_await expression, for the same reason.
    std::function<void()> job = [work, out] { out->emplace((*work)()); };
    auto running = vindo::detail::run_blocking_erased(std::move(job));
    bool ok = co_await std::move(running);
    if (!ok || !*out)
        co_return std::nullopt;
    co_return std::move(*out);
}

} // namespace detail

template <class F> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_result(F fn)
{
    using R = std::invoke_result_t<F&>;
    return detail::run_blocking_shared<R>(std::make_shared<std::function<R()>>(std::move(fn)));
}

} // namespace vindo::server
