#include "server/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/request_parser.hpp"
#include "server/router.hpp"
#include "server/sessions.hpp"
#include "server/ws_connection.hpp"
#include "util/async.hpp"
#include "util/exception_text.hpp"
#include "util/lanes.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace vindo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool is_loopback_peer(const asio::ip::address& address)
{
    if (address.is_v4())
        return address.to_v4().to_bytes()[0] == 127;
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

namespace {

class ParserBody final : public BodySource {
public:
    ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser)
        : stream_(stream)
        , buffer_(buffer)
        , parser_(parser)
    {
    }

    awaitable<std::optional<std::string>> read_body(std::size_t limit, std::chrono::milliseconds deadline) override
    {
        // A declared length is checked here: the head was read with no limit on it.
        if (auto declared = parser_.content_length(); declared && *declared > limit)
            co_return std::nullopt;
        parser_.body_limit(limit);
        // The deadline cancels the read instead of closing the socket, as the stream's own expiry
        // would: the refusal must still reach the client. The timer's handler runs on the
        // connection's strand, as this coroutine does, so it sees the flag as the read left it.
        asio::steady_timer timer(stream_.get_executor(), deadline);
        auto reading = std::make_shared<bool>(true);
        timer.async_wait([reading, socket = &stream_.socket()](boost::system::error_code ec) {
            if (!ec && *reading) {
                boost::system::error_code ignored;
                socket->cancel(ignored);
            }
        });
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
        *reading = false;
        timer.cancel();
        if (ec)
            co_return std::nullopt;
        co_return std::move(parser_.request.body);
    }

    // The next request can be read only when this one's body was read to its end.
    bool framing_intact() const { return parser_.is_done(); }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
};

// Reads and drops what the client still sends after the answer, for a short while: closing with
// unread bytes would reset the connection, and the client could lose the answer with it.
awaitable<void> drain_before_close(beast::tcp_stream& stream)
{
    constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;
    stream.expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    char scratch[16384];
    while (drained < kDrainLimit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec)
            break;
        drained += n;
    }
    stream.expires_never();
}

bool status_without_body(unsigned status)
{
    return status == 101 || status == 204 || status == 304 || status < 200;
}

// The cached file that answers this request exactly as the router would, or none. Only a GET or HEAD
// for our own host, from no foreign origin, outside the routes of their own, qualifies; the file
// must still carry the stamp it was cached with.
std::shared_ptr<const CachedStaticFile> cached_static_answer(const ServerState& state, const HttpRequest& request)
{
    if (state.trace_scripts || !state.static_cache || (request.method != "GET" && request.method != "HEAD"))
        return nullptr;
    if (request.path == "/knowledge" || request.path == "/login" || request.path == "/session" || request.path == "/ws")
        return nullptr;
    auto host = header_text(request.headers, "host");
    if (!host || (*host != state.hosts[0] && *host != state.hosts[1]))
        return nullptr;
    auto origin = header_text(request.headers, "origin");
    if (origin && *origin != state.origins[0] && *origin != state.origins[1])
        return nullptr;
    auto stamp = stat_static_file(state.web, request.path);
    if (!stamp)
        return nullptr;
    auto entry = state.static_cache->find(stamp->relative);
    if (!entry || !entry->stamp.same_file(*stamp))
        return nullptr;
    return entry;
}

// Agents run as the hub's own user: a session cookie read from a browser profile, or a login link,
// would hand them the hub (an unconfined terminal over the WebSocket). Only `/knowledge`, with its
// own grant, answers their programs. Decided once per connection, on its first other request, by
// who holds the connecting socket then; a connection whose holder cannot be shown to be outside
// the sandboxes is refused.
awaitable<bool> from_sandbox(const std::shared_ptr<ServerState>& state, int fd)
{
    std::function<bool()> check = [hints = state->far_end_hints, fd] {
        return net::far_end_of_socket(fd, net::HubRole::Server, *hints) == net::FarEnd::Sandboxed;
    };
    auto checking = run_blocking(std::move(check));
    auto checked = co_await std::move(checking);
    co_return !checked || *checked;
}

