#pragma once
// The terminal tabs' sessions: a login shell in a pseudo-terminal per tab, owned by the hub (not
// by the connection that opened it) until it is closed or the hub stops.
//
// Lock order: registry, then a session's state; a session's master, then its state. Input takes
// the state lock and releases it before it takes the master lock. Only the thread-handle lock is
// held while waiting for a reader thread, and the reader never takes it. The registry's lock is
// held around its map only: a shell's start (a fork and the wait for its exec) happens outside it,
// with the tab's name reserved meanwhile.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo::terminal {

constexpr std::size_t kMaxTerminals = 64;
constexpr std::size_t kScrollbackBytes = 2 * 1024 * 1024;

// The most recent output of a session, at most kScrollbackBytes, always starting at a character
// boundary. Appends are amortised O(1): the dropped front is compacted away only once it has
// grown as large as the limit.
class Scrollback {
public:
    // Appends whole characters; returns whether anything was dropped from the front.
    bool append(std::string_view text);
    std::string_view text() const { return std::string_view(buffer_).substr(head_); }
    std::size_t size() const { return buffer_.size() - head_; }

private:
    std::string buffer_;
    std::size_t head_ = 0;
};

// What a snapshot reads; guarded by TerminalSession::state_mutex.
struct TerminalState {
    Scrollback scrollback;
    std::uint64_t seq = 0; // output events published so far
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool truncated = false;
    bool exited = false; // the reader has finished; `code` is final
    std::optional<std::int32_t> code;
};

// One terminal, shared by the registry, its reader thread and the operations using it.
struct TerminalSession {
    TerminalSession() = default;
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    // Every path that drops a session joins its reader first; should one ever not, the thread
    // (which holds its own reference) must not take the process down.
    ~TerminalSession();

    // Held across a write of input that waits for the program to read (a marked wait).
    WaitMutex master_mutex;
    int master = -1; // non-blocking pty master for input and resizes; -1 once the reader closed it

    std::mutex state_mutex;
    TerminalState state;

    // Held by the first closer across its wait for the reader, which may wait for the shell to go.
    WaitMutex thread_mutex;
    std::optional<std::thread> reader; // taken by the first closer

    // Set by a close, by shutdown, or by the reader when the shell ended or the pty hung up.
    std::atomic<bool> closing { false };
};

struct TerminalRegistry {
    TerminalRegistry() = default;
    TerminalRegistry(const TerminalRegistry&) = delete;
    TerminalRegistry& operator=(const TerminalRegistry&) = delete;
    // Closes every terminal that is still open.
    ~TerminalRegistry();

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<TerminalSession>> sessions;
    std::set<std::string> starting; // tabs whose shell is being started, counted against the limit
    std::atomic<bool> closing { false }; // set once at shutdown, never cleared
};

std::shared_ptr<TerminalRegistry> new_terminal_registry();

// A tab id: 1 to 64 ASCII letters, digits or "-".
bool valid_tab_id(std::string_view id);

// The session open under `tab_id`, or ("not_found", "No such terminal").
Result<std::shared_ptr<TerminalSession>> find_terminal(TerminalRegistry& registry, const std::string& tab_id);

// The session's state as the interface joins it with later events: every "terminal.output"
// whose "seq" is not above the snapshot's is already in its "data".
json terminal_snapshot(TerminalSession& session, const std::string& tab_id);

// Starts closing the session and waits for its reader thread to finish; returns at once when
// another closer already took the thread.
void join_terminal_threads(TerminalSession& session);

// Refuses new terminals from now on and closes every open one, all winding down together.
// Blocking; returns when every reader thread has finished.
void close_all_terminals(TerminalRegistry& registry);

} // namespace vindo::terminal
