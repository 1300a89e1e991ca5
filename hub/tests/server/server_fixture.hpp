#pragma once
// A real HTTP server on 127.0.0.1 port 0 with an in-memory session table and a clock the test moves,
// plus a raw socket client.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/sessions.hpp"
#include "support/loopback.hpp"
#include "support/temp_home.hpp"
#include "util/async.hpp"

namespace vindo::test {

struct MemorySessions {
    std::mutex mutex;
    std::map<std::string, std::int64_t> rows; // key -> seen_at
    int selects = 0;
    int writes = 0;
    bool fail_delete = false;
    bool fail_insert = false;
    server::SessionRows rows_api();
};

struct FakeClock {
    std::atomic<std::int64_t> wall { 1'800'000'000'000 };
    std::atomic<std::int64_t> mono_offset_ms { 0 };
    server::SessionClock clock();
};

struct RawResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
};

class TestServer {
public:
    // `configure` may change the server's limits before the first connection is accepted.
    explicit TestServer(std::shared_ptr<Hub> hub = nullptr, std::function<void(server::ServerState&)> configure = {});
    ~TestServer();

    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }
    server::ServerState& state() { return *state_; }
    std::shared_ptr<server::ServerState> state_ptr() { return state_; }
    TempHome& web() { return web_; }

    // Signs in through /login and returns the session token.
    std::string sign_in();

    MemorySessions sessions;
    FakeClock clock;

private:
    TempHome web_;
    // A runtime as the hub runs: shared io threads and lanes, so WebSockets move to a lane.
    std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(3, 2);
    std::shared_ptr<server::ServerState> state_;
    std::uint16_t port_ = 0;
};

// Sends raw bytes on a fresh connection and reads one response (the connection is then closed).
RawResponse raw_request(std::uint16_t port, const std::string& bytes, bool head = false);
// A GET with the given extra header lines (each ending in "\r\n").
std::string get_request(const std::string& target, const std::string& host, const std::string& extra = "");
RawResponse parse_response(const std::string& bytes, bool head = false);

// Connects to 127.0.0.1:port; -1 on failure.
// Reads until the peer closes or `timeout_ms` passes.

// Runs a shell command and returns its standard output.
std::string run_command(const std::string& command);

} // namespace vindo::test
