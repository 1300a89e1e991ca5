#pragma once
// Raw TCP on 127.0.0.1 for tests that speak HTTP or WebSocket bytes themselves.

#include <cstdint>
#include <string>
#include <vector>

namespace vindo::test {

// A port on 127.0.0.1 that was free a moment ago.
int free_port();
// A connected socket, or -1.
int connect_local(std::uint16_t port);
bool send_all(int fd, const std::string& bytes);
// Everything the peer sends until it closes or the time runs out.
std::string read_until_close(int fd, int timeout_ms = 5000);

// A listener on 127.0.0.1 whose accept queue is full: the kernel drops further SYNs, so a new
// connection to it neither succeeds nor is refused until its caller gives up.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::vector<int> queued_;
    std::uint16_t port_ = 0;
};

} // namespace vindo::test
