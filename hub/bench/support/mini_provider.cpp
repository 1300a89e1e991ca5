/*
 * Listens on a loopback port picked by the kernel and serves HTTP by hand: one thread accepts, and
 * one thread per connection reads requests, lets the callback choose a stream and sends it in
 * chunks. Connection threads share the timing list under mutex_, which the methods that read it or
 * wait on it also take. Clients have to close their connections for the destructor to finish,
 * since it joins those threads.
 */
#include "support/mini_provider.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vindo::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Gives up quietly when the client is gone: an exception would leave the connection's thread
// function and end the program. The next receive in serve then finds the connection closed.
void send_all_to_client(int c, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        auto n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

MiniProvider::MiniProvider(Choose choose)
    : choose_(std::move(choose))
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
}

MiniProvider::~MiniProvider()
{
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread is joined first because it adds to conns_ without a lock; after that the
    // list can no longer grow.
    thread_.join();
    for (auto& t : conns_)
        t.join();
}

std::vector<double> MiniProvider::own_seconds()
{
    std::lock_guard lock(mutex_);
    return own_;
}

bool MiniProvider::wait_answered(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, limit, [&] { return own_.size() >= count; });
}

void MiniProvider::accept_loop()
{
    while (!stopping_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns_.emplace_back([this, c] { serve(c); });
    }
}

void MiniProvider::serve(int c)
{
    // One buffer for the connection, read into in place.
    std::vector<char> buf(1 << 20);
    std::size_t len = 0;
    // When the last receive returned: once the request is whole, that is when the provider had it,
    // and everything it does from then on is its own time.
    Clock::time_point received;
    const auto receive = [&]() -> bool {
        if (len == buf.size())
            buf.resize(buf.size() * 2);
        auto n = ::recv(c, buf.data() + len, buf.size() - len, 0);
        received = Clock::now();
        if (n <= 0)
            return false;
        len += static_cast<std::size_t>(n);
        return true;
    };
    for (;;) {
        std::size_t end;
        while ((end = std::string_view(buf.data(), len).find("\r\n\r\n")) == std::string_view::npos) {
            if (!receive()) {
                ::close(c);
                return;
            }
        }
        std::string head(buf.data(), end);
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        std::size_t length = 0;
        if (auto p = head.find("content-length:"); p != std::string::npos)
            length = std::stoul(head.substr(p + 15));
        // The 4 is the CRLFCRLF after the head: a head of 120 bytes with a body of 500 is whole at
        // 624 bytes. No Content-Length means no body.
        while (len < end + 4 + length) {
            if (!receive()) {
                ::close(c);
                return;
            }
        }
        const auto& events = choose_(std::string_view(buf.data() + end + 4, length));
        const std::size_t used = end + 4 + length;
        // Bytes of a following request move to the front; the body view given to choose_ is no
        // longer valid from here on.
        std::memmove(buf.data(), buf.data() + used, len - used);
        len -= used;
        requests_.fetch_add(1);
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        send_all_to_client(c, out);
        const std::chrono::microseconds pace(pace_us_.load());
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::string& e = events[i];
            // With 5 events and a pace set, there are 3 pauses. They fall between received and
            // sent, so they count as the provider's own time.
            if (pace.count() > 0 && i >= 2)
                std::this_thread::sleep_for(pace);
            char size[32];
            // Chunk sizes are hexadecimal: a 26-byte event goes out behind "1a". An empty event
            // would read as the closing chunk, so streams must not hold one.
            std::snprintf(size, sizeof size, "%zx\r\n", e.size());
            send_all_to_client(c, size + e + "\r\n");
        }
        send_all_to_client(c, "0\r\n\r\n");
        const auto sent = Clock::now();
        {
            std::lock_guard lock(mutex_);
            own_.push_back(std::chrono::duration<double>(sent - received).count());
        }
        answered_.notify_all();
    }
}

} // namespace vindo::bench
