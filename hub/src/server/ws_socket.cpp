/*
 * Carries the bytes of WebSocket frames over one of two transports, chosen by `fd`: while it is
 * negative the asio socket does the work, and once take_descriptor has set it together with
 * `watch`, system calls on the bare descriptor do. An outgoing frame gets its header in
 * write_frame, and write_all then calls write_some until header and payload are both gone. On a
 * lane, reads and writes report a would-block error instead of suspending, and write_all turns
 * that error into a wait on the watch.
 */
#include "server/ws_socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/ws_frames.hpp"
#include "util/async.hpp"
#include "util/input_watch.hpp"
#include "util/lanes.hpp"

namespace vindo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What a send took, tried again when a signal interrupted it.
template <class Send> std::size_t sent(error_code& ec, Send send)
{
    for (;;) {
        const ssize_t n = send();
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            // A full socket buffer ends up here too, as a count of 0 with would-block, which
            // write_all takes as a cue to wait rather than as a failure.
            ec = error_code(errno, asio::error::get_system_category());
            return 0;
        }
    }
}

} // namespace

void WsSocket::take_descriptor(const Executor& ex)
{
    if (!lane_context(ex))
        return;
    error_code ec;
    // Read while the socket still holds the descriptor, since assign needs this protocol to put it
    // back if no watch can be had.
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec)
        return;
    // From here `taken` belongs to this function alone, so each way out must store it in `fd`,
    // return it to the socket or close it.
    const int taken = socket.release(ec);
    if (ec)
        return;
    watch = watch_input(ex, taken);
    if (watch) {
        fd = taken;
        return;
    }
    // Back into the socket, which then reads and waits as it does off a lane.
    socket.assign(local.protocol(), taken, ec);
    if (ec)
        ::close(taken);
}

std::size_t WsSocket::read_some(asio::mutable_buffer buffer, error_code& ec)
{
    if (fd < 0)
        return socket.read_some(buffer, ec);
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero bytes into an empty buffer is a success; into a buffer with room it means the peer
        // has ended its side, reported below as eof.
        if (n > 0 || (n == 0 && buffer.size() == 0)) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR)
            continue;
        ec = error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

std::size_t WsSocket::write_some(std::string_view head, std::string_view payload, error_code& ec)
{
    std::array<asio::const_buffer, 2> parts { asio::buffer(head), asio::buffer(payload) };
    if (fd < 0)
        return socket.write_some(parts, ec);
    // A small frame is copied whole and sent plainly: cheaper for the kernel than a gathered write.
    if (head.size() + payload.size() <= kSmallFrame) {
        char whole[kSmallFrame];
        std::copy(head.begin(), head.end(), whole);
        std::copy(payload.begin(), payload.end(), whole + head.size());
        return sent(ec, [&] { return ::send(fd, whole, head.size() + payload.size(), MSG_NOSIGNAL); });
    }
    // With a 10-byte head and a 200,000-byte payload, the payload is cut to 65,526 bytes, so the
    // call offers 65,536; the caller sends the rest from the returned count.
    if (head.size() >= kLaneWrite)
        payload = {};
    else if (payload.size() > kLaneWrite - head.size())
        payload = payload.substr(0, kLaneWrite - head.size());
    // iovec has no const form, but sendmsg only reads these bytes.
    std::array<iovec, 2> iov { iovec { const_cast<char*>(head.data()), head.size() },
        iovec { const_cast<char*>(payload.data()), payload.size() } };
    msghdr message {};
    message.msg_iov = iov.data();
    message.msg_iovlen = iov.size();
    return sent(ec, [&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
}

void WsSocket::close()
{
    if (fd >= 0) {
        if (watch)
            stop_watching(*watch);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        // Makes a second close, such as the destructor's, go to the emptied asio socket instead of
        // closing a number that may by then belong to another connection.
        fd = -1;
        return;
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Not inlined, so a coroutine never keeps one thread's address across a suspension.
[[gnu::noinline]] char* lane_scratch()
{
    // One buffer per thread, allocated at its first use and handed to every later caller on that
    // thread, so its contents do not outlast a suspension.
    thread_local std::unique_ptr<char[]> scratch;
    if (!scratch)
        scratch = std::make_unique<char[]>(kLargeRead);
    return scratch.get();
}

awaitable<error_code> write_all(WsSocket& socket, std::string_view head, std::string_view payload)
{
    if (socket.fd < 0) {
        std::array<asio::const_buffer, 2> parts { asio::buffer(head), asio::buffer(payload) };
        auto [ec, n] = co_await asio::async_write(socket.socket, parts, use_tuple);
        co_return ec;
    }
    for (;;) {
        error_code ec;
        std::size_t n = socket.write_some(head, payload, ec);
        // The count runs across both parts: 1,500 bytes taken from a 4-byte head and a 5,000-byte
        // payload remove the whole head and 1,496 bytes of payload.
        const std::size_t from_head = std::min(n, head.size());
        head.remove_prefix(from_head);
        payload.remove_prefix(n - from_head);
        if (head.empty() && payload.empty())
            co_return error_code {};
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            co_return ec;
        if (ec) {
            auto waiting = wait_output(*socket.watch);
            if (auto failed = co_await std::move(waiting))
                co_return failed;
        } else {
            // Behind whatever the lane has ready: another connection's request waits for one
            // write of this frame at most, not for all of it.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
}

awaitable<error_code> write_frame(WsSocket& socket, std::uint8_t opcode, std::string_view payload)
{
    // Kept in this coroutine's frame, and awaited here rather than passed on, because write_all
    // holds only views and may suspend many times.
    const std::string head = frame_header(opcode, payload.size());
    co_return co_await write_all(socket, head, payload);
}

awaitable<void> send_close_frame(WsSocket& socket, std::uint16_t code)
{
    // The code goes high byte first: 1000, or 0x03E8, becomes 0x03 then 0xE8.
    std::string payload { static_cast<char>(code >> 8), static_cast<char>(code & 0xff) };
    auto writing = write_frame(socket, 8, payload);
    co_await with_timeout(std::move(writing), std::chrono::milliseconds(100));
}

} // namespace vindo::server
