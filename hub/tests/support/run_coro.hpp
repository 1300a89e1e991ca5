#pragma once
// Runs one coroutine to completion on a fresh two-thread runtime and hands back its value. A
// coroutine that has not finished after 60 seconds aborts the test program rather than hanging it.

#include <optional>
#include <utility>

#include "async.hpp"

namespace vindo::test {

void run_coro_erased(awaitable<void> a);

template <class T>
T run_coro(awaitable<T> a)
{
    if constexpr (std::is_void_v<T>) {
        run_coro_erased(std::move(a));
    } else {
        std::optional<T> out;
        run_coro_erased(detail::run_into<T>(std::move(a), &out));
        return std::move(*out);
    }
}

} // namespace vindo::test
