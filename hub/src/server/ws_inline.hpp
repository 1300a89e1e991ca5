#pragma once
// Requests a WebSocket connection answers where they are read, without a task of their own, and
// the lane's serving of a connection's input right where it learns of it.

#include <optional>
#include <string>

#include "server/ws_connection_state.hpp"
#include "server/ws_request.hpp"

namespace vindo::server {

// The reply to a text message read as `request` (nothing when it is not JSON), written over
// `reply`; an answered request gives its document back for the next one. False, with the request
// left in place, when it must run as a task of its own.
bool answer_text(Connection& c, std::optional<WsRequest>& request, std::string& reply);

// Serves the input of a connection whose loop waits for it, on the lane, right where the lane
// learns of it: each message answered inline has its reply written at once, and the loop is never
// resumed. Anything else (a message that is no inline request, a reply the socket or the writer
// cannot take now, a failure, a read that may have left more) stops the serving: what is left is
// handed to the loop, and false ends its wait. Runs between the connection's tasks, never inside
// one, so its state is as any of them left it at a wait.
bool serve_arrived(Connection& c);

} // namespace vindo::server