// The upgraded socket on the strand of the WebSocket lane, and whether it moved there; nothing
// when it could not be moved (it is closed then).
std::optional<std::pair<tcp::socket, bool>> move_to_websocket_lane(tcp::socket socket)
{
    auto here = socket.get_executor();
    auto lane = websocket_executor(here);
    if (&asio::query(lane, asio::execution::context) == &asio::query(here, asio::execution::context))
        return std::make_pair(std::move(socket), false);
    boost::system::error_code ec;
    auto protocol = socket.local_endpoint(ec).protocol();
    if (ec)
        return std::nullopt;
    auto fd = socket.release(ec);
    if (ec)
        return std::nullopt;
    tcp::socket moved(asio::make_strand(lane));
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return std::make_pair(std::move(moved), true);
}

// Counts one task of the server for stop_server while it lives; the last one out wakes it.
class Running {
public:
    explicit Running(std::shared_ptr<ServerState> state)
        : state_(std::move(state))
    {
        std::lock_guard lock(state_->tasks.mutex);
        ++state_->tasks.running;
    }
    Running(Running&&) noexcept = default;
    Running& operator=(Running&&) = delete;
    ~Running()
    {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->tasks.mutex);
            --state_->tasks.running;
        }
        state_->tasks.idle.notify_all();
    }

private:
    std::shared_ptr<ServerState> state_;
};

// One served connection as the accept loop sees it. `idle` and `since` are written on the
// connection's strand and read under the table's lock; `strand` and `evicted` are guarded by it.
struct ConnectionEntry {
    std::uint64_t id = 0;
    asio::any_io_executor strand; // the connection task's, once it has started
    bool evicted = false;
    std::atomic<bool> idle { true };
    std::atomic<bool> upgraded { false };
    std::atomic<std::int64_t> since { 0 };
    // Set on the strand: the stream is gone (false) or may be closed by an eviction (true).
    beast::tcp_stream* stream = nullptr;
};

std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The connections being served. At the cap, a new connection takes the place of the one that has
// waited longest for a request head without having become a WebSocket: idle connections from
// anybody can never keep a signed-in client out.
struct ConnectionTable {
    std::mutex mutex;
    std::list<std::shared_ptr<ConnectionEntry>> live;
    std::uint64_t next = 0;
    std::size_t cap = 0;
    StopSignalPtr stopping;

    // A new entry, or none when every connection is busy or a WebSocket.
    std::shared_ptr<ConnectionEntry> admit()
    {
        std::shared_ptr<ConnectionEntry> evicted;
        asio::any_io_executor evicted_strand;
        auto entry = std::make_shared<ConnectionEntry>();
        {
            std::lock_guard lock(mutex);
            if (live.size() >= cap) {
                auto oldest = live.end();
                for (auto it = live.begin(); it != live.end(); ++it) {
                    if (!(*it)->idle || (*it)->upgraded)
                        continue;
                    if (oldest == live.end() || (*it)->since < (*oldest)->since)
                        oldest = it;
                }
                if (oldest == live.end())
                    return nullptr;
                evicted = *oldest;
                evicted->evicted = true;
                evicted_strand = evicted->strand;
                live.erase(oldest);
            }
            entry->id = next++;
            entry->since = steady_ms();
            live.push_back(entry);
        }
        // A connection whose task has not started yet sees `evicted` when it does.
        if (evicted && evicted_strand)
            asio::post(evicted_strand, [evicted] {
                if (evicted->stream)
                    evicted->stream->socket().close();
            });
        return entry;
    }

    // The connection's task has started on `strand`; false when it was evicted or the server is
    // stopping. Checked under the lock that close_all takes, so a stop never misses a connection.
    bool started(const std::shared_ptr<ConnectionEntry>& entry, asio::any_io_executor strand)
    {
        std::lock_guard lock(mutex);
        if (entry->evicted || stopping->is_stopped())
            return false;
        entry->strand = std::move(strand);
        return true;
    }

    // Closes the socket of every connection still reading or answering requests; a WebSocket has
    // left the table's stream and ends by its own watch of the stop.
    void close_all()
    {
        std::lock_guard lock(mutex);
        for (auto& entry : live)
            if (entry->strand)
                asio::post(entry->strand, [entry] {
                    if (entry->stream)
                        entry->stream->socket().close();
                });
    }

