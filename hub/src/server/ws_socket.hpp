#pragma once
// The frame I/O of a WebSocket connection: its socket, read and written bare on a lane, and the
// writes of whole frames that wait for room.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "util/async.hpp"

namespace vindo {
class InputWatch;
}

namespace vindo::server {

// Reads start small, so an idle connection holds little, and grow while the peer keeps filling them.
constexpr std::size_t kSmallRead = 4096;
constexpr std::size_t kLargeRead = 65536;
// A request text from this size on is parsed on the blocking pool. Every WebSocket connection is
// served on one lane, and a document of megabytes (a tab snapshot to import) takes the parser tens
// of milliseconds, seconds under a sanitizer: every other client's request would wait for it.
constexpr std::size_t kLargeRequest = 65536;
// Frames up to this size are written from one copy on the stack.
constexpr std::size_t kSmallFrame = 1024;
// The most one write on a lane hands the kernel. The copy into the socket's buffer is the lane's
// work, and the buffer takes megabytes while its reader keeps up: a page of a long reply written in
// one go held every other connection for as long as that copy took, seconds on a loaded machine
// with a dozen such pages going out.
constexpr std::size_t kLaneWrite = 65536;

// The connection's socket. Off a lane, an asio socket. On a lane, the bare descriptor, followed by
// the lane's watch alone: the socket's own reads would re-arm their wait with the reactor each time.
struct WsSocket {
    explicit WsSocket(boost::asio::ip::tcp::socket s)
        : socket(std::move(s))
    {
    }
    WsSocket(const WsSocket&) = delete;
    WsSocket& operator=(const WsSocket&) = delete;
    ~WsSocket() { close(); }

    boost::asio::ip::tcp::socket socket; // closed once the descriptor has been taken from it
    int fd = -1;
    std::shared_ptr<InputWatch> watch; // set with `fd`

    // On a lane, takes the descriptor out of the socket, to be followed by the lane's watch alone;
    // the socket stays as it was off a lane or when that fails.
    void take_descriptor(const Executor& ex);

    std::size_t read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);

    // Never waits: `ec` is would_block when the socket takes nothing now. On a lane, writes at most
    // kLaneWrite bytes.
    std::size_t write_some(std::string_view head, std::string_view payload, boost::system::error_code& ec);

    // The watch must have stopped first: a descriptor number closed here may be reused at once.
    void close();
};

// The read buffer of the lane's thread, used only between a read and the copy of what is left.
// Not inlined, so a coroutine never keeps one thread's address across a suspension.
char* lane_scratch();

// The header's and the payload's unwritten ends, in one gathered write (a large payload is not
// copied to send its rest). On a lane, waits for room with the lane's watch, and lets the lane serve
// its other connections after each write: a long frame goes out in turns with their work.
boost::asio::awaitable<boost::system::error_code> write_all(
    WsSocket& socket, std::string_view head, std::string_view payload);

boost::asio::awaitable<boost::system::error_code> write_frame(
    WsSocket& socket, std::uint8_t opcode, std::string_view payload);

// A close frame with `code`, given up after a short while when the peer takes nothing.
boost::asio::awaitable<void> send_close_frame(WsSocket& socket, std::uint16_t code);

} // namespace vindo::server
