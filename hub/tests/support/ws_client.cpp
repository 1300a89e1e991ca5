/*
 * A small blocking WebSocket client that upgrades a loopback connection, builds frames byte by
 * byte and parses those that come back. All received bytes pass through one buffer: the handshake
 * leaves its surplus there, and the waiting methods append to it. Frames are cut from its front,
 * so whatever one call reads too much of is there for the next. A failed connection or upgrade
 * leaves the descriptor at -1, which makes sending fail.
 */
#include "ws_client.hpp"

#include "loopback.hpp"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vindo::test {

WsClient::WsClient(std::uint16_t port, const std::string& token)
{
    fd_ = connect_local(port);
    if (fd_ < 0)
        return;
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: vindo_hub_session="
        + token + "\r\n\r\n";
    send_all(fd_, req);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buffer_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p { fd_, POLLIN, 0 };
        // Waits in slices of 100 ms so that the five-second deadline is checked again even when
        // nothing arrives.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
    auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos || buffer_.rfind("HTTP/1.1 101", 0) != 0) {
        // Keeps whatever the server did say, so a test can look at a refusal.
        handshake_ = buffer_;
        ::close(fd_);
        fd_ = -1;
        return;
    }
    handshake_ = buffer_.substr(0, end + 4);
    // The server may send frames right behind its headers; those bytes stay buffered for next().
    buffer_.erase(0, end + 4);
}

WsClient::~WsClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The first byte goes out as given and nothing is checked, so tests can form unusual frames. The
// length takes the shortest form: 5 fits the second byte, while 300 becomes 126 followed by 1 and
// 44, high byte first.
std::string WsClient::frame(std::uint8_t first, const std::string& payload, bool masked)
{
    std::string f;
    f.push_back(static_cast<char>(first));
    std::uint64_t n = payload.size();
    char bit = masked ? static_cast<char>(0x80) : 0;
    if (n <= 125) {
        f.push_back(static_cast<char>(bit | static_cast<char>(n)));
    } else if (n <= 65535) {
        f.push_back(static_cast<char>(bit | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(bit | 127));
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    const unsigned char key[4] = { 1, 2, 3, 4 };
    if (masked)
        f.append(reinterpret_cast<const char*>(key), 4);
    // The mask repeats every four bytes: 'A' (0x41) at index 0 is sent as 0x40.
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return f;
}

bool WsClient::send_raw(const std::string& bytes)
{
    return fd_ >= 0 && send_all(fd_, bytes);
}

// Tries the buffer before the clock, so a complete frame is returned even with a timeout of 0. An
// empty result may mean a timeout, a closed connection or an error. Fragments are not joined.
std::optional<ServerFrame> WsClient::next(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (buffer_.size() >= 2) {
            std::size_t len = static_cast<unsigned char>(buffer_[1]) & 0x7f;
            std::size_t header = 2;
            if (len == 126) {
                header = 4;
                // Until the extended length has arrived, len is only a marker, and the header
                // check below keeps it from being used. Bytes 0x81 0x7e 0x01 0x2c give a length of
                // 300, so 304 bytes are needed.
                if (buffer_.size() >= 4)
                    len = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
            } else if (len == 127) {
                header = 10;
                if (buffer_.size() >= 10) {
                    len = 0;
                    for (int i = 2; i < 10; ++i)
                        len = (len << 8) | static_cast<unsigned char>(buffer_[i]);
                }
            }
            if (buffer_.size() >= header && buffer_.size() >= header + len) {
                ServerFrame f { static_cast<std::uint8_t>(buffer_[0]), buffer_.substr(header, len) };
                // Removes just this frame; the start of a following one stays in the buffer.
                buffer_.erase(0, header + len);
                return f;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0)
            return std::nullopt;
        pollfd p { fd_, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> WsClient::next_text_with(const std::string& needle, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // Each call gets only the time left, so a stream of other frames cannot extend the wait.
        // Frames that do not match are dropped.
        auto f = next(static_cast<int>(left.count()));
        if (!f)
            return std::nullopt;
        if (f->opcode() == 1 && f->payload.find(needle) != std::string::npos)
            return f->payload;
    }
}

bool WsClient::closed_within(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p { fd_, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // End of stream or a receive error counts as closed; a close frame alone does not, and is
        // buffered like other data.
        if (n <= 0)
            return true;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace vindo::test
