#pragma once
// The router every HTTP request passes through: Host and Origin guards, the routes, the static
// files and the security headers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.hpp"

namespace vindo::server {

struct ServerState;

// Reads the request body on demand: the body is read only on routes that use it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The whole body when it is at most `limit` bytes and arrives within `deadline` of the start of
    // the read; nothing otherwise.
    virtual boost::asio::awaitable<std::optional<std::string>> read_body(
        std::size_t limit, std::chrono::milliseconds deadline)
        = 0;
};

constexpr std::size_t kKnowledgeBodyLimit = 262'144;

boost::asio::awaitable<HttpResponse> route_request(
    std::shared_ptr<ServerState> state, HttpRequest request, BodySource& body);

void add_security_headers(const ServerState& state, HttpResponse& response);

} // namespace vindo::server
