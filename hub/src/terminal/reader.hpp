#pragma once
// The "terminal-pty" thread of a session: reads the pty, publishes its output, tracks the
// shell's jobs, hangs them up when the session closes or the shell ends, kills what ignores the
// hang-up just over 250 ms later, reaps the shell and publishes "terminal.exit".

#include <memory>
#include <optional>
#include <string>

#include "store/events.hpp"
#include "terminal/registry.hpp"
#include "terminal/spawn.hpp"

namespace vindo::terminal {

// The thread's body. Owns `reader_fd` (a duplicate of the pty master) and, once taken from the
// slot, the shell's process.
void terminal_thread_main(std::string tab_id, std::shared_ptr<TerminalSession> session, std::shared_ptr<ShellSlot> slot,
    int reader_fd, std::shared_ptr<EventBus> events);

// The exit code of a raw wait status: the exit status, 128 for a stop, 128 + the signal.
std::int32_t exit_code_of(int wait_status);

} // namespace vindo::terminal
