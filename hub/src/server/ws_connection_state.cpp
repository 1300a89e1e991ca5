#include "server/ws_connection_state.hpp"

#include "server/sessions.hpp"
#include "util/log.hpp"
#include "util/text_buffers.hpp"

namespace vindo::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A session found valid is checked again once the sign-out generation moves or this much time
// has passed, so its expiry is still seen and a busy connection does not take the store's lock
// several times per request.
constexpr std::int64_t kSessionRecheckMs = 1000;

} // namespace

OutFrame text_frame(std::string text)
{
    // A large text's buffer is kept for the next large reply once the frame is gone.
    if (text.capacity() >= kKeptTextMin)
        return OutFrame { 1,
            std::shared_ptr<const std::string>(new std::string(std::move(text)), [](std::string* sent) {
                give_back_text_buffer(std::move(*sent));
                delete sent;
            }) };
    return OutFrame { 1, std::make_shared<const std::string>(std::move(text)) };
}

bool session_valid(Connection& c)
{
    auto& store = c.state->session_store;
    // Read before the check: a sign-out that the check misses moves it.
    const std::uint64_t generation = store.generation->epoch();
    const std::int64_t now = store.clock.wall_ms();
    if (c.session_ok && generation == c.session_generation && now >= c.session_checked_at
        && now - c.session_checked_at < kSessionRecheckMs)
        return true;
    c.session_ok = check_session(store, c.token);
    c.session_generation = generation;
    c.session_checked_at = now;
    return c.session_ok;
}

bool writer_free(const Connection& c)
{
    return !c.writing && !c.broken && !c.out_closed && (!c.out || c.out->size() == 0);
}

// Writes as much of a frame as the socket takes now, without waiting: the header and the payload
// in one gathered write, the payload never copied. The bytes written; `ec` holds a failure other
// than a full socket.
std::size_t write_at_once(Connection& c, std::uint8_t opcode, std::string_view payload, error_code& ec)
{
    const std::string head = frame_header(opcode, payload.size());
    std::size_t done = c.socket.write_some(head, payload, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        ec.clear();
    return done;
}

ApiError signed_out_error()
{
    return ApiError { "unauthorized", "This session was signed out" };
}

ApiError unexpected_failure(const std::string& op, const std::string& failure)
{
    log_line("server", "request " + op + " failed: " + failure);
    return ApiError { "internal", "The operation failed unexpectedly" };
}

} // namespace vindo::server
