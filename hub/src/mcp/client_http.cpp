// The Streamable HTTP transport: every message one POST, the answer a JSON body or an event stream.
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "engine/sse.hpp"
#include "mcp/client.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::mcp {

namespace {

// Added to errors raised when the server may already have acted on the request, so that the caller
// does not take them as leave to send it again.
const char* const kNoReplay = "; invocation outcome may be unknown. No replay attempted.";
const char* const kIncomplete = "MCP stream ended without its response; invocation outcome is unknown";
// How often one request's stream may be picked up again, and the delay when the server names none.
constexpr int kMaxStreamResumes = 100;
constexpr std::uint64_t kDefaultRetryMs = 1000;

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Accepts tab and the bytes 0x20 to 0x7E. An empty string passes, so callers that need content
// test for it themselves.
bool visible_or_tab(std::string_view v)
{
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    return true;
}

// Checks a header name against the characters HTTP allows in a token: letters, digits and the
// marks below.
bool valid_token(std::string_view name)
{
    static const std::string_view extra = "!#$%&'*+-.^_`|~";
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    return true;
}

// A request to the endpoint with the user's headers and the session's id. The protocol version
// goes on every request but the initialize that agrees on it.
net::HttpRequest build_mcp_request(McpHttpSession& s, const char* method, bool with_version)
{
    std::optional<std::string> sid;
    std::string version;
    {
        // Copies the id and version together under the lock, as another exchange on the same
        // session may be changing them.
        std::lock_guard lock(s.m);
        sid = s.session_id;
        version = s.protocol_version;
    }
    net::HttpRequest r;
    r.method = method;
    r.url = s.address;
    for (const auto& [k, v] : s.custom_headers)
        r.headers.push_back({ k, v, true });
    if (sid)
        r.headers.push_back({ "mcp-session-id", *sid, true });
    if (with_version)
        r.headers.push_back({ "mcp-protocol-version", version });
    return r;
}

// Builds the POST for any JSON-RPC message. Both answer forms are offered in "accept", and
// exchange picks its reader by the content type that comes back.
net::HttpRequest build_mcp_post(McpHttpSession& s, const json& message, bool is_initialize)
{
    net::HttpRequest r = build_mcp_request(s, "POST", !is_initialize);
    r.headers.push_back({ "content-type", "application/json" });
    r.headers.push_back({ "accept", "application/json, text/event-stream" });
    r.body = dump_json(message);
    return r;
}

// The GET that picks an event stream up again where the server ended it.
net::HttpRequest build_mcp_resume(McpHttpSession& s, const std::string& last_event_id)
{
    net::HttpRequest r = build_mcp_request(s, "GET", true);
    r.headers.push_back({ "accept", "text/event-stream" });
    r.headers.push_back({ "last-event-id", last_event_id });
    return r;
}

// For a response that fails part way: the request was sent, so its outcome is unknown.
ApiError broke_off(const ApiError& e)
{
    return ApiError { "mcp_http", "MCP response broke off (" + e.message + ")" + kNoReplay };
}

// Sends the empty result a ping asks for as a POST of its own. The outcome is dropped, so a failed
// reply does not end the request whose stream carried the ping.
awaitable<void> answer_ping(std::shared_ptr<McpHttpSession> s, json id)
{
    json answer { { "id", std::move(id) }, { "jsonrpc", "2.0" }, { "result", json::object() } };
    auto req = build_mcp_post(*s, answer, false);
    (void)co_await net::http_fetch(s->client, std::move(req), 65536, nullptr);
}

// What one exchange has read of its event streams so far.
struct StreamReading {
    // Keeps the last event id and the retry delay, which resume_event_stream needs after the
    // stream itself has ended.
    engine::SseDecoder decoder;
    // Counts over all streams of one exchange; a resume replaces the decoder but not this.
    int pings = 0;
};

// Reads an event stream until the answer to `id`: the answer (or the error that ends the
// exchange), or none when the stream ended without it.
awaitable<std::optional<Result<json>>> read_event_stream(std::shared_ptr<McpHttpSession> s, net::HttpStreamPtr stream,
    bool expects_answer, std::optional<std::uint64_t> id, StreamReading* reading)
{
    for (;;) {
        // There are three outcomes: an error, an empty optional at the regular end of the stream,
        // or bytes. Only the regular end returns nullopt and so lets the caller resume; a broken
        // read ends the exchange.
        auto chunk = co_await stream->next_chunk();
        if (!chunk)
            co_return Result<json>(fail(broke_off(chunk.error())));
        if (!*chunk)
            co_return std::nullopt;
        // The decoder carries state between calls, so an event split over two chunks is put
        // together here.
        auto events = engine::feed_sse(reading->decoder, **chunk);
        if (!events)
            co_return Result<json>(fail("mcp_protocol", events.error()));
        for (const auto& ev : *events) {
            // An event without data is skipped, as parsing it as JSON would end the exchange with
            // a protocol error.
            if (trim_unicode_space(ev.data).empty())
                continue;
            auto msg = parse_json(ev.data);
            if (!msg)
                co_return Result<json>(fail("mcp_protocol", "Invalid JSON-RPC message"));
            if (!msg->is_object())
                continue;
            const json* m = find_field(*msg, "method");
            const json* mid = find_field(*msg, "id");
            if (!m) {
                // Without a "method" the message is a response. One with another id is passed over
                // here, while a plain JSON body with the wrong id is an error in exchange.
                if (expects_answer && mid && response_id(mid) == id)
                    co_return mcp_response_result(*msg, s->secret_values);
                continue;
            }
            if (!m->is_string())
                continue;
            // A method with a non-null id is a request from the server and needs an answer;
            // without one it is a notification.
            if (mid && !mid->is_null()) {
                // "ping" is the one request answered; any other ends the exchange.
                if (*m != "ping")
                    co_return Result<json>(fail("mcp_capability", "Server requested an unsupported client capability"));
                // The 64th ping is still answered and the 65th ends the exchange.
                if (++reading->pings > 64)
                    co_return Result<json>(fail("mcp_server_flood",
                        std::string("MCP server sent more than 64 pings during one request") + kNoReplay));
                // Awaited in place, so no further chunk is read until the reply has been dealt
                // with.
                co_await answer_ping(s, *mid);
                continue;
            }
            // Raises the generation that list_server_tools compares, so its next call fetches the
            // list again.
            if (*m == "notifications/tools/list_changed")
                s->tools_changed.fetch_add(1);
        }
    }
}

// A server may end a request's event stream before the answer once it has given the stream an
// event id; the answer then comes on a GET that names the last event seen, sent after the delay
// the server asked for. Only when that fails too is the outcome unknown.
awaitable<Result<json>> resume_event_stream(
    std::shared_ptr<McpHttpSession> s, std::optional<std::uint64_t> id, StreamReading* reading)
{
    for (int resumed = 0; resumed < kMaxStreamResumes; ++resumed) {
        // Without an event id there is no place to resume from, so the outcome is reported as
        // unknown.
        if (reading->decoder.last_event_id.empty())
            break;
        // The wait is the server's delay, or 1000 ms if it named none. It counts against the one
        // timeout that post_mcp_message sets for the whole exchange.
        co_await sleep_for(std::chrono::milliseconds(reading->decoder.retry_ms.value_or(kDefaultRetryMs)));
        auto req = build_mcp_resume(*s, reading->decoder.last_event_id);
        auto sent = co_await net::http_send(s->client, std::move(req), nullptr);
        if (!sent)
            break;
        auto stream = std::move(*sent);
        auto ctype = lower(stream->headers().get("content-type").value_or(""));
        // Only a success status with an event stream can carry on the answer. Anything else leaves
        // the loop and ends as "mcp_incomplete", whatever the status was.
        if (stream->status() < 200 || stream->status() > 299 || ctype.find("text/event-stream") == std::string::npos)
            break;
        // Each stream is decoded afresh; the last id and the delay hold until it sets its own.
        engine::SseDecoder next;
        next.last_event_id = std::move(reading->decoder.last_event_id);
        next.retry_ms = reading->decoder.retry_ms;
        reading->decoder = std::move(next);
        auto end = co_await read_event_stream(s, std::move(stream), true, id, reading);
        // An answer or an error finishes the exchange; an empty result means this stream ended
        // early too, and the loop tries again.
        if (end)
            co_return std::move(*end);
    }
    co_return fail("mcp_incomplete", kIncomplete);
}

// Carries one message from POST to result. It keeps any session id offered, sorts out the status,
// then reads either a JSON body or an event stream. It sets no time limit itself; post_mcp_message
// races it against the stop signal and the timeout.
awaitable<Result<json>> exchange(std::shared_ptr<McpHttpSession> s, std::string method, json message,
    bool expects_answer, std::optional<std::uint64_t> id, bool had_session)
{
    auto req = build_mcp_post(*s, message, method == "initialize");
    auto sent = co_await net::http_send(s->client, std::move(req), nullptr);
    if (!sent) {
        // For these two codes no connection was made, so the message leaves out the warning about
        // an unknown outcome.
        if (sent.error().code == "connect" || sent.error().code == "refused")
            co_return fail("mcp_unavailable", "Could not reach the MCP server: " + sent.error().message);
        co_return fail("mcp_http", "MCP request failed (" + sent.error().message + ")" + kNoReplay);
    }
    auto stream = std::move(*sent);
    int status = stream->status();
    // Looked at before the status, on every response. The id goes back as a header value on later
    // requests, so it must be non-empty, at most 1024 bytes and made of characters a header can
    // hold; any other is ignored.
    if (auto sid = stream->headers().get("mcp-session-id");
        sid && !sid->empty() && sid->size() <= 1024 && visible_or_tab(*sid)) {
        std::lock_guard lock(s->m);
        s->session_id = *sid;
    }
    // A notification is done once the server has accepted it; there is no body to wait for.
    if (!expects_answer && (status == 202 || status == 204))
        co_return json::object();
    if (status < 200 || status > 299)
        co_return fail(map_mcp_http_status(*s, status, stream->headers(), method, had_session));
    auto ctype = lower(stream->headers().get("content-type").value_or(""));
    if (ctype.find("text/event-stream") == std::string::npos) {
        std::string body;
        for (;;) {
            auto chunk = co_await stream->next_chunk();
            if (!chunk)
                co_return fail(broke_off(chunk.error()));
            if (!*chunk)
                break;
            body += **chunk;
            // Tested after each chunk, so the body held can pass the limit by no more than the
            // last chunk.
            if (body.size() > kMaxFrameBytes)
                co_return fail("mcp_limit", "MCP body exceeds 4 MiB");
        }
        // The body was read to its end but its content does not matter to a notification.
        if (!expects_answer)
            co_return json::object();
        if (body.empty())
            co_return fail("mcp_incomplete", kIncomplete);
        auto parsed = parse_json(body);
        if (!parsed)
            co_return fail("mcp_protocol", "Invalid JSON-RPC response");
        const json* rid = parsed->is_object() ? find_field(*parsed, "id") : nullptr;
        // The single answer must be to this very request; a body holding another id is refused,
        // not skipped.
        if (response_id(rid) != id)
            co_return fail("mcp_protocol", "Mismatched MCP response identity");
        co_return mcp_response_result(*parsed, s->secret_values);
    }
    StreamReading reading;
    auto end = co_await read_event_stream(s, std::move(stream), expects_answer, id, &reading);
    if (end)
        co_return std::move(*end);
    if (!expects_answer)
        co_return json::object();
    // Reached only when an answer is due and the stream ended without it.
    co_return co_await resume_event_stream(s, id, &reading);
}

} // namespace

