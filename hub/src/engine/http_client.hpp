#pragma once
// The hub's one HTTP client (providers, catalogs, MCP over HTTP, the knowledge endpoint,
// favicons). Transfers run on a shared connection pool driven by the runtime's io_context; a
// response body arrives as a stream of chunks that a coroutine pulls one at a time.
//
// Errors are ApiErrors:
//   "connect"    the transport's own description, when nothing of the request was sent (refused,
//                unresolved or timed-out connection, failed TLS handshake)
//   "http"       the transport's own description, once the request may have gone out (a broken
//                stream, a time-out while waiting for the answer, ...)
//   "invalid"    a request the client refuses to send (bad URL scheme, a header with CR/LF)
//   "refused"    the server on this machine is a process of an agent's sandbox (or could not be
//                shown not to be one): the connection was made, nothing of the request was sent
//   "stopped"    "Stopped": the caller's StopSignal was raised
//   "timeout"    no byte of the body arrived within the stream's idle limit
//   "too_large"  `http_fetch` only: the body exceeds the caller's cap
//
// Usage:
//   auto client = make_http_client(executor, {});
//   HttpRequest req { .method = "POST", .url = url, .headers = {...}, .body = text };
//   CO_TRY_ASSIGN(auto stream, co_await http_send(client, std::move(req), stop));
//   stream->set_idle_timeout(std::chrono::seconds(300));
//   for (;;) {
//       CO_TRY_ASSIGN(auto chunk, co_await stream->next_chunk());
//       if (!chunk) break;          // end of body
//       ...
//   }
// (Build the request in a named local: see the note on co_await temporaries in async.hpp.)

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/async.hpp"
#include "util/error.hpp"

namespace vindo::net {

inline constexpr const char* kUserAgent = "VindoHub/0.1.0";

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout { 30'000 };
    // The whole transfer; zero means no limit.
    std::chrono::milliseconds total_timeout { 0 };
    // Idle pooled connections older than this are not reused.
    std::chrono::seconds idle_pool { 90 };
    std::string user_agent = kUserAgent;
    bool follow_redirects = false;
    // Off: proxies named by the environment are ignored (for peers on this machine only).
    bool environment_proxy = true;
    // On: a request goes out on a connection to this machine only when a process outside the
    // hub's sandboxes holds the other end (an agent may listen on the port of a saved server
    // that is down). Off only for a client that itself runs in a sandbox, which cannot see
    // the processes outside it.
    bool refuse_sandboxed_servers = true;
};

struct HttpHeader {
    std::string name;
    std::string value;
    // A secret (authorization, keys): never logged.
    bool sensitive = false;
};

// Response headers; names compare without regard to case.
class HttpHeaders {
public:
    void add(std::string name, std::string value);
    // The first value of the header, if present.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// A body sent from shared, immutable pieces in their order: a retry sends the same pieces again
// and nothing copies them whole.
using BodyPieces = std::vector<std::shared_ptr<const std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // When not empty, the body is these pieces (and `body` is not sent).
    BodyPieces body_pieces;
    // Overrides the client's total time-out for this request when set.
    std::optional<std::chrono::milliseconds> total_timeout;
};

namespace detail {
struct HttpCore;
struct HttpTransfer;
} // namespace detail

class HttpClient;
using HttpClientPtr = std::shared_ptr<HttpClient>;

// Builds a client (its own connection pool) on `ex`. Fails with ("internal", ...) when the
// transport cannot be set up.
Result<HttpClientPtr> make_http_client(const Executor& ex, HttpClientOptions options);

// A response whose headers have arrived and whose body is still streaming. Dropping the last
// reference aborts the transfer.
class HttpStream {
public:
    HttpStream(std::shared_ptr<detail::HttpCore> core, std::shared_ptr<detail::HttpTransfer> t, StopSignalPtr stop);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    int status() const;
    const HttpHeaders& headers() const;
    // The protocol of the response: 1 for HTTP/1.x, 2 for HTTP/2 (0 when unknown).
    int http_version() const;

    // A read that waits this long for a chunk fails with "timeout", which ends the transfer. Zero
    // (the default) means never.
    void set_idle_timeout(SteadyDuration d);

    // The next piece of the body, nullopt at its end; errors as listed above. The idle limit
    // counts from this call.
    awaitable<Result<std::optional<std::string>>> next_chunk();
    // The next piece of the body if it has already arrived, without waiting; nothing otherwise
    // (also at the end of the body or after an error, which next_chunk reports).
    std::optional<std::string> ready_chunk();

    // Aborts the transfer; later reads fail with "stopped".
    void cancel();

private:
    std::shared_ptr<detail::HttpCore> core_;
    std::shared_ptr<detail::HttpTransfer> t_;
    StopSignalPtr stop_;
    StopRegistration stop_watch_;
    SteadyDuration idle_ {};
};
using HttpStreamPtr = std::shared_ptr<HttpStream>;

// Sends the request and waits for the response headers (any status). Raising `stop` (may be null)
// ends the transfer, and with it this wait or any read of the stream, with "stopped".
awaitable<Result<HttpStreamPtr>> http_send(HttpClientPtr client, HttpRequest request, StopSignalPtr stop);

struct HttpFetched {
    int status = 0;
    HttpHeaders headers;
    std::string body;
};

// Sends the request and reads the whole body. A declared Content-Length or a body above
// `max_bytes` fails with "too_large".
awaitable<Result<HttpFetched>> http_fetch(
    HttpClientPtr client, HttpRequest request, std::size_t max_bytes, StopSignalPtr stop);

} // namespace vindo::net
