#include "engine/run.hpp"

#include <boost/asio/defer.hpp>

#include "engine/chat_events.hpp"
#include "engine/live_rows.hpp"
#include "engine/mailbox.hpp"
#include "engine/run_hooks.hpp"
#include "engine/run_mail.hpp"
#include "engine/storage_retry.hpp"
#include "store/chat_status.hpp"
#include "store/chats.hpp"
#include "store/context_cache.hpp"
#include "store/hub.hpp"
#include "util/heap_trim.hpp"
#include "util/log.hpp"

namespace vindo {

bool spawn_chat_run(const std::shared_ptr<Engine>& engine, const std::string& chat_id, RunStart start)
{
    if (engine->runs.count(chat_id))
        return false;
    std::optional<Executor> ex;
    {
        std::lock_guard lock(engine->executor_mutex);
        ex = engine->executor;
    }
    if (!ex) {
        log_line("engine", "no runtime to start the run of " + chat_id);
        return false;
    }
    auto stop = new_stop_signal();
    engine->runs.emplace(chat_id, stop);
    note_chat_working(*engine, chat_id, true);
    engine->live_runs.fetch_add(1);
    // A run is mostly store work between its waits: it runs on the blocking pool, where that work
    // needs no hop to another thread and back. Never on a connection's lane: a lane serves many
    // connections, and a write there that waits for the writer (held by an import, the curator,
    // another process) would hold up every request of every one of them. Deferred, never started
    // inline: the caller holds the chat's lock and the registry lock, which the run's end takes. A caller on the pool
    // (a message's commit, the end of another run) is about to return, and its thread then starts
    // the run rather than waking another.
    const Executor home = blocking_executor(*ex);
    boost::asio::defer(home, [home, engine, chat_id, start = std::move(start), stop]() mutable {
        spawn(home, run_chat(engine, chat_id, std::move(start), stop), "chat run " + chat_id);
    });
    return true;
}

bool start_chat_run(const std::shared_ptr<Engine>& engine, const std::string& chat_id)
{
    ChatLock chat_lock(*engine, chat_id);
    std::lock_guard lock(engine->runs_mutex);
    return spawn_chat_run(engine, chat_id, RunStart { RunStartKind::Wake, {} });
}

void wake_chat_if_pending(const std::shared_ptr<Engine>& engine, const std::string& chat_id)
{
    ChatLock chat_lock(*engine, chat_id);
    if (is_chat_registered(*engine, chat_id))
        return;
    if (!engine::has_wake_mail(*engine, chat_id))
        return;
    auto hub = engine->hub.lock();
    if (!hub)
        return;
    auto chat = get_chat(*hub, chat_id);
    if (!chat || chat->status == "error" || chat->status == "paused")
        return;
    std::lock_guard lock(engine->runs_mutex);
    spawn_chat_run(engine, chat_id, RunStart { RunStartKind::Wake, {} });
}

Result<void> wake_pending_chats(const std::shared_ptr<Engine>& engine)
{
    auto hub = engine->hub.lock();
    if (!hub)
        return fail("internal", "The service is shutting down");
    TRY_ASSIGN(std::vector<std::string> recipients, run_mail::list_mail_recipients(*hub));
    hub.reset();
    for (const auto& id : recipients)
        if (engine::has_wake_mail(*engine, id))
            wake_chat_if_pending(engine, id);
    return {};
}

namespace engine {

void set_run_hooks(Engine& engine, RunHooks hooks)
{
    auto shared = std::make_shared<const RunHooks>(std::move(hooks));
    std::lock_guard lock(engine.run_hooks_mutex);
    engine.run_hooks = std::move(shared);
}

std::shared_ptr<const RunHooks> run_hooks(Engine& engine)
{
    {
        std::lock_guard lock(engine.run_hooks_mutex);
        if (engine.run_hooks)
            return engine.run_hooks;
    }
    static const auto none = std::make_shared<const RunHooks>();
    return none;
}

} // namespace engine

namespace {

// The report word of a run's end and its text, for the parent of a sub-agent.
std::pair<std::string, std::optional<std::string>> run_report(const Result<TurnOutcome>& outcome)
{
    if (!outcome) {
        if (outcome.error().code == "stopped")
            return { "stopped", std::nullopt };
        return { "failed", outcome.error().message };
    }
    auto text = [&]() { return outcome->text.empty() ? std::nullopt : std::optional<std::string>(outcome->text); };
    switch (outcome->kind) {
    case TurnOutcome::Kind::Limit:
        return { "limit", std::nullopt };
    case TurnOutcome::Kind::Guarded:
        return { "stopped", text() };
    case TurnOutcome::Kind::Stopped:
        return { "stopped", text() };
    case TurnOutcome::Kind::Failed:
        return { "failed", text() };
    default:
        return { "completed", std::nullopt };
    }
}

// Maps a turn's outcome to the chat's notice and final status (everything but CompactOnly), both
// stored in one transaction. Fails only when the storage refused them; a chat that is gone has
// nothing left to store. The chat as stored is told only once the run is released (release_run):
// told earlier, a client would see the chat's end while its run still takes messages as queued
// input.
Result<std::optional<Chat>> finish_run(
    Hub& hub, Engine& engine, const std::string& chat_id, const Result<TurnOutcome>& outcome)
{
    // A completed turn stored and told its "idle" with its last reply; it leaves no notice.
    if (outcome && outcome->status_stored)
        return std::nullopt;
    std::optional<json> notice;
    std::string status;
    // A run whose end the storage refused after a stop was told as stopped: it ends as it was told,
    // whatever came to pass meanwhile, so that what a client reads agrees with what it was shown.
    const bool told_stopped = told_chat_status(engine, chat_id).has_value();
    if (outcome && outcome->kind == TurnOutcome::Kind::CompactOnly)
        return std::nullopt;
    if (told_stopped) {
        // Handled as a stop below.
    } else if (outcome) {
        switch (outcome->kind) {
        case TurnOutcome::Kind::Completed:
        case TurnOutcome::Kind::Guarded:
            status = "idle";
            break;
        case TurnOutcome::Kind::Limit:
            status = "paused";
            break;
        case TurnOutcome::Kind::Failed:
            status = "error";
            break;
        case TurnOutcome::Kind::Stopped:
            break;
        case TurnOutcome::Kind::CompactOnly:
            return std::nullopt;
        }
    } else if (outcome.error().code != "stopped") {
        notice = json { { "level", "error" }, { "code", outcome.error().code }, { "text", outcome.error().message },
            { "continuable", true } };
        status = "error";
    }
    if (status.empty()) {
        // A stop: an agent's interruption ends quietly, the owner's stop pauses.
        if (is_chat_interrupted(engine, chat_id)) {
            status = "idle";
        } else {
            notice = paused_notice("Stopped before it finished.");
            status = "paused";
        }
    }
    if (notice) {
        auto stored = append_row_set_status(hub, chat_id, "notice", "done", *notice, status);
        if (!stored) {
            if (engine::is_storage_failure(stored.error()))
                return fail(stored.error());
            return std::nullopt;
        }
        publish_row_event(hub, "row.added", stored->row);
        return std::optional<Chat>(std::move(stored->chat));
    }
    auto chat = update_chat_status_read(hub, chat_id, status);
    if (!chat) {
        if (engine::is_storage_failure(chat.error()))
            return fail(chat.error());
        return std::nullopt;
    }
    return std::optional<Chat>(std::move(*chat));
}

} // namespace

namespace {

// Ends the run's registration; a manual compaction first gives back the status it found. `ended`
// is the chat as the run's end stored it, told here once the chat no longer counts as working, and
// before a run that a message starts from here on can tell its "running". Owner input queued after
// the run's end was decided starts its run here: mail alone would not wake a chat that ended
// "paused" or "error", and the owner sent it after being shown that status.
void release_run(const std::shared_ptr<Engine>& engine, const std::string& chat_id, const RunStart& start,
    const StopSignal& stop, bool compact_only, const std::optional<Chat>& ended = std::nullopt)
{
    ChatLock chat_lock(*engine, chat_id);
    if (compact_only) {
        if (auto hub = engine->hub.lock()) {
            std::string status = start.status_before;
            if (stop.input_queued.load() || start.kind != RunStartKind::Compact || status.empty())
                status = "idle";
            set_chat_status(*hub, chat_id, status);
        }
    }
    {
        std::lock_guard lock(engine->runs_mutex);
        {
            std::lock_guard ilock(engine->interrupted_mutex);
            engine->interrupted.erase(chat_id);
        }
        engine->settling.erase(chat_id);
        engine->runs.erase(chat_id);
        note_chat_working(*engine, chat_id, false);
    }
    if (ended)
        if (auto hub = engine->hub.lock())
            publish_chat_updated(*hub, *ended);
    // A stop that came after the message holds the chat again, and has_wake_mail then says no.
    if (stop.input_after_end.load() && engine::has_wake_mail(*engine, chat_id)) {
        std::lock_guard lock(engine->runs_mutex);
        spawn_chat_run(engine, chat_id, RunStart { RunStartKind::Wake, {} });
    }
}

// The end of a run once its outcome is known: the chat's final status, the parent's report, the
// release and the wake check. Blocking. `sub_agent` is empty when the run never learnt whether
// the chat has a parent; a root chat has no one to report to. When the storage refuses the final
// status nothing else is done: the run stays registered, so the caller can try again.
Result<void> end_run(const std::shared_ptr<Engine>& engine, const std::string& chat_id, const RunStart& start,
    StopSignal& stop, const Result<TurnOutcome>& outcome, const engine::RunHooks& hooks, std::optional<bool> sub_agent,
    bool& released, const std::optional<KnownMail>& mail = std::nullopt)
{
    const bool compact_only = outcome && outcome->kind == TurnOutcome::Kind::CompactOnly;
    std::optional<Chat> ended;
    if (auto hub = engine->hub.lock()) {
        if (!compact_only)
            stop.ending.store(true);
        // A stop's hold that the disk refused when it came.
        TRY(store_held_chats(*engine));
        TRY_ASSIGN(ended, finish_run(*hub, *engine, chat_id, outcome));
        // A chat no run works on holds its kept context only while the others leave room.
        if (hub->db)
            release_context(*hub->db, chat_id);
        // What the run freed (a long reply's documents, a flood of mail) goes back to the system.
        if (auto ex = engine_executor(*engine))
            trim_free_heap_soon(blocking_executor(*ex));
        else
            trim_free_heap();
        // Reported while the run is still registered, so the report still finds who interrupted
        // it.
        if (!compact_only && hooks.run_finished && sub_agent != false) {
            auto [word, text] = run_report(outcome);
            auto reported = hooks.run_finished(engine, chat_id, word, text);
            if (!reported)
                log_line(
                    "engine", "could not deliver the final answer of " + chat_id + ": " + reported.error().message);
        }
    }
    release_run(engine, chat_id, start, stop, compact_only, ended);
    released = true;
    // After the release: mail that comes later finds no run and wakes the chat itself.
    if (engine::has_wake_mail(*engine, chat_id, mail))
        wake_chat_if_pending(engine, chat_id);
    return {};
}

} // namespace

namespace engine {

void settle_stopped_run(const std::shared_ptr<Engine>& engine, const std::string& chat_id, StopSignal& stop)
{
    if (!stop.is_stopped())
        return;
    // As finish_run will store it: an agent's interruption ends quietly, the owner's stop pauses.
    // Readers of the chat are shown it too until the storage takes it.
    const std::string status = is_chat_interrupted(*engine, chat_id) ? "idle" : "paused";
    stop.ending.store(true);
    {
        std::lock_guard lock(engine->runs_mutex);
        if (!engine->runs.count(chat_id) || !engine->settling.insert(chat_id).second)
            return;
        note_chat_working(*engine, chat_id, false, status);
    }
    auto hub = engine->hub.lock();
    if (!hub)
        return;
    auto chat = get_chat(*hub, chat_id);
    if (!chat)
        return;
    chat->status = status;
    publish_chat_updated(*hub, *chat);
}

void end_run_with_reply(const std::shared_ptr<Engine>& engine, const std::string& chat_id, const RunStart& start,
    StopSignal& stop, bool sub_agent, const std::optional<KnownMail>& mail)
{
    TurnOutcome completed;
    completed.status_stored = true;
    bool released = false;
    (void)end_run(
        engine, chat_id, start, stop, Result<TurnOutcome>(completed), *run_hooks(*engine), sub_agent, released, mail);
}

} // namespace engine

awaitable<void> run_chat(std::shared_ptr<Engine> engine, std::string chat_id, RunStart start, StopSignalPtr stop)
{
    struct LiveGuard {
        Engine* e;
        ~LiveGuard() { e->live_runs.fetch_sub(1); }
    } live { engine.get() };

    bool compact_only = false;
    auto hooks = engine::run_hooks(*engine);
    std::optional<Result<TurnOutcome>> outcome;
    // A message's run starts only for a root chat when its "running" was already told.
    std::optional<bool> sub_agent;
    if (start.running_told)
        sub_agent = false;
    if (auto hub = engine->hub.lock()) {
        // The start and the end of the run read and write the database: off the io threads.
        auto begin = [&] {
            auto chat = set_chat_status(*hub, chat_id, "running");
            if (chat)
                sub_agent = chat->parent_id.has_value();
            if (start.kind != RunStartKind::Compact && hooks->run_started && chat && chat->parent_id)
                hooks->run_started(*hub, chat_id);
        };
        if (!start.running_told)
            (void)co_await run_blocking(std::move(begin));
        hub.reset();
        outcome = fail("internal", "The turn did not run");
        try {
            *outcome = co_await engine->turn(engine, chat_id, start, stop);
        } catch (const std::exception& e) {
            log_line("engine", "turn of " + chat_id + " failed: " + e.what());
            *outcome = fail("internal", std::string("The turn failed: ") + e.what());
        }
        compact_only = *outcome && (*outcome)->kind == TurnOutcome::Kind::CompactOnly;
        // The turn's last trip already ended the run.
        if (*outcome && (*outcome)->status_stored)
            co_return;
    }

    bool released = false;
    auto end = [&]() -> Result<void> {
        if (outcome)
            return end_run(engine, chat_id, start, *stop, *outcome, *hooks, sub_agent, released);
        release_run(engine, chat_id, start, *stop, compact_only);
        released = true;
        if (engine::has_wake_mail(*engine, chat_id))
            wake_chat_if_pending(engine, chat_id);
        return {};
    };
    // A chat whose final status the storage refuses (a full disk) keeps its run until the status
    // is stored: released, it would show "running" with nothing running.
    (void)co_await engine::write_until_stored(*engine, "the end of the run of " + chat_id, std::move(end),
        [&] { engine::settle_stopped_run(engine, chat_id, *stop); });
    // The blocking pool refused the work (the runtime is stopping) or it failed half way: the run
    // still ends.
    if (!released)
        release_run(engine, chat_id, start, *stop, compact_only);
}

} // namespace vindo
