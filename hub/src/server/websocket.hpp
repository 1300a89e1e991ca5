#pragma once
// The WebSocket handshake on /ws.

#include "server/http_types.hpp"

namespace vindo::server {

struct ServerState;

// The HTTP answer to GET /ws once the router's Origin and session checks have passed: 101 with the
// accept key and the session token set as the pending upgrade, or a plain-text refusal.
HttpResponse upgrade_websocket(ServerState& state, const HttpRequest& request);

} // namespace vindo::server
