/*
 * Answers a WebSocket handshake, testing the request's headers before its session; no frame is
 * read or written here.
 */
#include "server/websocket.hpp"

#include "server/sessions.hpp"
#include "server/ws_frames.hpp"

namespace vindo::server {

namespace {

bool equals_ignore_case(std::string_view a, std::string_view b)
{
    return header_name_equals(a, b);
}

} // namespace

HttpResponse upgrade_websocket(ServerState& state, const HttpRequest& request)
{
    auto upgrade = header_text(request.headers, "upgrade");
    auto version = header_text(request.headers, "sec-websocket-version");
    auto key = header_text(request.headers, "sec-websocket-key");
    if (!key)
        return text_response(400, "Missing WebSocket key");
    // The upgrade value is compared whole, whatever its case; the version must match exactly.
    if (!upgrade || !equals_ignore_case(*upgrade, "websocket") || !version || *version != "13")
        return text_response(400, "Not a WebSocket request");
    // Looked up here for the token, which the open connection keeps rechecking; a session ended
    // since the router's check gets 401.
    auto token = request_session(state, request);
    if (!token)
        return text_response(401, "Signed out");
    HttpResponse r;
    r.status = 101;
    r.headers.emplace_back("upgrade", "websocket");
    r.headers.emplace_back("connection", "Upgrade");
    // Derived from the client's key: a client fails the connection when it does not match.
    r.headers.emplace_back("sec-websocket-accept", websocket_accept_key(*key));
    r.upgrade_token = std::move(*token);
    return r;
}

} // namespace vindo::server
