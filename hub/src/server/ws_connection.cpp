#include "server/ws_connection.hpp"

#include <array>
#include <atomic>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api/dispatcher.hpp"
#include "server/client_connection.hpp"
#include "server/sessions.hpp"
#include "server/ws_frames.hpp"
#include "server/ws_request.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"

namespace vindo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A client that sends requests and never reads the replies is held here: replies wait in the
// out queue, then at most kMaxInFlight requests wait to put theirs there, and meanwhile the
// connection reads nothing more.
constexpr std::size_t kOutQueue = 64;
constexpr std::size_t kMaxInFlight = 64;
// Reads start small, so an idle connection holds little, and grow while the peer keeps filling them.
constexpr std::size_t kSmallRead = 4096;
constexpr std::size_t kLargeRead = 65536;
constexpr const char* kResync = R"({"ev":"resync"})";

// Payloads are shared: an event's text is the bus's own, and a queued frame never depends on
// how the channel moves its items.
struct OutFrame {
    std::uint8_t opcode = 1;
    std::shared_ptr<const std::string> payload;
};

OutFrame text_frame(std::string text)
{
    return OutFrame { 1, std::make_shared<const std::string>(std::move(text)) };
}

using OutChannel = asio::experimental::concurrent_channel<void(error_code, OutFrame)>;
// A one-slot wake-up: a signal sent while nobody waits is kept for the next wait, so the waiter
// re-polls its sources and never misses work that arrived between its poll and its wait.
using Wake = asio::experimental::concurrent_channel<void(error_code)>;

void signal(Wake& w)
{
    w.try_send(error_code {});
}

// State shared by the tasks of one connection.
struct Connection {
    Connection(asio::any_io_executor ex, tcp::socket s, std::shared_ptr<ServerState> st, std::string t)
        : socket(std::move(s))
        , state(std::move(st))
        , token(std::move(t))
        , client(std::make_shared<ClientConnection>())
        , out(std::make_shared<OutChannel>(ex, kOutQueue))
        , wake(std::make_shared<Wake>(ex, 1))
        , forwarder_done(std::make_shared<Wake>(ex, 1))
        , stopped(std::make_shared<Wake>(ex, 1))
    {
    }

    tcp::socket socket;
    std::shared_ptr<ServerState> state;
    std::string token;
    std::shared_ptr<ClientConnection> client;
    std::shared_ptr<OutChannel> out;
    std::shared_ptr<Wake> wake;
    std::shared_ptr<Wake> forwarder_done;
    // Raised once when the loop has left: a write that the peer does not take is abandoned.
    std::shared_ptr<Wake> stopped;
    std::optional<EventReceiver> events;
    std::atomic<bool> stop { false };
    std::atomic<bool> forwarder_ended { false };
    std::atomic<bool> session_ended { false };
    // Interrupts the loop's pending read when the session ends or the forwarder stops. Emitted and
    // bound only on the connection's strand.
    asio::cancellation_signal read_cancel;
    asio::cancellation_signal watcher_cancel;
};

// The request tasks of one connection, each with its own cancellation signal.
struct RequestSet {
    struct Entry {
        asio::any_io_executor strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    std::mutex mutex;
    std::map<std::uint64_t, Entry> running;
    std::uint64_t next = 0;
    std::shared_ptr<Wake> emptied;
    std::shared_ptr<Wake> freed;

    void finished(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        running.erase(id);
        signal(*freed);
        if (running.empty())
            signal(*emptied);
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return running.size();
    }
    void cancel_all()
    {
        std::lock_guard lock(mutex);
        for (auto& [id, e] : running)
            asio::post(e.strand, [sig = e.signal] { sig->emit(asio::cancellation_type::terminal); });
    }
};

asio::awaitable<error_code> write_all(tcp::socket& socket, const std::string& bytes)
{
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    co_return ec;
}

} // namespace

