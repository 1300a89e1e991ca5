#pragma once
// Client operations on terminal tabs: "terminal.open", "terminal.attach", "terminal.resize",
// "terminal.input", "terminal.close". Blocking (input may wait up to 2 s for a full pty, close
// for the shell's jobs to end): called on the blocking pool.

#include <cstdint>
#include <memory>
#include <string>

#include "process/child_env.hpp"
#include "store/events.hpp"
#include "terminal/registry.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::terminal {

constexpr std::size_t kMaxInputBytes = 1024 * 1024;

Result<json> handle_terminal_request(TerminalRegistry& registry, const std::string& op, const json& request,
    const ChildEnvironment& child_env, const std::shared_ptr<EventBus>& events);

// "cols" or "rows": an integer from 2 to 1000, else ("invalid", "<name> must be an integer from 2 to 1000").
Result<std::uint16_t> terminal_size_arg(const json& request, const std::string& name);
// An array of integers 0 to 255 as bytes.
Result<std::string> terminal_bytes_arg(const json& array);

// Registers the "terminal." operations with the client API.
void register_terminal_operations();

} // namespace vindo::terminal
