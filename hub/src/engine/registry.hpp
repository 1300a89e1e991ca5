#pragma once
// The engine's registry of working chats: one run per working chat, each with its StopSignal; the
// held chats that mail must not wake; the chats whose run another agent cut short; and the
// per-chat waiters of the turns that wait for their agents. Starting a run and the run itself live
// in engine/run.hpp.
//
// Lock order: a chat's own lock (ChatLock) first, then `runs_mutex` or `held_store_mutex`, then
// `interrupted_mutex`, `held_mutex`, `waiters_mutex` or `working_mutex`, then storage connections.
// No engine mutex is ever held across an asynchronous wait, and none that other chats' requests
// and runs take is held across store work: only one chat's own lock is (and the lock that orders
// the stores of the held set), so one chat's write that waits (for the writer, for another
// process's lock) holds up that chat alone, never another chat's message, run end or tool call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {

struct Hub;
struct Engine;
struct Chat;

namespace engine {
class ProviderClient;
struct ExchangeTiming;
struct ToolOwner;
struct KeptToolDefinitions;
struct RunHooks;
struct OutsideEngine;
}

// Why a run was started.
enum class RunStartKind {
    Wake, // mail that gives the chat a turn is waiting
    Message, // the owner's user row was just appended
    Continue, // the conversation did not end with a finished reply
    Compact, // a manual compaction only
};

// An answer about a chat's mail found inside a commit, with the hub's `mail_epoch` taken just
// before that commit: "none" holds while the epoch has not moved.
struct KnownMail {
    bool any = true;
    std::uint64_t epoch = 0;
};

struct RunStart {
    RunStartKind kind = RunStartKind::Wake;
    std::string status_before; // Compact: the chat's status word before the run
    // Message: "running" was stored and told with the message's row, so the run's start skips it.
    bool running_told = false;
    // With `running_told`: the chat as that commit left it; the first step starts from it instead
    // of reading it again.
    std::shared_ptr<const Chat> chat {};
    // Message: whether mail waited for the chat when the message was stored (of any type,
    // undelivered), so that the first safe point need not ask again.
    std::optional<KnownMail> mail {};
};

// How one turn ended when it did not fail.
struct TurnOutcome {
    enum class Kind { Completed, Limit, Guarded, CompactOnly, Stopped, Failed };
    Kind kind = Kind::Completed;
    std::string text; // Guarded: the guard text; Failed: the provider error's message
    // Completed: the chat's final "idle" was stored and told with the last reply, and the run
    // ended in that same trip (engine::end_run_with_reply): it has nothing left to do.
    bool status_stored = false;
};

using TurnFunction = std::function<awaitable<Result<TurnOutcome>>(
    std::shared_ptr<Engine> engine, std::string chat_id, RunStart start, StopSignalPtr stop)>;

struct Engine {
    std::weak_ptr<Hub> hub; // never a strong reference back to the Hub that holds the engine

    // The chats' own locks (ChatLock), each present while someone holds or waits for it.
    struct ChatLockEntry {
        std::mutex mutex;
        std::size_t users = 0; // guarded by chat_locks_mutex
    };
    std::mutex chat_locks_mutex;
    std::map<std::string, std::shared_ptr<ChatLockEntry>> chat_locks;

    // Held only around the map and the set below, never across store work.
    std::mutex runs_mutex;
    std::map<std::string, StopSignalPtr> runs; // a chat works exactly while it has an entry...
    // ...and is not here: stopped runs whose end waits only for the storage to take it (a full
    // disk). They stay registered, so that nothing else starts on the chat meanwhile.
    std::set<std::string> settling;
    // The chats that work (in `runs` and not `settling`), changed with them but behind a lock of
    // its own that nothing holds while it waits: the requests of every client ask whether a chat
    // works.
    std::mutex working_mutex;
    std::set<std::string> working;
    // The status each settling chat was told its run ended with, guarded by working_mutex: until the
    // storage takes the run's end, the stored status still says the chat works.
    std::map<std::string, std::string> told;

    std::mutex held_mutex; // never held across store work: every run's end asks about `held`
    std::set<std::string> held; // root chats the owner stopped; mail does not wake them
    bool held_unstored = false; // the storage refused the last change of `held`
    // Held across the storing of `held`'s changes, one at a time (each waits for the writer, so a
    // stop waiting for it is a marked wait); taken before held_mutex.
    WaitMutex held_store_mutex;

    std::mutex interrupted_mutex;
    std::map<std::string, std::string> interrupted; // chat id -> path of the interrupting agent

    std::mutex waiters_mutex;
    std::map<std::string, std::shared_ptr<Notify>> waiters; // created on demand, never removed

    // Where run tasks are spawned; set once the runtime exists (attach_engine_runtime).
    std::mutex executor_mutex;
    std::optional<Executor> executor;

