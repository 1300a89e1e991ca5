/*
 * Keeps the open terminals by tab id, along with their recent output and their shutdown. Lookups
 * and snapshots take short locks, while closing sets a flag that the reader thread polls and then
 * joins that thread. Closing everything first empties the map, then flags all sessions, and only
 * then waits for them one after another.
 */
#include "terminal/registry.hpp"
#include "util/json.hpp"

#include <vector>

namespace vindo::terminal {

namespace {

bool is_continuation_byte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

bool Scrollback::append(std::string_view text)
{
    buffer_.append(text);
    bool dropped = false;
    if (size() > kScrollbackBytes) {
        // With 3 MiB in the buffer and head_ at 1 MiB, appending 100 bytes moves head_ to 1 MiB +
        // 100. It then skips continuation bytes, so the kept text may be up to three bytes under
        // the limit.
        head_ = buffer_.size() - kScrollbackBytes;
        while (head_ < buffer_.size() && is_continuation_byte(buffer_[head_]))
            ++head_;
        dropped = true;
    }
    // At least kScrollbackBytes have been dropped by now and at most that many are moved down, so
    // the copying stays proportional to the input.
    if (head_ >= kScrollbackBytes) {
        buffer_.erase(0, head_);
        head_ = 0;
    }
    return dropped;
}

TerminalSession::~TerminalSession()
{
    // Destroying a joinable std::thread terminates the process. Joining is no option, as the last
    // reference may be released on the reader thread itself.
    if (reader && reader->joinable())
        reader->detach();
}

TerminalRegistry::~TerminalRegistry()
{
    close_all_terminals(*this);
}

std::shared_ptr<TerminalRegistry> new_terminal_registry()
{
    return std::make_shared<TerminalRegistry>();
}

bool valid_tab_id(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

Result<std::shared_ptr<TerminalSession>> find_terminal(TerminalRegistry& registry, const std::string& tab_id)
{
    std::lock_guard lock(registry.mutex);
    auto it = registry.sessions.find(tab_id);
    if (it == registry.sessions.end())
        return fail("not_found", "No such terminal");
    return it->second;
}

json terminal_snapshot(TerminalSession& session, const std::string& tab_id)
{
    // Text, sequence number and exit state are copied under one lock, so they describe the same
    // moment.
    std::lock_guard lock(session.state_mutex);
    const TerminalState& s = session.state;
    json snapshot = json::object();
    snapshot["cols"] = s.cols;
    snapshot["code"] = s.code ? json(*s.code) : json(nullptr);
    snapshot["data"] = std::string(s.scrollback.text());
    snapshot["exited"] = s.exited;
    snapshot["rows"] = s.rows;
    snapshot["seq"] = s.seq;
    snapshot["tabId"] = tab_id;
    snapshot["truncated"] = s.truncated;
    return snapshot;
}

void join_terminal_threads(TerminalSession& session)
{
    session.closing.store(true);
    // A second closer waits here until the first has joined, then finds the handle gone.
    std::lock_guard lock(session.thread_mutex);
    if (!session.reader)
        return;
    // The handle is moved out and cleared before the join, so a later closer finds nothing to
    // join.
    std::thread reader = std::move(*session.reader);
    session.reader.reset();
    if (reader.joinable()) {
        // The reader hangs up and waits for the shell to go, killing it after a grace.
        BlockingWait waiting;
        reader.join();
    }
}

void close_all_terminals(TerminalRegistry& registry)
{
    std::vector<std::shared_ptr<TerminalSession>> sessions;
    {
        // Sessions leave the map under the lock but are joined after it is released, so lookups
        // are not held up and find no terminal meanwhile.
        std::lock_guard lock(registry.mutex);
        registry.closing.store(true);
        for (auto& [id, session] : registry.sessions)
            sessions.push_back(std::move(session));
        registry.sessions.clear();
    }
    // Every session hangs up at once, so shutdown waits about as long as the slowest one.
    for (auto& session : sessions)
        session->closing.store(true);
    for (auto& session : sessions)
        join_terminal_threads(*session);
}

} // namespace vindo::terminal
