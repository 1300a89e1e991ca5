#include "engine/storage_retry.hpp"

#include <algorithm>
#include <chrono>

#include "engine/registry.hpp"
#include "util/log.hpp"

namespace vindo::engine {

namespace {

constexpr std::chrono::milliseconds kMaxWait { 1000 };

} // namespace

bool is_storage_failure(const ApiError& error)
{
    return error.code == "internal" && error.message.starts_with("Storage failed");
}

awaitable<Result<void>> write_until_stored(
    Engine& engine, std::string what, std::function<Result<void>()> write, std::function<void()> refused)
{
    std::chrono::milliseconds wait { 100 };
    int tries = 0;
    std::string last_failure;
    for (;;) {
        auto written = co_await run_blocking([&] { return write(); });
        if (!written)
            co_return fail(written.error());
        if (*written || !is_storage_failure(written->error())) {
            if (*written && tries > 0)
                log_line("engine", what + " was stored after " + std::to_string(tries + 1) + " tries");
            co_return std::move(*written);
        }
        if (engine.closing.load()) {
            log_line("engine", what + " was not stored: " + written->error().message);
            co_return std::move(*written);
        }
        if (refused)
            refused();
        ++tries;
        // Tried about once a second while the storage refuses it, so that it is stored soon after
        // room comes back; told the first time and when the failure changes, not at every try.
        if (written->error().message != last_failure) {
            last_failure = written->error().message;
            log_line("engine",
                what + " could not be stored (" + last_failure + "); trying again every "
                    + std::to_string(kMaxWait.count()) + " ms at most");
        }
        co_await sleep_for(wait);
        wait = std::min<std::chrono::milliseconds>(wait * 2, kMaxWait);
    }
}

} // namespace vindo::engine
