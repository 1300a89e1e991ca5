#pragma once
// The state that the tasks of one WebSocket connection share, and the few steps on it that both
// the connection's loop and the lane serving its input inline take.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "server/client_connection.hpp"
#include "server/ws_frames.hpp"
#include "server/ws_request.hpp"
#include "server/ws_socket.hpp"
#include "store/events.hpp"
#include "util/async.hpp"
#include "util/error.hpp"

namespace vindo::server {

struct ServerState;

// A client that sends requests and never reads the replies is held here: replies wait in the
// out queue, then at most kMaxInFlight requests wait to put theirs there, and meanwhile the
// connection reads nothing more.
constexpr std::size_t kOutQueue = 64;

// Payloads are shared: an event's text is the bus's own, and a queued frame never depends on
// how the channel moves its items.
struct OutFrame {
    std::uint8_t opcode = 1;
    std::shared_ptr<const std::string> payload;
};

OutFrame text_frame(std::string text);

// State shared by the tasks of one connection. Their wake-ups are Notify permits: a notify sent
// while nobody waits is kept for the next wait, so the waiter re-polls its sources and never misses
// work that arrived between its poll and its wait.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(boost::asio::ip::tcp::socket s, std::shared_ptr<ServerState> st, std::string t, Executor strand_ex)
        : socket(std::move(s))
        , state(std::move(st))
        , token(std::move(t))
        , strand(std::move(strand_ex))
    {
    }

    WsSocket socket;
    std::shared_ptr<ServerState> state;
    std::string token;
    std::shared_ptr<ClientConnection> client = std::make_shared<ClientConnection>();
    // Frames waiting for the writer. Made when a frame first has to wait: most connections write
    // each frame at once and never need it.
    std::shared_ptr<Channel<OutFrame>> out;
    // Set on the strand when the forwarder ends: no frame is queued after it.
    bool out_closed = false;
    // The strand every task of the connection runs on.
    Executor strand;
    // The forwarder, started the first time it has something to do (wake_forwarder): most
    // connections write every frame at once and follow no event, and then never need it.
    TaskHandle forwarder;
    // Read by the event waker on the publishing thread, which holds no reference to the connection.
    std::shared_ptr<std::atomic<bool>> forwarder_started = std::make_shared<std::atomic<bool>>(false);
    // Wakes the forwarder: a frame was queued, an event arrived, or the connection is ending.
    std::shared_ptr<Notify> wake = std::make_shared<Notify>();
    // Wakes the reader loop while it waits for a free request slot or for the end.
    std::shared_ptr<Notify> loop_wake = std::make_shared<Notify>();
    // Raised once when the loop has left: a write that the peer does not take is abandoned.
    StopSignalPtr stopped = new_stop_signal();
    std::optional<EventReceiver> events;
    // The server's stop and the next sign-out reach the connection through these callbacks,
    // without a task of its own waiting for them.
    StopRegistration stopping_watch;
    StopRegistration sign_out_watch;
    std::atomic<bool> stop { false };
    std::atomic<bool> forwarder_ended { false };
    std::atomic<bool> session_ended { false };
    // The server is stopping: the connection is closed with 1001.
    std::atomic<bool> going_away { false };
    // Interrupts the loop's pending socket read when the session ends or the forwarder stops.
    // Emitted and bound only on the connection's strand (the tasks of one connection all run there).
    boost::asio::cancellation_signal read_cancel;

    // The rest are touched only on the strand.
    // Held by whoever is writing a frame (the forwarder, or a request answered where it was read),
    // so frames never interleave; left held once the forwarder starts closing.
    bool writing = false;
    // The forwarder found the writer held and waits to be woken when it is free.
    bool forwarder_deferred = false;
    // A frame was cut short: nothing more may be written, not even a close frame.
    bool broken = false;
    // The last full check of the session: its result, the sign-out generation and the time.
    bool session_ok = false;
    std::uint64_t session_generation = 0;
    std::int64_t session_checked_at = 0;

    // The reading state. While the loop waits for input, the lane may serve what arrives itself
    // (serve_arrived); what it could not finish is handed to the loop below, to be taken in this
    // order: the rest of a reply, then a message or request, then the bytes left in `reader`.
    FrameReader reader;
    bool handed_over = false;
    // Allocated only while something is left, so an idle connection does not carry it.
    struct Left {
        std::optional<std::pair<std::string, std::size_t>> reply; // text, bytes already written
        std::optional<WsMessage> message;
        std::optional<WsRequest> request;
    };
    std::unique_ptr<Left> left;

    Left& leave() { return left ? *left : *(left = std::make_unique<Left>()); }
    const std::shared_ptr<Channel<OutFrame>>& out_queue()
    {
        if (!out)
            out = std::make_shared<Channel<OutFrame>>(kOutQueue);
        return out;
    }
    // Drops the record once the loop has taken everything from it.
    void taken()
    {
        if (left && !left->reply && !left->message && !left->request)
            left.reset();
    }
};

// On the strand: starts the forwarder, or wakes it when it runs.
void wake_forwarder(Connection& c);

// The session is still signed in, checked fully only now and then.
bool session_valid(Connection& c);

// The writer is free and no frame waits: a frame may go out now, ahead of nothing.
bool writer_free(const Connection& c);

// Writes as much of a frame as the socket takes now, without waiting: the header and the payload
// in one gathered write, the payload never copied. The bytes written; `ec` holds a failure other
// than a full socket.
std::size_t write_at_once(Connection& c, std::uint8_t opcode, std::string_view payload, boost::system::error_code& ec);

ApiError signed_out_error();
// Logs an operation's unexpected failure; the error the client is answered with.
ApiError unexpected_failure(const std::string& op, const std::string& failure);

} // namespace vindo::server