asio::awaitable<WsMessage> read_message(FrameReader& reader, tcp::socket& socket, asio::cancellation_slot slot)
{
    for (;;) {
        if (reader.input_pos < reader.input.size()) {
            std::optional<WsMessage> out;
            reader.input_pos += feed_frames(
                reader, reader.input.data() + reader.input_pos, reader.input.size() - reader.input_pos, out);
            if (reader.input_pos == reader.input.size()) {
                reader.input.clear();
                reader.input_pos = 0;
                if (reader.input.capacity() > 2 * kLargeRead)
                    std::string().swap(reader.input);
            }
            if (out)
                co_return std::move(*out);
        }
        // Bytes go into the reader as soon as they are read, so an abandoned wait loses nothing.
        std::size_t old = reader.input.size();
        std::size_t chunk = reader.input.capacity() - old >= kLargeRead ? kLargeRead : kSmallRead;
        reader.input.resize(old + chunk);
        auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(reader.input.data() + old, chunk), asio::bind_cancellation_slot(slot, use_tuple));
        reader.input.resize(old + n);
        // A peer that fills a small read gets a large one next.
        if (n == chunk && chunk == kSmallRead)
            reader.input.reserve(old + n + kLargeRead);
        if (n == 0 && ec) {
            WsMessage failure;
            failure.error = ec.message();
            co_return failure;
        }
    }
}

asio::awaitable<error_code> write_frame(tcp::socket& socket, std::uint8_t opcode, std::string_view payload)
{
    co_return co_await write_all(socket, encode_frame(opcode, payload));
}

asio::awaitable<void> send_close_frame(tcp::socket& socket, std::uint16_t code)
{
    std::string payload { static_cast<char>(code >> 8), static_cast<char>(code & 0xff) };
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await (write_frame(socket, 8, payload) || limit.async_wait(use_tuple));
}

