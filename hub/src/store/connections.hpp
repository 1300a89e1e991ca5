#pragma once
// Provider connections: name, API, base address, default model and options. Keys live in the
// vault under the connection's id, never here.

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

struct Connection {
    std::string id;
    std::string name;
    std::string api;
    std::string base_url;
    std::string model;
    json options = json::object(); // ConnectionOptions
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// Creates (no or empty "id") or updates a connection from the interface's request.
Result<Connection> save_connection(Hub& hub, const json& request);
// Every failure reads as ("not_found", "That connection no longer exists").
Result<Connection> get_connection(Hub& hub, const std::string& id);
// By name, ignoring ASCII case.
Result<std::vector<Connection>> list_connections(Hub& hub);
Result<void> delete_connection(Hub& hub, const std::string& id);
json connection_to_json(const Connection& c, bool has_key);

// The base address rule: https, or plain http to this machine only.
bool is_allowed_base_url(const std::string& url);
// Extra request headers must be sendable as they are: token names, no CR, LF or NUL in values.
Result<void> check_header_option(const json& options);
// Checks the "prices" key of a connection's options; nothing to check when absent or null.
Result<void> parse_price_option(const json& options);

} // namespace vindo
