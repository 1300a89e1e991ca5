#pragma once
// The single entry of the client API: one request of a WebSocket connection in, one JSON result or
// one ApiError out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::server {

struct ServerState;
struct ClientConnection;

// Results keep the key order they were built with (row pages carry rows in their wire order).
boost::asio::awaitable<Result<ordered_json>> dispatch_operation(
    std::shared_ptr<ServerState> state, std::shared_ptr<ClientConnection> connection, std::string op, json request);

// Registers the operations the API serves itself (chats, projects, search, the engine's chat
// operations, connections); subsystems register theirs through the operation table.
void register_core_operations();

// Field readers shared by every operation.
// A non-empty JSON string, else ("invalid", "Missing <name>").
Result<std::string> required_string_field(const json& request, std::string_view name);
// A non-empty JSON string, else nothing.
std::optional<std::string> optional_string_field(const json& request, std::string_view name);
// Any JSON string, the empty one included, else nothing.
std::optional<std::string> string_field_copy(const json& value, std::string_view name);
// JSON true; anything else is false.
bool flag_field(const json& request, std::string_view name);
// A JSON integer that fits in 64 signed bits; fractions and other types count as absent.
std::optional<std::int64_t> signed_field(const json& request, std::string_view name);
// A JSON integer of zero or more.
std::optional<std::uint64_t> unsigned_field(const json& request, std::string_view name);

} // namespace vindo::server
