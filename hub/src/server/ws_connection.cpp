#include "server/ws_connection.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/dispatcher.hpp"
#include "server/client_connection.hpp"
#include "server/sessions.hpp"
#include "server/ws_connection_state.hpp"
#include "server/ws_frames.hpp"
#include "server/ws_inline.hpp"
#include "server/ws_request.hpp"
#include "server/ws_socket.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "util/async.hpp"
#include "util/exception_text.hpp"
#include "util/input_watch.hpp"
#include "util/util.hpp"

namespace vindo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Requests of one connection running at once; see kOutQueue.
constexpr std::size_t kMaxInFlight = 64;
constexpr const char* kResync = R"({"ev":"resync"})";

// The request tasks of one connection.
struct RequestSet {
    std::mutex mutex;
    std::map<std::uint64_t, TaskHandle> running;
    std::uint64_t next = 0;
    Notify emptied;
    std::shared_ptr<Notify> freed;

    void finished(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        running.erase(id);
        freed->notify_one();
        if (running.empty())
            emptied.notify_one();
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return running.size();
    }
    void cancel_all()
    {
        std::lock_guard lock(mutex);
        for (auto& [id, task] : running)
            task.cancel();
    }
};

// Reads the next message into `message`; false when the lane served the input while this waited
// and handed the loop what it left.
awaitable<bool> read_message(Connection& c, InputWatch* watch, WsMessage& message)
{
    FrameReader& reader = c.reader;
    WsSocket& socket = c.socket;
    asio::cancellation_slot slot = c.read_cancel.slot();
    // Why the read ends early: the connection is ending.
    const auto ended = [&c, &message] {
        if (!c.session_ended && !c.forwarder_ended && !c.going_away)
            return false;
        WsMessage failure;
        failure.error = "connection ended";
        message = std::move(failure);
        return true;
    };
    for (;;) {
        if (reader.buffer_wanted) {
            // Tens of megabytes are allocated (and a message's first pieces moved) on the pool.
            auto growing = run_blocking([old = take_buffer(reader), size = reader.buffer_wanted]() mutable {
                std::string grown;
                grown.reserve(size);
                grown.append(old);
                std::string().swap(old);
                return grown;
            });
            auto grown = co_await std::move(growing);
            if (!grown) {
                WsMessage failure;
                failure.error = grown.error().message;
                message = std::move(failure);
                co_return true;
            }
            give_buffer(reader, std::move(*grown));
            if (ended())
                co_return true;
        }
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
            if (out) {
                message = std::move(*out);
                co_return true;
            }
        }
        if (watch && reader.input_drained && reader.input.empty()) {
            // Nothing is pending: wait with the lane's other sockets, then read into the lane's
            // scratch and keep only what is left past a message, so an idle connection holds no
            // read buffer. Nothing is awaited between the read and the copy.
            auto waiting = wait_input(*watch, slot);
            error_code ec = co_await std::move(waiting);
            if (!ec && std::exchange(c.handed_over, false))
                co_return false;
            std::size_t n = 0;
            char* scratch = lane_scratch();
            if (!ec) {
                n = socket.read_some(asio::buffer(scratch, kLargeRead), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again)
                    continue;
            }
            if (n == 0 && ec) {
                WsMessage failure;
                failure.error = ec.message();
                message = std::move(failure);
                co_return true;
            }
            reader.input_drained = !ec && n < kLargeRead;
            std::optional<WsMessage> out;
            const std::size_t used = feed_frames(reader, scratch, n, out);
            if (used < n)
                reader.input.assign(scratch + used, n - used);
            if (out) {
                message = std::move(*out);
                co_return true;
            }
            continue;
        }
        if (watch && !reader.input_drained) {
            // The last read filled its buffer. Reads that keep filling are a large message coming
            // in: the lane goes round its other sockets between them, so reading it holds up no
            // other connection.
            co_await asio::post(asio::use_awaitable);
            if (ended())
                co_return true;
        }
        // Bytes go into the reader as soon as they are read, so an abandoned wait loses nothing.
        std::size_t old = reader.input.size();
        std::size_t chunk = reader.input.capacity() - old >= kLargeRead ? kLargeRead : kSmallRead;
        reader.input.resize(old + chunk);
        error_code ec;
        std::size_t n = 0;
        if (watch && reader.input_drained) {
            // The socket was left empty: wait for input with the lane's other sockets instead of
            // trying a read that would find nothing.
            auto waiting = wait_input(*watch, slot);
            ec = co_await std::move(waiting);
            if (!ec) {
                n = socket.read_some(asio::buffer(reader.input.data() + old, chunk), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    reader.input.resize(old);
                    continue;
                }
            }
        } else if (socket.fd >= 0) {
            // The last read filled its buffer: more may be there. A read that finds nothing marks
            // the socket empty, and the next one waits with the lane.
            n = socket.read_some(asio::buffer(reader.input.data() + old, chunk), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                reader.input.resize(old);
                reader.input_drained = true;
                continue;
            }
        } else {
            auto [read_ec, read_n] = co_await socket.socket.async_read_some(
                asio::buffer(reader.input.data() + old, chunk), asio::bind_cancellation_slot(slot, use_tuple));
            ec = read_ec;
            n = read_n;
        }
        reader.input.resize(old + n);
        reader.input_drained = !ec && n < chunk;
        // A peer that fills a small read gets a large one next.
        if (n == chunk && chunk == kSmallRead)
            reader.input.reserve(old + n + kLargeRead);
        if (n == 0 && ec) {
            WsMessage failure;
            failure.error = ec.message();
            message = std::move(failure);
            co_return true;
        }
    }
}