    void leave(const std::shared_ptr<ConnectionEntry>& entry)
    {
        std::lock_guard lock(mutex);
        live.remove(entry);
    }
};

// Marks the entry's stream gone before the stream itself is destroyed (declared after it).
struct EntryGuard {
    EntryGuard(std::shared_ptr<ConnectionTable> t, std::shared_ptr<ConnectionEntry> e)
        : table(std::move(t))
        , entry(std::move(e))
    {
    }
    EntryGuard(EntryGuard&& o) noexcept
        : table(std::move(o.table))
        , entry(std::move(o.entry))
    {
    }
    EntryGuard& operator=(EntryGuard&&) = delete;
    std::shared_ptr<ConnectionTable> table;
    std::shared_ptr<ConnectionEntry> entry;
    ~EntryGuard()
    {
        if (!entry)
            return;
        entry->stream = nullptr;
        table->leave(entry);
    }
};

// What an upgraded connection keeps while its WebSocket runs.
struct UpgradedHold {
    UpgradedHold(Running r, EntryGuard g)
        : running(std::move(r))
        , guard(std::move(g))
    {
    }
    Running running;
    EntryGuard guard;
};

// The router's answer; a route that throws is logged and answered as an internal error.
awaitable<HttpResponse> route_guarded(std::shared_ptr<ServerState> state, HttpRequest request, BodySource& body)
{
    std::string what = request.method + " " + request.path;
    std::string failure;
    try {
        auto routing = route_request(state, std::move(request), body);
        co_return co_await std::move(routing);
    } catch (...) {
        if (is_cancellation(std::current_exception()))
            throw;
        failure = describe_exception(std::current_exception());
    }
    log_line("server", "request " + what + " failed: " + failure);
    HttpResponse response = text_response(500, "Internal error");
    add_security_headers(*state, response);
    co_return response;
}

