#include "engine/storage_retry.hpp"

#include <algorithm>
#include <chrono>

#include "engine/registry.hpp"
#include "util/log.hpp"

namespace vindo::engine {

bool is_storage_failure(const ApiError& error)
{
    return error.code == "internal" && error.message.starts_with("Storage failed");
}

namespace {

constexpr std::chrono::milliseconds kLongestStorageWait { 1000 };

} // namespace

awaitable<Result<void>> write_until_stored(
    Engine& engine, std::string what, std::function<Result<void>()> write, std::function<void()> refused)
{
    std::chrono::milliseconds wait { 100 };
    for (unsigned refusals = 1;; ++refusals) {
        auto written = co_await run_blocking([&] { return write(); });
        if (!written)
            co_return fail(written.error());
        if (*written || !is_storage_failure(written->error()))
            co_return std::move(*written);
        if (engine.closing.load()) {
            log_line("engine", what + " was not stored: " + written->error().message);
            co_return std::move(*written);
        }
        if (refused)
            refused();
        // Tried every second once the wait has grown, so that what it stores is stored about a
        // second after the storage takes writes again, as the streaming saves are; logged while
        // the wait grows, then about once a minute.
        if (refusals <= 5 || refusals % 60 == 0)
            log_line("engine",
                what + " could not be stored (" + written->error().message + "); trying again in "
                    + std::to_string(wait.count()) + " ms");
        co_await sleep_for(wait);
        wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestStorageWait);
    }
}

} // namespace vindo::engine
