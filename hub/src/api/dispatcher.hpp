#pragma once
// The single entry of the client API: one request of a WebSocket connection in, one JSON result or
// one ApiError out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/fields.hpp"
#include "api/operation_table.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo::server {

struct ServerState;
struct ClientConnection;

// An operation's result: a document, or text already written as JSON.
using OperationResult = std::variant<ordered_json, JsonText>;

// Results keep the key order they were built with (row pages carry rows in their wire order).
// What a WebSocket request is answered with.
boost::asio::awaitable<Result<OperationResult>> dispatch_operation_reply(
    std::shared_ptr<ServerState> state, std::shared_ptr<ClientConnection> connection, std::string op, json request);
// The same with every result as a document (a text result read back), for callers that look
// inside it.
boost::asio::awaitable<Result<ordered_json>> dispatch_operation(
    std::shared_ptr<ServerState> state, std::shared_ptr<ClientConnection> connection, std::string op, json request);

// Registers the operations the API serves itself (chats, projects, search, the engine's chat
// operations, connections); subsystems register theirs through the operation table.
void register_core_operations();

} // namespace vindo::server