// Writes `head` then `payload` (the caller keeps both alive): at once when the socket takes them,
// else waiting while the session is watched. `written` bytes have already gone out. True when all
// went out.
awaitable<bool> write_parts_watched(
    std::shared_ptr<Connection> c, std::string_view head, std::string_view payload, std::size_t written)
{
    const std::size_t total = head.size() + payload.size();
    std::size_t done = written;
    if (done == 0) {
        error_code ec;
        done = c->socket.write_some(head, payload, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            co_return false;
    }
    if (done == total)
        co_return true;
    const std::string_view head_rest = head.substr(std::min(done, head.size()));
    const std::string_view payload_rest = payload.substr(done < head.size() ? 0 : done - head.size());
    // Until the rest is out the stream is mid-frame; a write abandoned here (or cancelled with its
    // task) leaves it so.
    c->broken = true;
    auto writing = write_all(c->socket, head_rest, payload_rest);
    auto signed_out = wait_signed_out(c->state, c->token);
    auto stopped = wait_for_stop(c->stopped);
    // The reader itself may be the writer, and then the connection's end cannot stop the write.
    auto server_stopping = wait_for_stop(c->state->tasks.stopping);
    auto written_rest
        = co_await race(std::move(writing), std::move(signed_out), std::move(stopped), std::move(server_stopping));
    const bool whole = written_rest.index() == 0 && !std::get<0>(written_rest);
    if (whole)
        c->broken = false;
    co_return whole;
}

// Writes a frame: at once when the socket takes it, else waiting while the session is watched.
// `written` bytes of it have already gone out by a write at once. True when the whole frame went out.
awaitable<bool> write_watched(std::shared_ptr<Connection> c, const OutFrame& frame, std::size_t written = 0)
{
    const std::string head = frame_header(frame.opcode, frame.payload->size());
    co_return co_await write_parts_watched(std::move(c), head, *frame.payload, written);
}

// Sends a frame in order behind those already queued: written at once when the writer is free and
// nothing waits before it, else queued for the forwarder (waiting for room when the queue is full).
// `written` bytes of it went out by a write at once made with the writer free, right before this
// call. False when the connection takes no more frames.
awaitable<bool> deliver(std::shared_ptr<Connection> c, OutFrame frame, std::size_t written = 0)
{
    if (written > 0 || writer_free(*c)) {
        c->writing = true;
        // Released however the write ends, a cancelled request task included.
        struct Release {
            Connection& c;
            ~Release()
            {
                c.writing = false;
                // A failed write ends the connection: the forwarder sees the stream broken and
                // writes no close frame.
                if (c.forwarder_deferred || c.broken) {
                    c.forwarder_deferred = false;
                    wake_forwarder(c);
                }
            }
        } release { *c };
        const bool ok = co_await write_watched(c, frame, written);
        if (!ok)
            c->broken = true;
        co_return ok;
    }
    if (c->out_closed)
        co_return false;
    auto queue = c->out_queue();
    if (queue->try_send(frame)) {
        wake_forwarder(*c);
        co_return true;
    }
    auto sending = queue->send(std::move(frame));
    if (!co_await std::move(sending))
        co_return false;
    wake_forwarder(*c);
    co_return true;
}

// The session has ended or the server is stopping: tells the loop and the forwarder. Called from
// the thread that signed out or stopped the server; the flags are set on the connection's strand.
void end_connection_from(std::weak_ptr<Connection> weak, const Executor& strand, bool sign_out)
{
    asio::post(strand, [weak = std::move(weak), sign_out] {
        auto c = weak.lock();
        if (!c)
            return;
        if (sign_out) {
            if (check_session(c->state->session_store, c->token))
                return;
            c->session_ended = true;
        } else {
            c->going_away = true;
        }
        wake_forwarder(*c);
        c->loop_wake->notify_one();
        c->read_cancel.emit(asio::cancellation_type::terminal);
    });
}

// Watches the server's stop and the session's sign-out with callbacks on their signals rather
// than a waiting task, so an idle connection keeps no coroutine for them.
void watch_session(const std::shared_ptr<Connection>& c, const Executor& strand)
{
    std::weak_ptr<Connection> weak = c;
    c->stopping_watch = c->state->tasks.stopping->on_stop([weak, strand] { end_connection_from(weak, strand, false); });
    auto& store = c->state->session_store;
    c->sign_out_watch = next_sign_out(store)->on_stop([weak, strand] { end_connection_from(weak, strand, true); });
    // A sign-out that came before the registration is found by this check.
    if (!check_session(store, c->token))
        end_connection_from(weak, strand, true);
}

// The frames waiting to go out, in their order: queued replies first, then events. Those ready
// together go out in one write (a turn's events come in bursts, and each write is a trip through
// the network stack, for the client too). A big frame ends the gathering, so that only the small
// ones before it are copied to join it. `bus_closed` when the event bus ended after them.
std::vector<OutFrame> take_ready_frames(Connection& c, bool& bus_closed)
{
    constexpr std::size_t kMaxFrames = 32;
    constexpr std::size_t kSmallFrame = 16 * 1024;
    std::vector<OutFrame> frames;
    std::size_t bytes = 0;
    while (frames.size() < kMaxFrames && bytes <= kSmallFrame) {
        std::optional<OutFrame> frame;
        if (c.out)
            frame = c.out->try_receive();
        if (!frame && c.events) {
            auto got = c.events->try_receive();
            if (!got)
                break;
            if (got->kind == Received::Kind::Lagged) {
                frames.push_back(text_frame(kResync));
                break;
            }
            if (got->kind == Received::Kind::Closed) {
                bus_closed = true;
                break;
            }
            // Only events of the topics this connection follows are routed to its receiver.
            // Shares the bus's text instead of copying it per connection.
            frame = OutFrame { 1, std::shared_ptr<const std::string>(got->event, &got->event->json) };
        }
        if (!frame)
            break;
        bytes += frame->payload->size();
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// The forwarder: the only writer of the socket.
awaitable<void> forward_events(std::shared_ptr<Connection> c)
{
    for (;;) {
        // A frame of another writer still going out is not broken yet, only unfinished.
        if (c->writing) {
            c->forwarder_deferred = true;
            if (!co_await c->wake->wait())
                break;
            continue;
        }
        if (c->broken)
            break;
        std::optional<std::uint16_t> close_code;
        if (c->session_ended || !session_valid(*c))
            close_code = 1008;
        else if (c->going_away)
            close_code = 1001;
        else if (c->stop)
            close_code = 1000;
        if (close_code) {
            c->writing = true;
            co_await send_close_frame(c->socket, *close_code);
            break;
        }
        bool bus_closed = false;
        const std::vector<OutFrame> frames = take_ready_frames(*c, bus_closed);
        if (frames.empty()) {
            if (bus_closed)
                break;
            if (!co_await c->wake->wait())
                break;
            continue;
        }
        c->writing = true;
        bool written = false;
        if (frames.size() == 1) {
            written = co_await write_watched(c, frames.front());
        } else {
            // The last frame's payload goes out from where it is; the others are small.
            std::string joined;
            for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
                joined += frame_header(frames[i].opcode, frames[i].payload->size());
                joined += *frames[i].payload;
            }
            joined += frame_header(frames.back().opcode, frames.back().payload->size());
            written = co_await write_parts_watched(c, joined, *frames.back().payload, 0);
        }
        c->writing = false;
        if (!written || bus_closed)
            break;
    }
    c->writing = true;
    c->forwarder_ended = true;
    c->out_closed = true;
    if (c->out)
        c->out->close();
    c->loop_wake->notify_one();
    c->read_cancel.emit(asio::cancellation_type::terminal);
}

bool large_reply(const OperationResult& result)
{
    if (const auto* text = std::get_if<JsonText>(&result))
        return text->text.size() >= kLargeReply;
    return large_result(std::get<ordered_json>(result));
}

awaitable<void> handle_ws_request(std::shared_ptr<Connection> c, WsRequest request)
{
    std::string reply;
    // A request of a refused session never reaches the dispatcher. A sign-out while the
    // operation runs ends the connection's loop, which cancels this task where it waits.
    if (!session_valid(*c)) {
        reply = reply_error(request.rid, signed_out_error());
    } else {
        std::optional<Result<OperationResult>> result;
        std::string failure;
        const std::string op = request.op;
        try {
            auto dispatching
                = dispatch_operation_reply(c->state, c->client, std::move(request.op), std::move(request.body));
            result.emplace(co_await std::move(dispatching));
        } catch (...) {
            // A cancelled request ends here without a reply; any other exception is a fault of
            // the operation, answered so the client is not left waiting.
            if (is_cancellation(std::current_exception()))
                throw;
            failure = describe_exception(std::current_exception());
        }
        if (!result) {
            reply = reply_error(request.rid, unexpected_failure(op, failure));
        } else if (!session_valid(*c)) {
            reply = reply_error(request.rid, signed_out_error());
        } else if (*result && large_reply(**result)) {
            // Written out on the blocking pool: a page of a long reply is tens of megabytes to
            // copy (a document, more to write), and this thread serves every other connection.
            auto writing = run_blocking([rid = request.rid, built = std::move(**result)]() mutable {
                if (auto* text = std::get_if<JsonText>(&built))
                    return reply_success_text(rid, std::move(text->text));
                return reply_success(rid, std::get<ordered_json>(built));
            });
            auto written = co_await std::move(writing);
            reply = written ? std::move(*written) : reply_error(request.rid, unexpected_failure(op, "stopped"));
        } else if (*result && std::holds_alternative<JsonText>(**result)) {
            reply = reply_success_text(request.rid, std::move(std::get<JsonText>(**result).text));
        } else if (*result) {
            reply = reply_success(request.rid, std::move(std::get<ordered_json>(**result)));
        } else {
            reply = reply_error(request.rid, result->error());
        }
    }
    auto sending = deliver(c, text_frame(std::move(reply)));
    co_await std::move(sending);
}

// One request task: its slot in the set is freed however the task ends.
awaitable<void> run_ws_request(
    std::shared_ptr<Connection> c, std::shared_ptr<RequestSet> requests, std::uint64_t id, WsRequest request)
{
    struct Finished {
        std::shared_ptr<RequestSet> requests;
        std::uint64_t id;
        ~Finished() { requests->finished(id); }
    } finished { requests, id };
    auto handling = handle_ws_request(std::move(c), std::move(request));
    co_await std::move(handling);
}

} // namespace

void wake_forwarder(Connection& c)
{
    if (c.forwarder.valid()) {
        c.wake->notify_one();
        return;
    }
    c.forwarder = spawn(c.strand, forward_events(c.shared_from_this()), "websocket writer");
    c.forwarder_started->store(true);
}

awaitable<void> run_websocket(tcp::socket socket, std::string initial, std::shared_ptr<ServerState> state,
    std::string token, [[maybe_unused]] std::shared_ptr<void> hold)
{
    auto ex = co_await asio::this_coro::executor;
    // Every task of the connection runs on the connection's strand: a request's reply reaches the
    // writer without waking another thread, and any wait (the blocking pool, the engine) frees the
    // strand for the reader, the writer and the other requests.
    auto c = std::make_shared<Connection>(std::move(socket), state, token, ex);
    if (state->hub && state->hub->bus) {
        c->events.emplace(subscribe_events(*state->hub->bus));
        // Runs on the publishing thread. The first event starts the forwarder on the strand; the
        // event is already queued, so the forwarder finds it whichever way it is woken.
        c->events->set_waker([weak = std::weak_ptr<Connection>(c), started = c->forwarder_started, wake = c->wake, ex] {
            if (started->load()) {
                wake->notify_one();
                return;
            }
            asio::post(ex, [weak] {
                if (auto on_strand = weak.lock())
                    wake_forwarder(*on_strand);
            });
        });
        {
            std::lock_guard lock(c->client->mutex);
            c->events->follow_topics(c->client->topics);
            c->client->topics_changed = [weak = std::weak_ptr<Connection>(c)](const std::set<std::string>& topics) {
                if (auto live = weak.lock())
                    live->events->follow_topics(topics);
            };
        }
    }
    c->socket.socket.non_blocking(true);
    c->socket.take_descriptor(ex);
    // Null off a lane: then every read is tried at once, as the socket's own wait does.
    std::shared_ptr<InputWatch> watch = c->socket.watch;
    watch_session(c, ex);

    auto requests = std::make_shared<RequestSet>();
    requests->freed = c->loop_wake;
    c->reader.input = std::move(initial);
    // A large text is checked off the lane with its parse, and its buffer made there.
    c->reader.unchecked_from = kLargeRequest;
    c->reader.buffer_off_lane_from = kLargeRequest;
    // A watch reports input already there when it starts, so the first read can wait with it.
    c->reader.input_drained = watch != nullptr;
    if (watch)
        serve_input_inline(*watch, [raw = c.get()] { return serve_arrived(*raw); });

    for (;;) {
        // Checked on the strand right before each read, so a signal emitted meanwhile is never lost.
        if (c->session_ended || c->forwarder_ended || c->going_away)
            break;
        if (c->left && c->left->reply) {
            auto [text, written] = std::move(*c->left->reply);
            c->left->reply.reset();
            c->taken();
            auto sending = deliver(c, text_frame(std::move(text)), written);
            if (!co_await std::move(sending))
                break;
            continue;
        }
        if (requests->count() >= kMaxInFlight) {
            (void)co_await c->loop_wake->wait();
            continue;
        }
        std::optional<WsRequest> request;
        bool is_text = false;
        bool large = false;
        WsMessage message;
        if (c->left && c->left->request) {
            request = std::move(c->left->request);
            c->left->request.reset();
            c->taken();
            is_text = true;
        } else if (c->left && c->left->message) {
            message = std::move(*c->left->message);
            c->left->message.reset();
            c->taken();
        } else {
            const bool read = co_await read_message(*c, watch.get(), message);
            if (c->session_ended || c->forwarder_ended || c->going_away)
                break;
            if (!read)
                continue;
        }
        if (message.kind == WsMessage::Kind::Text && message.data.size() >= kLargeRequest) {
            // Checked, parsed and freed on the pool: for a text of megabytes each takes long
            // enough to hold up every other connection of the lane.
            auto parsing = run_blocking([text = std::move(message.data), check = message.unchecked]() mutable {
                std::optional<std::optional<WsRequest>> out;
                if (!check || is_utf8(text))
                    out.emplace(read_ws_request(text));
                std::string().swap(text);
                return out;
            });
            auto parsed = co_await std::move(parsing);
            if (c->session_ended || c->forwarder_ended || c->going_away)
                break;
            // Not UTF-8: a protocol error, which ends the connection.
            if (parsed && !*parsed)
                break;
            // A parse that never finished (the pool is closing) answers as a text that is not JSON.
            if (parsed)
                request = std::move(**parsed);
            is_text = true;
            large = true;
        } else if (message.kind == WsMessage::Kind::Text) {
            request = read_ws_request(message.data);
            is_text = true;
        }
        bool leave = false;
        if (is_text) {
            std::string answered;
            if (answer_text(*c, request, answered)) {
                // What a large request answered here leaves behind is freed on the pool.
                if (large && request && !request->body.is_null()) {
                    auto left = std::make_shared<json>(std::move(request->body));
                    asio::post(blocking_executor(ex), [left] { json().swap(*left); });
                }
                // Most replies go out whole at once, with no task, queue or copy; the rest of one
                // cut short is delivered in order.
                std::size_t written = 0;
                if (writer_free(*c)) {
                    error_code ec;
                    written = write_at_once(*c, 1, answered, ec);
                    if (ec) {
                        c->broken = true;
                        wake_forwarder(*c);
                        break;
                    }
                    if (written == frame_header_size(answered.size()) + answered.size())
                        continue;
                }
                auto sending = deliver(c, text_frame(std::move(answered)), written);
                if (!co_await std::move(sending))
                    break;
                continue;
            }
            std::uint64_t id;
            {
                std::lock_guard lock(requests->mutex);
                id = requests->next++;
                requests->running.emplace(id, TaskHandle {});
            }
            auto task = spawn(ex, run_ws_request(c, requests, id, std::move(*request)), "websocket request");
            {
                // Unless it has already finished and left the set.
                std::lock_guard lock(requests->mutex);
                if (auto it = requests->running.find(id); it != requests->running.end())
                    it->second = std::move(task);
            }
            continue;
        }
        switch (message.kind) {
        case WsMessage::Kind::Ping: {
            OutFrame pong { 10, std::make_shared<const std::string>(std::move(message.data)) };
            auto sending = deliver(c, std::move(pong));
            if (!co_await std::move(sending))
                leave = true;
            break;
        }
        case WsMessage::Kind::Text:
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
        (void)co_await requests->emptied.wait();
    }
    c->stop = true;
    // Started now if it never was: it writes the close frame.
    wake_forwarder(*c);
    c->stopped->raise();
    (void)co_await c->forwarder.join();
    // No callback reaches the connection once it has ended.
    c->stopping_watch.reset();
    c->sign_out_watch.reset();
    if (watch)
        stop_watching(*watch);
    c->socket.close();
}

} // namespace vindo::server