Result<net::HttpClientPtr> make_mcp_http_client(const Executor& ex)
{
    net::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.user_agent = net::kUserAgent;
    // A redirect then comes back as its 3xx status, which map_mcp_http_status reports with the
    // target address.
    o.follow_redirects = false;
    return net::make_http_client(ex, o);
}

// Checks the address and headers and fills the session; no request is sent yet. One bad header
// fails the whole call, so a server is not contacted with part of its settings.
Result<std::shared_ptr<McpHttpSession>> open_http_session(const McpServer& server, net::HttpClientPtr client)
{
    auto address = server.url ? mcp_request_url(*server.url) : std::nullopt;
    if (!address || !boost::urls::parse_absolute_uri(*address))
        return fail("mcp_config", "This server's address is not usable; correct it in Settings");
    auto s = std::make_shared<McpHttpSession>();
    // The login environment is a stdio server's only.
    s->secret_values = mcp_secret_values(server, {});
    s->address = std::move(*address);
    s->client = std::move(client);
    for (const auto& [name, value] : server.headers) {
        // A header without a value is left out, not sent empty.
        if (!value)
            continue;
        auto l = lower(name);
        // These four are set by the request builders, and a user's copy would put a second one
        // beside them. Names are compared in lower case, so "Content-Type" is caught as well.
        if (l == "accept" || l == "content-type" || l == "mcp-session-id" || l == "mcp-protocol-version")
            continue;
        bool ok = valid_token(name);
        // Control characters other than tab are refused, since a line break would end the header
        // early. Bytes from 0x80 up are let through.
        for (unsigned char c : *value)
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                ok = false;
        if (!ok)
            return fail("mcp_config", "Invalid MCP header " + name);
        s->custom_headers.emplace_back(name, *value);
    }
    return s;
}

