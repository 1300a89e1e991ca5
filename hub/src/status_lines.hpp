#pragma once
// The status-line protocol with the parent process: JSON lines on standard output, and the
// command lines read from standard input.

#include <functional>
#include <optional>
#include <string>

#include "util/json_fwd.hpp"

namespace vindo {

// The only writer of standard output in the service: one compact JSON object per line, keys
// sorted, written and flushed under a lock. A failed write is ignored.
void emit_json_line(const json& value);
std::string already_running_code();

enum class CommandKind { Login, Signout, Empty, Unknown };
struct Command {
    CommandKind kind;
    std::string text; // the trimmed line
};
// Classifies one line as read (line feed already removed); nullopt when it is not UTF-8,
// which the service treats as the end of its standard input.
std::optional<Command> parse_command_line(std::string line);

// Splits a byte stream into command lines: every byte up to a line feed, and at end of input
// whatever follows the last line feed.
class LineSplitter {
public:
    // Feeds bytes; calls `on_line` for each complete line (without its line feed).
    void feed(std::string_view bytes, const std::function<void(std::string)>& on_line);
    // End of input: the bytes after the last line feed form a line of their own.
    std::optional<std::string> finish();

private:
    std::string pending_;
};

} // namespace vindo
