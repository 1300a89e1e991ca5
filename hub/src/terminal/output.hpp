#pragma once
// Pty output as text: UTF-8 decoding that never splits a character across reads, the
// scrollback and the "terminal.output" events on the topic "terminal".

#include <memory>
#include <string>
#include <string_view>

#include "store/events.hpp"
#include "terminal/registry.hpp"

namespace vindo::terminal {

constexpr std::size_t kMaxOutputEvent = 1024 * 1024; // bytes of "data" in one event

// `bytes`, behind what `carry` held from the previous call, decoded as UTF-8: each ill-formed
// sequence becomes one U+FFFD per maximal subpart. An incomplete character at the very end stays
// in `carry` for the next call unless `final` is set, when it becomes one U+FFFD.
std::string decode_terminal_output(std::string& carry, std::string_view bytes, bool final);

// Appends `text` (valid UTF-8) to the scrollback and publishes it as "terminal.output" events of
// at most kMaxOutputEvent bytes, each cut at a character boundary. Each piece is appended and
// published under the state lock, which keeps snapshots and events consistent.
void publish_terminal_output(
    TerminalSession& session, const std::string& tab_id, std::string_view text, EventBus& events);

} // namespace vindo::terminal
