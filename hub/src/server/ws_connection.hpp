#pragma once
// One WebSocket connection after the handshake: its reader loop, its forwarder and its requests.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vindo::server {

struct ServerState;

// Runs the connection to its end. `initial` holds bytes the HTTP layer read past the handshake;
// `hold` is whatever the HTTP layer keeps for the connection until it ends.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket, std::string initial,
    std::shared_ptr<ServerState> state, std::string token, std::shared_ptr<void> hold = nullptr);

} // namespace vindo::server
