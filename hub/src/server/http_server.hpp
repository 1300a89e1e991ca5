#pragma once
// The HTTP/1.1 server on 127.0.0.1: the accept loop and one task per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/async.hpp"

namespace vindo::server {

struct ServerState;

// Accepts connections until the server is stopped; each loopback peer is served as its own task.
boost::asio::awaitable<void> serve_connections(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<ServerState> state);
// The same, spawned on `ex`; the accept loop counts as running from this call on.
TaskHandle start_server(
    const Executor& ex, boost::asio::ip::tcp::acceptor listener, std::shared_ptr<ServerState> state);
// Stops accepting and ends every connection: a request in progress is cancelled and unanswered, a
// WebSocket is closed with 1001. Blocks until every task of the server has ended, so it is called
// from a thread outside the runtime, before the runtime is retired. False when some task was still
// running after `limit`.
bool stop_server(ServerState& state, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Serves one accepted connection: keep-alive requests in order, then the WebSocket after an upgrade.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);

// Raises the soft limit on open descriptors to the hard limit; the soft limit now in force.
std::uint64_t raise_descriptor_limit();
// How many connections are served at once under a descriptor limit: enough stay free for the
// hub's own files and children.
std::size_t connection_cap_for(std::uint64_t descriptor_limit);

// True for 127.0.0.0/8 and ::1.
bool is_loopback_peer(const boost::asio::ip::address& address);

} // namespace vindo::server