// Parameters are destroyed after the frame's locals: `running` is released last.
awaitable<void> serve_admitted(Running running, tcp::socket socket, std::shared_ptr<ServerState> state,
    std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionEntry> entry)
{
    beast::tcp_stream stream(std::move(socket));
    EntryGuard guard { table, entry };
    if (entry) {
        if (!table->started(entry, co_await asio::this_coro::executor))
            co_return;
        entry->stream = &stream;
    }
    beast::flat_buffer buffer;
    buffer.reserve(8192);
    // A new connection has waited for its first head since it was admitted, not since its task
    // started: tasks start on different lanes in no set order, and the eviction must follow the
    // order connections came in.
    bool first_head = true;
    std::optional<bool> sandboxed_peer;
    for (;;) {
        if (state->tasks.stopping->is_stopped())
            co_return;
        std::optional<RequestParser> parser;
        parser.emplace();
        prepare_head_read(*parser);
        if (entry) {
            if (!std::exchange(first_head, false))
                entry->since = steady_ms();
            entry->idle = true;
        }
        stream.expires_after(state->head_deadline);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
        stream.expires_never();
        if (entry)
            entry->idle = false;
        if (ec) {
            if (ec == http::error::header_limit) {
                http::response<http::string_body> refuse { http::status::request_header_fields_too_large, 11 };
                refuse.keep_alive(false);
                refuse.prepare_payload();
                co_await http::async_write(stream, refuse, use_tuple);
            }
            co_return;
        }
        bool keep_alive = parser->keep_alive();
        HttpRequest request = std::move(parser->request);
        bool head_only = request.method == "HEAD";
        ParserBody body(stream, buffer, *parser);
        if (request.path != "/knowledge" && !sandboxed_peer)
            sandboxed_peer = co_await from_sandbox(state, stream.socket().native_handle());
        const bool refused = request.path != "/knowledge" && *sandboxed_peer;

        // A file served before is answered here from memory: its prebuilt head and body in one
        // gathered write, or a 304 when the client already holds this version.
        std::shared_ptr<const CachedStaticFile> cached;
        if (keep_alive && parser->is_done() && !refused)
            cached = cached_static_answer(*state, request);
        auto if_none_match = cached ? header_text(request.headers, "if-none-match") : std::nullopt;
        if (cached && if_none_match != cached->etag) {
            if (entry) {
                entry->since = steady_ms();
                entry->idle = true;
            }
            std::array<asio::const_buffer, 2> parts { asio::buffer(cached->head),
                head_only ? asio::const_buffer() : asio::buffer(cached->body) };
            auto [wec, wn] = co_await asio::async_write(stream, parts, use_tuple);
            if (entry)
                entry->idle = false;
            if (wec)
                co_return;
            continue;
        }
        HttpResponse response;
        if (refused) {
            response = text_response(403, "The hub does not answer programs run by its agents");
            add_security_headers(*state, response);
            keep_alive = false;
        } else if (cached) {
            response.status = 304;
            response.headers.emplace_back("etag", cached->etag);
            add_security_headers(*state, response);
        } else {
            // A stop cancels the route where it waits; the request is then left unanswered.
            auto routing = route_guarded(state, std::move(request), body);
            auto stopping = wait_for_stop(state->tasks.stopping);
            auto routed = co_await race(std::move(routing), std::move(stopping));
            if (routed.index() != 0)
                co_return;
            response = std::move(std::get<0>(routed));
        }

        // A body this route did not read leaves the stream's framing unknown: answer and close.
        bool body_left = !body.framing_intact();
        if (body_left)
            keep_alive = false;

        http::response<http::string_body> out;
        out.version(11);
        out.result(response.status);
        for (auto& [name, value] : response.headers)
            out.insert(name, value);
        bool upgrade = response.status == 101 && response.upgrade_token.has_value();
        if (!status_without_body(response.status)) {
            out.content_length(response.body.size());
            if (!head_only)
                out.body() = std::move(response.body);
        }
        if (!upgrade)
            out.keep_alive(keep_alive);
        if (response.status == 200 && response.static_file && keep_alive && !state->trace_scripts && state->static_cache
            && response.body.size() <= StaticFileCache::kMaxFileBytes) {
            auto keep = std::make_shared<CachedStaticFile>();
            keep->stamp = std::move(*response.static_file);
            keep->etag = entity_tag(keep->stamp.size, keep->stamp.mtime_ns);
            std::ostringstream head;
            head << out.base();
            keep->head = head.str();
            keep->body = head_only ? std::move(response.body) : out.body();
            state->static_cache->store(std::move(keep));
        }
        // A client that does not read its answer waits like one that sends nothing; a signed-in
        // client being upgraded is never taken for one.
        if (entry) {
            entry->since = steady_ms();
            entry->upgraded = upgrade;
            entry->idle = !upgrade;
        }
        auto [wec, wn] = co_await http::async_write(stream, out, use_tuple);
        if (entry)
            entry->idle = false;
        if (wec)
            co_return;
        if (upgrade) {
            std::string initial(static_cast<const char*>(buffer.data().data()), buffer.size());
            // The connection may stay open for days: what only the HTTP exchange needed goes now.
            buffer.consume(buffer.size());
            buffer.shrink_to_fit();
            std::string token = std::move(*response.upgrade_token);
            out = {};
            response = {};
            if (entry)
                entry->stream = nullptr;
            auto socket = stream.release_socket();
            auto moved = move_to_websocket_lane(std::move(socket));
            if (!moved)
                co_return;
            // The WebSocket holds the connection's count and its place in the table until it ends;
            // this exchange ends now, so an idle WebSocket keeps nothing of it.
            auto hold = std::make_shared<UpgradedHold>(std::move(running), std::move(guard));
            auto lane = moved->first.get_executor();
            spawn(lane,
                run_websocket(std::move(moved->first), std::move(initial), state, std::move(token), std::move(hold)),
                "websocket");
            co_return;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            if (body_left)
                co_await drain_before_close(stream);
            co_return;
        }
    }
}

} // namespace

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerState> state)
{
    Running running(state);
    auto serving = serve_admitted(std::move(running), std::move(socket), std::move(state), nullptr, nullptr);
    co_await std::move(serving);
}

