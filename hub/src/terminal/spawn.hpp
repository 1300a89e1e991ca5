#pragma once
// Starting a terminal: the user's login shell in a pseudo-terminal of its own, leading a new
// session with the pty as its controlling terminal, and the reader thread that serves it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "process/child_env.hpp"
#include "store/events.hpp"
#include "terminal/registry.hpp"
#include "util/error.hpp"

namespace vindo::terminal {

// Hands the shell's process over to the reader thread, which empties it as soon as it starts.
// The spawner takes it back only to kill the shell when the thread cannot be started.
struct ShellSlot {
    std::mutex mutex;
    std::optional<pid_t> shell;
};

// The shell to run: SHELL of the child environment when it is an absolute path; otherwise the
// user's shell from the password database, else "/bin/zsh", else "/bin/sh".
std::string terminal_shell(const ChildEnvironment& env);

// Starts the shell in `folder` with a `cols` x `rows` window and its reader thread. A failed
// start leaves nothing behind: descriptors closed, a started shell killed and reaped.
Result<std::shared_ptr<TerminalSession>> spawn_terminal(const std::string& tab_id, const std::string& folder,
    std::uint16_t cols, std::uint16_t rows, const ChildEnvironment& env, std::shared_ptr<EventBus> events);

// Runs in the child between fork and exec, with the pty's slave already on descriptor 0: the
// shell leads a new session and the pty becomes its controlling terminal. Returns 0 or errno.
// Async-signal-safe.
int pty_child_setup();

} // namespace vindo::terminal