// The order of the cases decides the meaning. A 404 to "tools/list" sent with a session gives
// "mcp_session_expired", the same 404 to "initialize" gives "mcp_rejected", and a 500 gives
// "mcp_http" with an unknown outcome.
ApiError map_mcp_http_status(
    McpHttpSession& s, int status, const net::HttpHeaders& headers, const std::string& method, bool had_session)
{
    auto st = std::to_string(status);
    if (status >= 300 && status <= 399) {
        std::string target;
        // Secrets are masked before the address is shortened to 300 characters. If it holds other
        // than visible characters, the message names no target.
        if (auto loc = headers.get("location"); loc && visible_or_tab(*loc))
            target = " to " + utf8_first_chars(mask_secret_values_within(*loc, s.secret_values, 0, 300), 300);
        return ApiError { "mcp_rejected",
            "MCP server redirected the request" + target + " (HTTP " + st
                + "); it was not followed or executed. Use that address in Settings." };
    }
    // A server that restarted no longer knows the session it handed out; some answer 400 rather
    // than 404. Either way the request was not run, and a new session may carry it.
    if ((status == 404 || status == 400) && had_session && method != "initialize") {
        {
            // The flag makes mcp_connection_alive return false, and dropping the id keeps later
            // requests from sending it.
            std::lock_guard lock(s.m);
            s.expired = true;
            s.session_id.reset();
        }
        return ApiError { "mcp_session_expired",
            "MCP server no longer knows this session (HTTP " + st + "); the request was not processed" };
    }
    if (status == 400 || status == 401 || status == 403 || status == 404 || status == 405 || status == 429)
        return ApiError { "mcp_rejected",
            "MCP server rejected the request with HTTP " + st + "; it was not executed. No automatic replay." };
    return ApiError { "mcp_http",
        "MCP HTTP " + st + "; invocation outcome may be unknown. No automatic reconnection or invocation replay" };
}