std::size_t connection_cap_for(std::uint64_t descriptor_limit)
{
    // Descriptors stay free for the database, the tools' files and their children: at least 256,
    // and an eighth of a large limit, since more connections mean more work running beside them.
    // The ceiling bounds what idle connections can hold: about 9 KB of hub memory each (8,192
    // of them take under 100 MB), besides the kernel's socket buffers.
    constexpr std::uint64_t kReserve = 256;
    constexpr std::uint64_t kCeiling = 8192;
    const std::uint64_t reserve = std::max(kReserve, descriptor_limit / 8);
    std::uint64_t cap = descriptor_limit > reserve * 2 ? descriptor_limit - reserve : descriptor_limit / 2;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, 16, kCeiling));
}

std::uint64_t raise_descriptor_limit()
{
    struct rlimit limit { };
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some systems report no hard limit but refuse a soft limit above their own maximum.
        if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur > 1'048'576)
            raised.rlim_cur = 1'048'576;
        while (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            raised.rlim_cur /= 2;
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? 1'048'576 : static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

awaitable<void> accept_connections(
    [[maybe_unused]] Running running, tcp::acceptor listener, std::shared_ptr<ServerState> state)
{
    // Closed before `running` is released, whatever order the parameters are destroyed in: once
    // stop_server returns, the port takes no more connections.
    struct CloseOnExit {
        tcp::acceptor& listener;
        ~CloseOnExit()
        {
            boost::system::error_code ignored;
            listener.close(ignored);
        }
    } close_on_exit { listener };
    auto table = std::make_shared<ConnectionTable>();
    table->stopping = state->tasks.stopping;
    {
        // Registered before the stop is checked: a stop raised later runs the hook.
        std::lock_guard lock(state->tasks.mutex);
        state->tasks.on_stop.push_back([weak = std::weak_ptr<ConnectionTable>(table)] {
            if (auto live = weak.lock())
                live->close_all();
        });
    }
    table->cap = state->max_connections;
    if (table->cap == 0) {
        struct rlimit limit { };
        table->cap = connection_cap_for(::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<std::uint64_t>(limit.rlim_cur)
                : 1024);
    }
    auto executor = listener.get_executor();
    for (;;) {
        // The socket's own strand, on a lane: its stream's timer and the connection's tasks all
        // run there, on one thread.
        auto accepting = listener.async_accept(asio::make_strand(connection_executor(executor)), use_tuple);
        auto stopping = wait_for_stop(state->tasks.stopping);
        auto accepted = co_await race(std::move(accepting), std::move(stopping));
        if (accepted.index() != 0)
            co_return;
        auto [ec, socket] = std::move(std::get<0>(accepted));
        if (ec) {
            // Out of descriptors or kernel memory: accepting again at once would spin at full speed
            // until a connection closes.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space
                || ec == asio::error::no_memory) {
                if (!co_await sleep_for(std::chrono::milliseconds(50)))
                    co_return;
            }
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                co_return;
            continue;
        }
        // Asio accepts without close-on-exec.
        set_close_on_exec(socket.native_handle());
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec || !is_loopback_peer(peer.address())) {
            socket.close(peer_ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), peer_ec);
        auto entry = table->admit();
        if (!entry) {
            socket.close(peer_ec);
            continue;
        }
        auto socket_executor = socket.get_executor();
        Running counted(state);
        spawn(socket_executor, serve_admitted(std::move(counted), std::move(socket), state, table, std::move(entry)),
            "connection");
    }
}

} // namespace

awaitable<void> serve_connections(tcp::acceptor listener, std::shared_ptr<ServerState> state)
{
    Running running(state);
    auto accepting = accept_connections(std::move(running), std::move(listener), std::move(state));
    co_await std::move(accepting);
}

TaskHandle start_server(const Executor& ex, tcp::acceptor listener, std::shared_ptr<ServerState> state)
{
    Running running(state);
    return spawn(ex, accept_connections(std::move(running), std::move(listener), std::move(state)), "accept loop");
}

bool stop_server(ServerState& state, std::chrono::milliseconds limit)
{
    state.tasks.stopping->raise();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(state.tasks.mutex);
        hooks.swap(state.tasks.on_stop);
    }
    for (auto& hook : hooks)
        hook();
    std::unique_lock lock(state.tasks.mutex);
    return state.tasks.idle.wait_for(lock, limit, [&] { return state.tasks.running == 0; });
}

} // namespace vindo::server
