/*
 * Keeps the outside agents' drivers in a mutex-guarded list on the Engine and passes a chat's
 * calls to the driver whose prefix begins its engine word. Lookups return shared pointers and
 * release the lock before a hook runs, so a hook may look up drivers itself, and a driver replaced
 * meanwhile lives until the call ends. A missing driver or hook is an error for creation and image
 * probing, but null for waiting.
 */
#include "engine/outside_engines.hpp"

#include <mutex>

#include "store/hub.hpp"
#include "util/unavailable.hpp"

namespace vindo::engine {

void add_outside_engine(Engine& engine, OutsideEngine driver)
{
    auto shared = std::make_shared<const OutsideEngine>(std::move(driver));
    std::lock_guard lock(engine.outside_engines_mutex);
    // A replacement takes the old driver's place in the list, which keeps the lookup order.
    for (auto& existing : engine.outside_engines)
        if (existing->prefix == shared->prefix) {
            existing = std::move(shared);
            return;
        }
    engine.outside_engines.push_back(std::move(shared));
}

std::shared_ptr<const OutsideEngine> outside_engine_for(Engine& engine, std::string_view engine_word)
{
    std::lock_guard lock(engine.outside_engines_mutex);
    // The first match wins: with "acp:" registered before "acp:x", the word "acp:x1" goes to
    // "acp:". An empty prefix would match every word, so it is skipped.
    for (const auto& driver : engine.outside_engines)
        if (!driver->prefix.empty() && engine_word.starts_with(driver->prefix))
            return driver;
    return nullptr;
}

std::vector<std::shared_ptr<const OutsideEngine>> outside_engines(Engine& engine)
{
    std::lock_guard lock(engine.outside_engines_mutex);
    return engine.outside_engines;
}

ApiError outside_engine_unavailable()
{
    return feature_unavailable("The ACP client");
}

Result<void> check_new_chat_engine(Hub& hub, const std::string& engine_word)
{
    if (engine_word == "vindo")
        return {};
    auto driver = hub.engine ? outside_engine_for(*hub.engine, engine_word) : nullptr;
    if (!driver || !driver->check_new_chat)
        return fail(outside_engine_unavailable());
    return driver->check_new_chat(hub, engine_word);
}

json chat_waiting(Hub& hub, const Chat& chat)
{
    auto driver = hub.engine ? outside_engine_for(*hub.engine, chat.engine) : nullptr;
    if (!driver || !driver->waiting)
        return nullptr;
    return driver->waiting(hub, chat.id);
}

awaitable<Result<void>> probe_chat_images(std::shared_ptr<Hub> hub, std::string chat_id)
{
    std::shared_ptr<const OutsideEngine> driver;
    if (hub->engine) {
        auto chat = get_chat(*hub, chat_id);
        if (!chat)
            co_return fail(chat.error());
        if (chat->engine == "vindo")
            co_return Result<void> {};
        driver = outside_engine_for(*hub->engine, chat->engine);
    }
    // Without an engine the chat is never read, so even a "vindo" chat ends here.
    if (!driver || !driver->probe_images)
        co_return fail(outside_engine_unavailable());
    // The local `driver` keeps the hook's function object alive while the probe is suspended.
    auto probing = driver->probe_images(hub, std::move(chat_id));
    co_return co_await std::move(probing);
}

void forget_outside_chat(Hub& hub, const std::string& chat_id)
{
    if (!hub.engine)
        return;
    // Walks a copy of the list, so no lock is held while the hooks run.
    for (const auto& driver : outside_engines(*hub.engine))
        if (driver->forget_chat)
            driver->forget_chat(hub, chat_id);
}

} // namespace vindo::engine
