/*
 * Writes JSON lines to standard output and turns raw input bytes into classified commands.
 * LineSplitter cuts the bytes at line feeds and keeps an unfinished line between calls;
 * parse_command_line then takes one such line.
 */
#include "status_lines.hpp"

#include <cstdio>
#include <mutex>

#include "util/json.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo {

void emit_json_line(const json& value)
{
    static std::mutex mu;
    std::string text = dump_json(value);
    text.push_back('\n');
    // The text is built before locking, so the lock covers just the write and flush that must not
    // interleave.
    std::lock_guard lock(mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string already_running_code()
{
    return "already_running";
}

std::optional<Command> parse_command_line(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!is_utf8(line))
        return std::nullopt;
    std::string text(trim_unicode_space(line));
    if (text.empty())
        return Command { CommandKind::Empty, {} };
    if (text == "login")
        return Command { CommandKind::Login, text };
    if (text == "signout")
        return Command { CommandKind::Signout, text };
    return Command { CommandKind::Unknown, text };
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& on_line)
{
    std::size_t start = 0;
    for (;;) {
        auto nl = bytes.find('\n', start);
        if (nl == std::string_view::npos)
            break;
        pending_.append(bytes.substr(start, nl - start));
        on_line(std::move(pending_));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        pending_.clear();
        start = nl + 1;
    }
    // Feeding "log" and then "in\nx" calls `on_line` once with "login" and keeps "x".
    pending_.append(bytes.substr(start));
}

std::optional<std::string> LineSplitter::finish()
{
    if (pending_.empty())
        return std::nullopt;
    std::string last = std::move(pending_);
    pending_.clear();
    return last;
}

} // namespace vindo