namespace {

// Writes a frame: at once when the socket takes it, else waiting while the session is watched.
// True when the whole frame went out.
asio::awaitable<bool> write_watched(std::shared_ptr<Connection> c, const OutFrame& frame)
{
    // The header and the shared payload go out in one gathered write, without copying the payload.
    std::string head = frame_header(frame.opcode, frame.payload->size());
    std::array<asio::const_buffer, 2> parts { asio::buffer(head), asio::buffer(*frame.payload) };
    const std::size_t total = head.size() + frame.payload->size();
    error_code ec;
    std::size_t done = c->socket.write_some(parts, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        co_return false;
    if (done == total)
        co_return true;
    std::string rest
        = done < head.size() ? head.substr(done) + *frame.payload : frame.payload->substr(done - head.size());
    auto written = co_await (
        write_all(c->socket, rest) || wait_signed_out(c->state, c->token) || c->stopped->async_receive(use_tuple));
    co_return written.index() == 0 && !std::get<0>(written);
}

// Ends when the session does; then tells the loop and the forwarder.
asio::awaitable<void> watch_session(std::shared_ptr<Connection> c)
{
    co_await wait_signed_out(c->state, c->token);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        co_return;
    c->session_ended = true;
    signal(*c->wake);
    c->read_cancel.emit(asio::cancellation_type::terminal);
}

// The forwarder: the only writer of the socket.
asio::awaitable<void> forward_events(std::shared_ptr<Connection> c)
{
    auto& store = c->state->session_store;
    for (;;) {
        if (c->session_ended || !check_session(store, c->token)) {
            co_await send_close_frame(c->socket, 1008);
            break;
        }
        if (c->stop) {
            co_await send_close_frame(c->socket, 1000);
            break;
        }
        std::optional<OutFrame> frame;
        c->out->try_receive([&](error_code ec, OutFrame f) {
            if (!ec)
                frame = std::move(f);
        });
        bool bus_closed = false;
        if (!frame && c->events) {
            while (auto got = c->events->try_receive()) {
                if (got->kind == Received::Kind::Lagged) {
                    frame = text_frame(kResync);
                    break;
                }
                if (got->kind == Received::Kind::Closed) {
                    bus_closed = true;
                    break;
                }
                // Only events of the topics this connection follows are routed to its receiver.
                // Shares the bus's text instead of copying it per connection.
                frame = OutFrame { 1, std::shared_ptr<const std::string>(got->event, &got->event->json) };
                break;
            }
        }
        if (bus_closed)
            break;
        if (!frame) {
            co_await c->wake->async_receive(use_tuple);
            continue;
        }
        if (!co_await write_watched(c, *frame))
            break;
    }
    c->forwarder_ended = true;
    c->out->close();
    signal(*c->forwarder_done);
    c->read_cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> handle_ws_request(std::shared_ptr<Connection> c, std::string text)
{
    ordered_json reply;
    std::optional<std::string> reply_text; // a result already written as JSON
    auto request = read_ws_request(text);
    if (!request) {
        reply = reply_not_json();
    } else {
        const ApiError signed_out { "unauthorized", "This session was signed out" };
        // A request of a refused session never reaches the dispatcher. A sign-out while the
        // operation runs ends the connection's loop, which cancels this task where it waits.
        if (!check_session(c->state->session_store, c->token)) {
            reply = reply_error(request->rid, signed_out);
        } else {
            auto result = co_await dispatch_operation_reply(
                c->state, c->client, std::move(request->op), std::move(request->body));
            if (!check_session(c->state->session_store, c->token)) {
                reply = reply_error(request->rid, signed_out);
            } else if (result && std::holds_alternative<JsonText>(*result)) {
                reply_text = reply_success_text(request->rid, std::move(std::get<JsonText>(*result).text));
            } else if (result) {
                reply = reply_success(request->rid, std::move(std::get<ordered_json>(*result)));
            } else {
                reply = reply_error(request->rid, result.error());
            }
        }
    }
    auto out = text_frame(reply_text ? std::move(*reply_text) : dump_json(reply));
    auto [ec] = co_await c->out->async_send(error_code {}, out, use_tuple);
    if (!ec)
        signal(*c->wake);
}

} // namespace

asio::awaitable<void> run_websocket(
    tcp::socket socket, std::string initial, std::shared_ptr<ServerState> state, std::string token)
{
    auto ex = co_await asio::this_coro::executor;
    // Each request is its own task on the connection's strand: its reply reaches the writer
    // without waking another thread, and any wait (the blocking pool, the engine) frees the strand
    // for the reader, the writer and the other requests.
    auto c = std::make_shared<Connection>(ex, std::move(socket), state, token);
    if (state->hub && state->hub->bus) {
        c->events.emplace(subscribe_events(*state->hub->bus));
        c->events->set_waker([wake = c->wake] { signal(*wake); });
        {
            std::lock_guard lock(c->client->mutex);
            c->events->follow_topics(c->client->topics);
            c->client->topics_changed = [weak = std::weak_ptr<Connection>(c)](const std::set<std::string>& topics) {
                if (auto live = weak.lock())
                    live->events->follow_topics(topics);
            };
        }
    }
    c->socket.non_blocking(true);
    asio::co_spawn(ex, forward_events(c), asio::detached);
    asio::co_spawn(ex, watch_session(c), asio::bind_cancellation_slot(c->watcher_cancel.slot(), asio::detached));

    auto requests = std::make_shared<RequestSet>();
    requests->emptied = std::make_shared<Wake>(ex, 1);
    requests->freed = std::make_shared<Wake>(ex, 1);
    FrameReader reader;
    reader.input = std::move(initial);

    for (;;) {
        // Checked on the strand right before each read, so a signal emitted meanwhile is never lost.
        if (c->session_ended || c->forwarder_ended)
            break;
        if (requests->count() >= kMaxInFlight) {
            co_await requests->freed->async_receive(asio::bind_cancellation_slot(c->read_cancel.slot(), use_tuple));
            continue;
        }
        auto message = co_await read_message(reader, c->socket, c->read_cancel.slot());
        if (c->session_ended || c->forwarder_ended)
            break;
        bool leave = false;
        switch (message.kind) {
        case WsMessage::Kind::Text: {
            std::uint64_t id;
            RequestSet::Entry entry { ex, std::make_shared<asio::cancellation_signal>() };
            {
                std::lock_guard lock(requests->mutex);
                id = requests->next++;
                requests->running.emplace(id, entry);
            }
            asio::co_spawn(entry.strand, handle_ws_request(c, std::move(message.data)),
                asio::bind_cancellation_slot(
                    entry.signal->slot(), [requests, id](std::exception_ptr) { requests->finished(id); }));
            break;
        }
        case WsMessage::Kind::Ping: {
            OutFrame pong { 10, std::make_shared<const std::string>(std::move(message.data)) };
            auto [ec] = co_await c->out->async_send(error_code {}, pong, use_tuple);
            if (!ec)
                signal(*c->wake);
            break;
        }
        case WsMessage::Kind::Binary:
        case WsMessage::Kind::Pong:
            break;
        case WsMessage::Kind::Close:
        case WsMessage::Kind::Failure:
            leave = true;
            break;
        }
        if (leave)
            break;
    }

    // Requests still running are cancelled; their replies are never sent.
    while (requests->count() > 0) {
        requests->cancel_all();
        co_await requests->emptied->async_receive(use_tuple);
    }
    c->stop = true;
    signal(*c->wake);
    signal(*c->stopped);
    while (!c->forwarder_ended)
        co_await c->forwarder_done->async_receive(use_tuple);
    c->watcher_cancel.emit(asio::cancellation_type::terminal);
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
}

} // namespace vindo::server
