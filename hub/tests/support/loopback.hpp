#pragma once
// Raw TCP on 127.0.0.1 for tests that speak HTTP or WebSocket bytes themselves.

#include <cstdint>
#include <string>

namespace vindo::test {

// A connected socket, or -1.
int connect_local(std::uint16_t port);
bool send_all(int fd, const std::string& bytes);
// Everything the peer sends until it closes or the time runs out.
std::string read_until_close(int fd, int timeout_ms = 5000);

} // namespace vindo::test