    // Performs one turn of a run: run_turn, unless a test installs a scripted turn.
    TurnFunction turn;

    // The provider HTTP client every turn of this engine uses (set at start with the runtime).
    std::shared_ptr<engine::ProviderClient> client;
    // Exchange timings of the turns; null means the standard ones (tests shorten them).
    std::shared_ptr<engine::ExchangeTiming> timing;
    // The families of tools a turn may offer, by ascending order (engine::add_tool_owner).
    std::mutex tool_owners_mutex;
    std::vector<std::shared_ptr<const engine::ToolOwner>> tool_owners;
    // The offered lists built for the owners above under their keys (engine::offered_tools), newest
    // last; guarded by tool_owners_mutex.
    std::vector<std::shared_ptr<const engine::KeptToolDefinitions>> kept_definitions;
    // Steps one turn may take; the step that reaches it has its calls refused. Tests lower it.
    std::uint32_t step_limit = 400;
    // Where the turn's clocks come from (the throttles of live rows); null means the real one.
    std::shared_ptr<Clock> clock;
    // What the agent team adds to a run's start and end and to its steps (engine::set_run_hooks).
    std::mutex run_hooks_mutex;
    std::shared_ptr<const engine::RunHooks> run_hooks;

    // Drivers of chats whose engine word names an outside agent (engine::add_outside_engine).
    std::mutex outside_engines_mutex;
    std::vector<std::shared_ptr<const engine::OutsideEngine>> outside_engines;

    // Number of run tasks that have not yet finished; shutdown waits on has_running_chats.
    std::atomic<int> live_runs { 0 };
    // Set when every chat is stopped for good (the hub closes): runs no longer wait for storage
    // to take their last writes.
    std::atomic<bool> closing { false };
};

std::shared_ptr<Engine> new_engine(std::weak_ptr<Hub> hub, std::set<std::string> held);

// One chat's own lock, held while that chat's registration is decided and stored together: a
// message (queued as mail to its run, or stored with the start of one), a continue, a wake, a
// compaction, the release of its run. Store work happens under it; `runs_mutex` is taken inside
// it only around the map. A wait for it is marked as a BlockingWait: it may last as long as the
// holder's write waits.
class ChatLock {
public:
    ChatLock(Engine& engine, std::string chat_id);
    ~ChatLock();
    ChatLock(const ChatLock&) = delete;
    ChatLock& operator=(const ChatLock&) = delete;

private:
    Engine& engine_;
    std::string chat_id_;
    std::shared_ptr<Engine::ChatLockEntry> entry_;
};

// Gives the engine the runtime its run tasks are spawned on. Must be called once the runtime exists
// and before the first run can start; the provider client (`client`) is set beside it.
void attach_engine_runtime(Engine& engine, Executor executor);
// The executor run tasks and their helpers are spawned on, when attached.
std::optional<Executor> engine_executor(Engine& engine);

// Whether a run of the chat is registered (a settling one included).
bool is_chat_registered(Engine& engine, const std::string& chat_id);
// Whether a chat works; never waits for runs_mutex.
bool is_chat_running(Engine& engine, const std::string& chat_id);
// Tells is_chat_running a change of `runs` or `settling`; the caller holds runs_mutex. A chat that
// stops working here (a settling run) may be given the status it was told.
void note_chat_working(
    Engine& engine, const std::string& chat_id, bool working, std::optional<std::string> told = std::nullopt);
// The status a client is shown for a chat whose stored status is `stored`: the one a settling run
// told in place of a stored status that says the chat still works.
std::string shown_chat_status(Engine& engine, const std::string& chat_id, std::string stored);
// The status a settling run told, if the run of the chat is settling.
std::optional<std::string> told_chat_status(Engine& engine, const std::string& chat_id);
bool has_running_chats(Engine& engine);

std::shared_ptr<Notify> chat_waiter(Engine& engine, const std::string& chat_id);
void wake_chat_waiter(Engine& engine, const std::string& chat_id);

bool is_chat_interrupted(Engine& engine, const std::string& chat_id);
// Records the interruption and raises the run's stop when the chat runs; true when it ran.
bool interrupt_chat_run(Engine& engine, const std::string& chat_id, const std::string& by_path);
// Adds or removes the chat from the held set and saves the setting "engine.heldChats". When the
// storage refuses the setting (a full disk) the in-memory set changes all the same, the failure is
// returned and store_held_chats saves it later.
Result<void> set_chats_held(Engine& engine, const std::string& chat_id, bool held);
// Saves the held set when its last change could not be saved.
Result<void> store_held_chats(Engine& engine);
bool is_chat_held(Engine& engine, const std::string& chat_id);

// Shutdown: raises every registered StopSignal (the held set is left alone) and sets `closing`.
void stop_all_chats(Engine& engine);

// HOME of the captured child environment, when it has one.
std::optional<std::string> agent_env_home(Engine& engine);

} // namespace vindo
