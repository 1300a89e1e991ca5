#pragma once
// Writes that end a piece of work and must not be lost to a storage that refuses them for a while
// (a full disk): a reply row left "streaming" or a chat left "running" would look alive for good.

#include <functional>
#include <string>

#include "util/async.hpp"
#include "util/error.hpp"

namespace vindo {

struct Engine;

namespace engine {

// Whether the failure is the storage's own (the disk, the database file), which may pass.
bool is_storage_failure(const ApiError& error);

// Runs `write` on the blocking pool until it is stored: after a storage failure it is tried again,
// after a wait that doubles from 100 ms to 1 s, failures logged under `what`. Gives up when the
// engine closes, with the last failure. Any other failure is returned at once. `refused`, when
// given, is called after each storage failure, before the wait.
awaitable<Result<void>> write_until_stored(
    Engine& engine, std::string what, std::function<Result<void>()> write, std::function<void()> refused = {});

} // namespace engine
} // namespace vindo
