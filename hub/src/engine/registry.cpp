/*
 * Keeps the engine's shared state about chats: which have a run, which work, which are held or
 * interrupted, and what status a settling run told. The functions lock the state they touch and
 * hand back copies or shared pointers, so their callers hold no lock afterwards. ChatLock differs:
 * it keeps its chat locked for as long as the object lives. Changes of the held set also pass
 * through a second mutex that puts their stores in order, and store_held_chats can repeat a store
 * that was refused.
 */
#include "engine/registry.hpp"

#include "engine/outside_engines.hpp"
#include "engine/storage_retry.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"

namespace vindo {

awaitable<Result<TurnOutcome>> run_turn(
    std::shared_ptr<Engine> engine, std::string chat_id, RunStart start, StopSignalPtr stop);

std::shared_ptr<Engine> new_engine(std::weak_ptr<Hub> hub, std::set<std::string> held)
{
    auto engine = std::make_shared<Engine>();
    engine->hub = std::move(hub);
    engine->held = std::move(held);
    engine->turn = run_turn;
    return engine;
}

ChatLock::ChatLock(Engine& engine, std::string chat_id)
    : engine_(engine)
    , chat_id_(std::move(chat_id))
{
    {
        std::lock_guard lock(engine_.chat_locks_mutex);
        auto& slot = engine_.chat_locks[chat_id_];
        if (!slot)
            slot = std::make_shared<Engine::ChatLockEntry>();
        // Counting this user under the map's mutex, before waiting for the entry's own, keeps the
        // entry in the map while someone holds or waits for it.
        ++slot->users;
        entry_ = slot;
    }
    // A free lock is taken without a BlockingWait; the mark is for a lock that someone else holds.
    if (!entry_->mutex.try_lock()) {
        BlockingWait waiting;
        entry_->mutex.lock();
    }
}

ChatLock::~ChatLock()
{
    // Unlocked first, so that the map's mutex is not waited for with the chat still locked.
    entry_->mutex.unlock();
    std::lock_guard lock(engine_.chat_locks_mutex);
    // With one holder and one waiter, users goes from 2 to 1 and the entry stays; the last user
    // takes it to 0 and removes it.
    if (--entry_->users == 0)
        engine_.chat_locks.erase(chat_id_);
}

void attach_engine_runtime(Engine& engine, Executor executor)
{
    std::lock_guard lock(engine.executor_mutex);
    engine.executor = std::move(executor);
}

std::optional<Executor> engine_executor(Engine& engine)
{
    std::lock_guard lock(engine.executor_mutex);
    return engine.executor;
}

bool is_chat_registered(Engine& engine, const std::string& chat_id)
{
    std::lock_guard lock(engine.runs_mutex);
    return engine.runs.count(chat_id) > 0;
}

bool is_chat_running(Engine& engine, const std::string& chat_id)
{
    std::lock_guard lock(engine.working_mutex);
    return engine.working.count(chat_id) > 0;
}

void note_chat_working(Engine& engine, const std::string& chat_id, bool working, std::optional<std::string> told)
{
    std::lock_guard lock(engine.working_mutex);
    if (working)
        engine.working.insert(chat_id);
    else
        engine.working.erase(chat_id);
    // A call without a told status also clears the one an earlier settling run left.
    if (told)
        engine.told[chat_id] = std::move(*told);
    else
        engine.told.erase(chat_id);
}

std::optional<std::string> told_chat_status(Engine& engine, const std::string& chat_id)
{
    std::lock_guard lock(engine.working_mutex);
    auto it = engine.told.find(chat_id);
    if (it == engine.told.end())
        return std::nullopt;
    return it->second;
}

std::string shown_chat_status(Engine& engine, const std::string& chat_id, std::string stored)
{
    // Only the words of a working chat are stood in for: anything else was stored after the stop.
    if (stored != "running" && stored != "waiting" && stored != "compacting")
        return stored;
    // With "running" stored and "idle" told, this gives "idle"; with nothing told, the stored word
    // stands.
    return told_chat_status(engine, chat_id).value_or(std::move(stored));
}

bool has_running_chats(Engine& engine)
{
    {
        std::lock_guard lock(engine.runs_mutex);
        if (!engine.runs.empty())
            return true;
    }
    // A run can have left the map while its task is still finishing, so the task count is asked
    // too.
    return engine.live_runs.load() > 0;
}

std::shared_ptr<Notify> chat_waiter(Engine& engine, const std::string& chat_id)
{
    std::lock_guard lock(engine.waiters_mutex);
    // Whoever comes first, the one waiting or the one waking, creates the slot, and both then
    // share one Notify.
    auto& slot = engine.waiters[chat_id];
    if (!slot)
        slot = std::make_shared<Notify>();
    return slot;
}

void wake_chat_waiter(Engine& engine, const std::string& chat_id)
{
    chat_waiter(engine, chat_id)->notify_one();
}

bool is_chat_interrupted(Engine& engine, const std::string& chat_id)
{
    std::lock_guard lock(engine.interrupted_mutex);
    return engine.interrupted.count(chat_id) > 0;
}

bool interrupt_chat_run(Engine& engine, const std::string& chat_id, const std::string& by_path)
{
    std::lock_guard lock(engine.runs_mutex);
    auto it = engine.runs.find(chat_id);
    if (it == engine.runs.end())
        return false;
    {
        std::lock_guard ilock(engine.interrupted_mutex);
        // Recorded before the stop is raised, so a run that sees the stop can already find who
        // interrupted it.
        engine.interrupted[chat_id] = by_path;
    }
    raise_stop(*it->second);
    return true;
}

Result<void> set_chats_held(Engine& engine, const std::string& chat_id, bool held)
{
    const auto unchanged = [&] { return engine.held.count(chat_id) == (held ? 1u : 0u); };
    {
        std::lock_guard lock(engine.held_mutex);
        // Checked before held_store_mutex is taken, so a request that changes nothing does not
        // wait behind a store.
        if (unchanged())
            return {};
    }
    // Changes are stored one at a time, each with the set as the last one left it; the set itself
    // is not held meanwhile, so every run's end that asks about it goes on.
    std::lock_guard storing(engine.held_store_mutex);
    std::set<std::string> copy;
    {
        std::lock_guard lock(engine.held_mutex);
        // Another caller may have made the same change while this one waited for held_store_mutex.
        if (unchanged())
            return {};
        copy = engine.held;
    }
    auto hub = engine.hub.lock();
    if (!hub)
        return fail("internal", "The service is shutting down");
    if (held)
        copy.insert(chat_id);
    else
        copy.erase(chat_id);
    json ids = json::array();
    for (const auto& id : copy)
        ids.push_back(id);
    auto stored = put_setting(*hub, "engine.heldChats", ids);
    // Any other failure leaves the set in memory as it was.
    if (!stored && !engine::is_storage_failure(stored.error()))
        return stored;
    // A stop holds its chat at once, whether or not the disk takes the setting now.
    std::lock_guard lock(engine.held_mutex);
    engine.held = std::move(copy);
    // The whole set is stored each time, so one success also covers changes refused earlier.
    engine.held_unstored = !stored;
    return stored;
}

Result<void> store_held_chats(Engine& engine)
{
    {
        std::lock_guard lock(engine.held_mutex);
        if (!engine.held_unstored)
            return {};
    }
    std::lock_guard storing(engine.held_store_mutex);
    json ids = json::array();
    {
        std::lock_guard lock(engine.held_mutex);
        // A set_chats_held that stored the set while this call waited has already cleared the
        // flag.
        if (!engine.held_unstored)
            return {};
        for (const auto& id : engine.held)
            ids.push_back(id);
    }
    auto hub = engine.hub.lock();
    if (!hub)
        return fail("internal", "The service is shutting down");
    // A failure returns here with the flag still set, so a later call tries again. Holding
    // held_store_mutex keeps set_chats_held from changing the set between the copy above and the
    // clearing below.
    TRY(put_setting(*hub, "engine.heldChats", ids));
    std::lock_guard lock(engine.held_mutex);
    engine.held_unstored = false;
    return {};
}

bool is_chat_held(Engine& engine, const std::string& chat_id)
{
    std::lock_guard lock(engine.held_mutex);
    return engine.held.count(chat_id) > 0;
}

void stop_all_chats(Engine& engine)
{
    // Set before any stop is raised, so a run that wakes on its signal already sees it.
    engine.closing = true;
    if (auto hub = engine.hub.lock())
        for (const auto& driver : engine::outside_engines(engine))
            if (driver->close_waits)
                driver->close_waits(*hub);
    // Taken after the drivers' close_waits calls, which therefore run without this mutex.
    std::lock_guard lock(engine.runs_mutex);
    for (auto& [id, signal] : engine.runs)
        raise_stop(*signal);
}

std::optional<std::string> agent_env_home(Engine& engine)
{
    auto hub = engine.hub.lock();
    if (!hub)
        return std::nullopt;
    return env_value(hub->child_env, "HOME");
}

} // namespace vindo
