#pragma once
// Shared state of the local HTTP server, one-time sign-in codes and session cookies.
//
// Session tokens never reach the database as they are: the `sessions` table keys each row by the
// SHA-256 of the token (lowercase hex), so a copy of hub.db does not grant access to the API.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.hpp"
#include "server/static_files.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/far_end.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
struct Db;
}

namespace vindo::server {

// The statements the sign-in issues against the `sessions` table, each taking the hashed token.
// Kept behind functions so the store's rules are independent of the connection pool.
struct SessionRows {
    // INSERT; false when the writer is unusable or the insert failed.
    std::function<bool(const std::string& key, std::int64_t now)> insert;
    // seen_at of a row whose seen_at >= cutoff; nothing when there is none or on any failure.
    std::function<std::optional<std::int64_t>(const std::string& key, std::int64_t cutoff)> select_seen_at;
    // UPDATE seen_at, never waiting for the writer: false when it was busy or the update failed,
    // and the caller tries again at a later check.
    std::function<bool(const std::string& key, std::int64_t now)> touch;
    // Every row with seen_at >= cutoff, by token hash; nothing on any failure.
    std::function<std::optional<std::unordered_map<std::string, std::int64_t>>(std::int64_t cutoff)> select_live;
    // DELETE rows older than the cutoff; best effort.
    std::function<void(std::int64_t cutoff)> purge;
    // DELETE every row.
    std::function<Result<void>()> delete_all;
};

// The rows of the hub's own database.
SessionRows db_session_rows(std::shared_ptr<Db> db);

struct SessionClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::int64_t()> wall_ms; // ms since the Unix epoch, 0 before it
};
SessionClock system_session_clock();

constexpr std::int64_t kSessionLifetimeMs = 2'592'000'000;
constexpr std::int64_t kSeenRefreshMs = 3'600'000;
constexpr std::int64_t kLoginCodeLifetimeSeconds = 120;

struct SessionStore {
    SessionRows rows;
    SessionClock clock;

    std::mutex codes_mutex;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> codes;

    // Checks run on the threads that serve every connection: nothing that waits for the writer
    // happens under this lock.
    std::mutex cache_mutex;
    std::unordered_map<std::string, std::int64_t> cache; // token -> last seen (ms)
    bool signed_out = false;
    // The rows alive when the process started, by token hash: only this process adds sessions
    // afterwards, so a token's first check needs no read, which could wait for a reader on a
    // thread that serves every connection. Nothing when they could not be read (each first check
    // then reads its row).
    std::optional<std::unordered_map<std::string, std::int64_t>> stored;
    // Sign-outs everywhere begun so far (under cache_mutex).
    std::uint64_t sign_outs = 0;
    // Orders the inserts of new sessions with the deletes of sign-outs; both wait for the writer
    // under it, so it is never taken on a connection's thread, and a wait for it is marked.
    WaitMutex rows_mutex;

    // Moves at each sign-out everywhere; waiters of wait_signed_out re-check on change.
    std::shared_ptr<WaitQueue> generation;
    // Raised at the next sign-out everywhere, then replaced by a fresh one (next_sign_out).
    std::mutex sign_out_mutex;
    StopSignalPtr sign_out = new_stop_signal();

    SessionStore();
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;
};

// The server's own tasks (the accept loop and one per connection). An orderly stop ends them all
// while the runtime still runs: a task left waiting when its runtime goes would never end, and
// whatever it holds would never be freed.
struct ServerTasks {
    // Raised once by stop_server; every task of the server watches it.
    StopSignalPtr stopping = new_stop_signal();
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    // Run by stop_server after `stopping` is raised (closing the sockets of idle connections).
    std::vector<std::function<void()>> on_stop;
};

struct ServerState {
    std::string web;
    // Folders no static answer comes from, whatever link leads there: the hub's home and every
    // protected path, as given and as resolved on disk.
    std::vector<std::string> static_denied;
    // Earlier versions of the vault that another name still reaches: no static answer either.
    std::shared_ptr<ReplacedVaultFiles> replaced_vault_files;
    std::string hosts[2];
    std::string origins[2];
    std::string csp;
    SessionStore session_store;
    std::shared_ptr<Hub> hub;
    std::uint16_t port = 0;
    bool trace_scripts = false;
    // Web-folder files answered from memory while their stamp holds.
    std::shared_ptr<StaticFileCache> static_cache = std::make_shared<StaticFileCache>();
    // How long a connection may take to send a request head, counted from when the server starts
    // waiting for it (an idle keep-alive connection included).
    std::chrono::milliseconds head_deadline { 30'000 };
    // How long a route that reads a body (the knowledge route) waits for all of it.
    std::chrono::milliseconds body_deadline { 5'000 };
    // Connections served at once; 0 lets the accept loop derive it from the descriptor limit.
    std::size_t max_connections = 0;
    // Where the connecting processes were found last (the desktop application's network process).
    std::shared_ptr<net::FarEndHints> far_end_hints = std::make_shared<net::FarEndHints>();
    // Operations answered before the dispatcher's own table when this returns a value; lets an
    // embedding program (and tests) add operations of its own.
    std::function<boost::asio::awaitable<std::optional<Result<json>>>(const std::string& op, const json& request)>
        intercept;
    ServerTasks tasks;
};

// Built once after the port is bound; records the hub's own base address when it has none yet.
std::shared_ptr<ServerState> build_server_state(std::shared_ptr<Hub> hub, std::string web, std::uint16_t port);
// The same with the session rows and clock given (tests, and hubs without a database).
std::shared_ptr<ServerState> build_server_state_with(
    std::shared_ptr<Hub> hub, std::string web, std::uint16_t port, SessionRows rows, SessionClock clock);

// Purges sessions unseen for 30 days (best effort) and sets up the store.
void init_session_store(SessionStore& store, SessionRows rows, SessionClock clock);

std::string new_login_code(SessionStore& store);
// The new session's token; nothing when the code is unknown, used or expired; a storage error
// when the session could not be stored, and the code then stays usable. Waits for the writer: not
// for a connection's thread (handle_login likewise).
Result<std::optional<std::string>> create_session(SessionStore& store, const std::string& code);
bool check_session(SessionStore& store, std::string_view token);
// Completes when check_session no longer accepts the token.
boost::asio::awaitable<void> wait_signed_out(std::shared_ptr<ServerState> state, std::string token);
// Current generation, for callers that need to detect a sign-out between two points.
std::uint64_t session_generation(SessionStore& store);
// The signal that the next sign-out everywhere raises. A caller that registers on it checks its
// session afterwards: a sign-out just before may have raised the previous signal instead.
StopSignalPtr next_sign_out(SessionStore& store);

std::optional<std::string> session_cookie(std::string_view cookie_value);
std::optional<std::string> request_session(ServerState& state, const HttpRequest& request);
HttpResponse handle_login(ServerState& state, std::string_view query);
// Ends every session at once. The in-memory sign-out takes effect even when the DELETE fails.
Result<void> sign_out_everywhere(ServerState& state);
Result<void> sign_out_everywhere(SessionStore& store);

} // namespace vindo::server
