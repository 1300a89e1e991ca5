/*
 * Turns one parsed request into one response. The Host check comes first; /knowledge then goes to
 * its own token check, and everything else passes the Origin check before the login, session,
 * websocket and static branches. Work that may block is handed to run_blocking, and the coroutine
 * resumes with an optional that each caller maps to a fallback answer when it is empty. All
 * branches fill the same response, so refusals get the security headers as well.
 */
#include "server/router.hpp"

#include <cstdio>
#include <functional>
#include <string_view>

#include "memory/knowledge.hpp"
#include "server/sessions.hpp"
#include "server/static_files.hpp"
#include "server/websocket.hpp"
#include "util/json.hpp"

namespace vindo::server {

namespace asio = boost::asio;

void add_security_headers(const ServerState& state, HttpResponse& response)
{
    const std::pair<const char*, std::string_view> headers[] = {
        { "content-security-policy", state.csp },
        { "x-content-type-options", "nosniff" },
        { "referrer-policy", "no-referrer" },
        { "x-frame-options", "DENY" },
        { "cross-origin-opener-policy", "same-origin" },
        { "cross-origin-resource-policy", "same-origin" },
    };
    for (const auto& [name, value] : headers) {
        // A value with a control byte other than tab is left out whole, since a CR or LF would end
        // the header line early. The loop variable is unsigned because byte 0xC3 is 195 here but
        // -61 as a signed char, which would count as below 0x20.
        bool control = false;
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                control = true;
        if (!control)
            set_header(response, name, std::string(value));
    }
}

namespace {

HttpResponse json_response(unsigned status, const json& value)
{
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = dump_json(value);
    return r;
}

// The checks run from cheap to costly, and the body is read only once the token and content type
// have passed. The reference parameters must outlive each suspension; route_request keeps them in
// its own frame while it awaits this.
asio::awaitable<HttpResponse> knowledge_route(ServerState& state, const HttpRequest& request, BodySource& body)
{
    const char* local_only = "Knowledge tokens are for local agent processes only";
    // Browsers attach these headers, so their mere presence refuses the request, even when Origin
    // is the hub's own.
    if (has_header(request.headers, "origin") || has_header(request.headers, "cookie")
        || has_header(request.headers, "sec-fetch-site"))
        co_return text_response(403, local_only);
    if (request.method != "POST")
        co_return text_response(405, "Method not allowed");
    auto auth = header_text(request.headers, "authorization");
    if (!auth || auth->size() < 7 || !auth->starts_with("Bearer "))
        co_return text_response(401, "Missing knowledge token");
    // "Bearer " is 7 characters, so "Bearer abc" gives "abc". A bare "Bearer " gives an empty
    // token, which is left to the validity check.
    std::string token = auth->substr(7);
    if (!state.hub || !memory::knowledge_token_valid(*state.hub, token))
        co_return text_response(401, "Invalid or revoked knowledge token");
    if (!is_json_content_type(header_text(request.headers, "content-type")))
        co_return text_response(415, "Knowledge requests use JSON");
    auto text = co_await body.read_body(kKnowledgeBodyLimit, state.body_deadline);
    if (!text)
        co_return text_response(413, "Knowledge request is too large or too slow");
    auto value = parse_json(*text);
    if (!value)
        co_return text_response(400, "Invalid JSON");
    // The call reads and writes the database: keep it off the connection's task.
    std::function<Result<json>()> call = [hub = state.hub, token, value = std::move(*value)] {
        return memory::handle_knowledge_call(*hub, token, value);
    };
    // The job owns its hub pointer, token and parsed value, so it uses nothing from this
    // coroutine's frame.
    auto calling = run_blocking(std::move(call));
    auto ran = co_await std::move(calling);
    // Two layers: an empty `ran` means the job ended without a value, while an error inside it is
    // the call's own answer.
    Result<json> result = ran ? std::move(*ran) : Result<json>(fail("internal", "The knowledge call was stopped"));
    if (!result) {
        json err = { { "error", { { "code", result.error().code }, { "message", result.error().message } } } };
        co_return json_response(result.error().code == "unauthorized" ? 401 : 400, err);
    }
    co_return json_response(200, *result);
}

bool is_script_path(std::string_view path)
{
    return path.ends_with(".js") || path.ends_with(".mjs");
}

} // namespace

// State and request are taken by value so that they live in the coroutine frame across
// suspensions; the caller must keep `body` alive until completion.
asio::awaitable<HttpResponse> route_request(std::shared_ptr<ServerState> state, HttpRequest request, BodySource& body)
{
    std::optional<std::string> trace;
    if (state->trace_scripts && is_script_path(request.path))
        trace = request.method + " http://127.0.0.1:" + std::to_string(state->port) + request.path;

    HttpResponse response;
    auto host = header_text(request.headers, "host");
    if (!host || (*host != state->hosts[0] && *host != state->hosts[1])) {
        response = text_response(421, "Unknown host");
    } else if (request.path == "/knowledge") {
        response = co_await knowledge_route(*state, request, body);
    } else {
        auto origin = header_text(request.headers, "origin");
        // A missing Origin passes, because ordinary page navigations carry none; /ws below insists
        // on one.
        if (origin && *origin != state->origins[0] && *origin != state->origins[1]) {
            response = text_response(403, "Cross-origin requests are not allowed");
        } else if (request.method == "GET" && request.path == "/login") {
            // The new session's row waits for the database's writer: off the connection's thread.
            std::function<HttpResponse()> login
                = [state, query = request.query.value_or("")] { return handle_login(*state, query); };
            auto signing_in = run_blocking(std::move(login));
            auto answered = co_await std::move(signing_in);
            response = answered ? std::move(*answered) : text_response(500, "Internal error");
        } else if (request.method == "GET" && request.path == "/session") {
            response = request_session(*state, request) ? HttpResponse { 204, {}, {}, {}, {} }
                                                        : text_response(401, "Signed out");
        } else if (request.method == "GET" && request.path == "/ws") {
            // Browsers let pages of other origins open websockets but send Origin with the
            // handshake, so together with the check above only the hub's own two origins get
            // through.
            if (!origin)
                response = text_response(403, "Missing origin");
            else if (!request_session(*state, request))
                response = text_response(401, "Signed out");
            else
                response = upgrade_websocket(*state, request);
        } else if (request.method == "GET" || request.method == "HEAD") {
            // The file system may be slow; keep it off the connection's task.
            // A named awaitable: g++ 12 relocates closures inside a co_await expression bitwise.
            std::function<HttpResponse()> read = [state, path = request.path, headers = request.headers] {
                return serve_static_file(
                    state->web, path, headers, state->static_denied, state->replaced_vault_files.get());
            };
            // HEAD matches none of the routes above, so HEAD /session is looked up as a file. The
            // raw vault pointer stays valid because the job holds `state`.
            auto reading = run_blocking(std::move(read));
            auto served = co_await std::move(reading);
            response = served ? std::move(*served) : text_response(404, "Not found");
        } else {
            response = text_response(405, "Method not allowed");
        }
    }
    add_security_headers(*state, response);

    if (trace) {
        auto type = header_text(response.headers, "content-type");
        std::string line
            = "[script] " + *trace + " " + std::to_string(response.status) + " " + type.value_or("-") + "\n";
        // The line goes out in one call so that lines from concurrent requests do not mix.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    co_return response;
}

} // namespace vindo::server
