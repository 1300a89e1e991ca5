#pragma once
// Runs one coroutine to completion on a fresh two-thread runtime and hands back its value. A
// coroutine that has not finished after 60 seconds aborts the test program rather than hanging it.

#include <memory>
#include <optional>
#include <utility>

#include "util/async.hpp"

namespace vindo::test {

void run_coro_erased(awaitable<void> a);

// Stops and joins a test's runtime and keeps it until the program ends. Use it where a fixture is
// done with its runtime while objects that outlive the runtime in that fixture (a hub whose engine
// holds the executor, a notify with a waiter left in it) or another thread may still post to it:
// an executor must never outlive its context.
void retire_runtime(std::unique_ptr<Runtime> runtime);

template <class T> T run_coro(awaitable<T> a)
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
