/*
 * Opens a loopback connection, upgrades it to a WebSocket and then exchanges frames on it. The
 * caller owns the descriptor and one buffer per connection, which has to start empty and go to
 * websocket_upgrade first and read_frame after, because bytes received early wait in it. Sending
 * and receiving both block.
 */
#include "support/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vindo::bench {

int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        auto n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

// A client has to mask what it sends. 0x81 marks a final text frame, and the top bit of the second
// byte says a mask follows. A 5-byte payload gives 0x85 there, a 200-byte one 0xfe followed by
// 0x00 0xc8.
std::string masked_text(const std::string& payload)
{
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    const char key[4] = { 9, 8, 7, 6 };
    f.append(key, 4);
    // XOR with the key, repeated every 4 bytes; the server undoes it with the same key.
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

std::string websocket_upgrade(int fd, std::uint16_t port, const std::string& extra_headers, std::string& buffer)
{
    send_all(fd,
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
            + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            + extra_headers + "\r\n");
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        char tmp[4096];
        auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            throw std::runtime_error("handshake failed");
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
    // The 4 takes the blank line into the head, so what stays in the buffer starts at a frame
    // boundary.
    std::size_t end = buffer.find("\r\n\r\n") + 4;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end);
    return head;
}

std::string read_frame(int fd, std::string& buffer)
{
    for (;;) {
        if (buffer.size() >= 2) {
            // The low 7 bits hold a length up to 125; 126 and 127 announce 2 or 8 further length
            // bytes, highest first, so 0x01 0x2c is 300. While those bytes are missing len is 0,
            // but the header check below still fails and more is received.
            std::size_t len = static_cast<unsigned char>(buffer[1]) & 0x7f;
            std::size_t header = 2;
            if (len == 126) {
                header = 4;
                len = buffer.size() >= 4 ? (static_cast<std::size_t>(static_cast<unsigned char>(buffer[2])) << 8)
                        | static_cast<unsigned char>(buffer[3])
                                         : 0;
            } else if (len == 127) {
                header = 10;
                len = 0;
                if (buffer.size() >= 10)
                    for (int i = 2; i < 10; ++i)
                        len = (len << 8) | static_cast<unsigned char>(buffer[i]);
            }
            if (buffer.size() >= header && buffer.size() >= header + len) {
                std::string payload = buffer.substr(header, len);
                buffer.erase(0, header + len);
                return payload;
            }
        }
        char tmp[65536];
        auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            throw std::runtime_error("connection closed");
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
}

} // namespace vindo::bench
