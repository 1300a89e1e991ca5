#pragma once
// A blocking WebSocket client for benchmarks: just enough of RFC 6455 to talk to the hub over
// 127.0.0.1. Failures throw std::runtime_error; benchmarks have no caller to hand errors to.

#include <cstdint>
#include <string>

namespace vindo::bench {

// A TCP connection to 127.0.0.1:port with Nagle's delay off.
int connect_to(std::uint16_t port);
// Sends every byte (no SIGPIPE).
void send_all(int fd, const std::string& s);
// One masked text frame; payloads under 64 KiB.
std::string masked_text(const std::string& payload);
// Sends the upgrade request for /ws (with `extra_headers`, each ending in CRLF) and reads the
// response head, which it returns; what followed the head is left in `buffer`.
std::string websocket_upgrade(int fd, std::uint16_t port, const std::string& extra_headers, std::string& buffer);
// Reads one whole unmasked server frame and returns its payload; bytes
// beyond it stay in `buffer`.
std::string read_frame(int fd, std::string& buffer);

} // namespace vindo::bench