// Turns a JSON-RPC response into its result or its error. An "error" of null counts as absent,
// while a "result" of null is a valid result.
Result<json> mcp_response_result(const json& message, const std::vector<std::string>& secrets)
{
    if (!message.is_object() || !message.contains("jsonrpc") || message["jsonrpc"] != "2.0")
        return fail("mcp_protocol", "Invalid JSON-RPC response");
    if (const json* e = find_field(message, "error"); e && !e->is_null())
        return fail(map_jsonrpc_error(*e, secrets));
    if (const json* r = find_field(message, "result"))
        return *r;
    return fail("mcp_protocol", "Missing MCP result");
}

// Sends one message over HTTP and waits for its answer, the stop signal or the timeout, whichever
// comes first.
awaitable<Result<json>> post_mcp_message(std::shared_ptr<McpHttpSession> session, std::string method, json params,
    bool expects_answer, SteadyDuration timeout, StopSignalPtr stop)
{
    if (!stop)
        stop = new_stop_signal();
    std::optional<std::uint64_t> id;
    json message { { "jsonrpc", "2.0" }, { "method", method }, { "params", std::move(params) } };
    if (expects_answer) {
        // Only a request gets an id. With the counter at 4, fetch_add returns 4 and the id is 5,
        // so concurrent requests on a session do not share one.
        id = session->next_id.fetch_add(1) + 1;
        message["id"] = *id;
    }
    bool had_session = false;
    {
        // Noted before sending, because the response may itself set a session id, and a 404 means
        // an expired session only if one was held beforehand.
        std::lock_guard lock(session->m);
        had_session = session->session_id.has_value();
    }
    // The index tells who won: 0 the exchange, 1 the stop signal, 2 the timeout. The time limit
    // covers ping replies and resumed streams too.
    auto raced = co_await race(exchange(session, method, std::move(message), expects_answer, id, had_session),
        wait_for_stop(stop), sleep_for(timeout));
    if (raced.index() == 1)
        co_return fail("stopped", "Stopped");
    if (raced.index() == 2)
        co_return fail("mcp_timeout", "MCP request timed out; invocation outcome may be unknown. No replay attempted.");
    co_return std::move(std::get<0>(raced));
}

} // namespace vindo::mcp
