#pragma once
// A chat's run: how it starts (a message, a continue, a compaction, mail that wakes it), the run
// task that performs the turn and maps its outcome to the chat's status, and the wake check at its
// end. The state it registers in is engine/registry.hpp.

#include <memory>
#include <string>

#include "engine/registry.hpp"

namespace vindo {

// The caller holds the chat's ChatLock and `runs_mutex` (passes the locked map through
// `engine.runs`). False when the chat already runs (the start is dropped) or no runtime is attached.
bool spawn_chat_run(const std::shared_ptr<Engine>& engine, const std::string& chat_id, RunStart start);
// Locks the registry, then spawn_chat_run with Wake.
bool start_chat_run(const std::shared_ptr<Engine>& engine, const std::string& chat_id);
// Starts a Wake run when the chat is idle, has wake mail and is neither "error" nor "paused".
void wake_chat_if_pending(const std::shared_ptr<Engine>& engine, const std::string& chat_id);
// Service start, before the first connection is served: wakes every chat with undelivered mail.
Result<void> wake_pending_chats(const std::shared_ptr<Engine>& engine);

namespace engine {
// The end of a run whose turn stored its "idle" with its last reply and ends there: the parent's
// report, the release and the wake check, made by the turn on the blocking thread that stored the
// reply rather than in a trip of its own. The turn then returns with `status_stored`. Blocking.
// `mail`: whether mail that wakes the chat waited when the reply was stored.
void end_run_with_reply(const std::shared_ptr<Engine>& engine, const std::string& chat_id, const RunStart& start,
    StopSignal& stop, bool sub_agent, const std::optional<KnownMail>& mail = std::nullopt);

// A stopped run whose last writes the storage refuses (a full disk) is told as no longer working at
// once: the chat shows the status its stop leads to and stops counting as running, while the run
// stays registered until those writes are stored. Nothing when the run was not stopped. Blocking.
void settle_stopped_run(const std::shared_ptr<Engine>& engine, const std::string& chat_id, StopSignal& stop);
} // namespace engine

// The run task itself (exposed for tests that drive one run to its end).
awaitable<void> run_chat(std::shared_ptr<Engine> engine, std::string chat_id, RunStart start, StopSignalPtr stop);

} // namespace vindo
