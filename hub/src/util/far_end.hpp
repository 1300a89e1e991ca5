#pragma once
// Whose socket sits at the other end of a TCP connection on this machine. Agents run as the hub's
// own user and share its network: a port on 127.0.0.1 may be theirs (a saved server that is down
// leaves its port to whoever binds it next), and a session cookie read from a browser profile can
// be replayed from any process. The kernel names the socket at the other end of the exact
// connection (sock_diag); the processes holding it are found through /proc.
//
// A process is sandboxed when it descends, within PID namespaces below the hub's, from a process
// named `vindo-sandbox`: the launcher makes every sandboxed command the descendant of a namespace
// init carrying that name, which nothing inside can rename, and no process leaves its namespace.
//
// The answer is `Outside` only when a process outside every sandbox was seen holding the far
// socket. A socket nobody holds (closed, or in flight in a message not yet received), a local
// address whose socket cannot be found, and a lookup that fails on a loopback address all count
// as `Sandboxed`: sending a key or running a request for an agent cannot be taken back, a refused
// request can be made again.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

namespace vindo::net {

enum class FarEnd {
    Remote, // no socket of this machine: another host
    Outside, // held by a process outside the sandboxes
    Sandboxed, // held by a sandboxed process, or not shown to be held outside
};

// One end of a TCP connection. A v4-mapped IPv6 address is kept as IPv4.
struct TcpEndpoint {
    int family = 0; // AF_INET or AF_INET6
    std::uint8_t address[16] {}; // network order; the first 4 bytes for IPv4
    std::uint16_t port = 0; // host order
};

std::optional<TcpEndpoint> endpoint_from_sockaddr(const sockaddr* address);
// A numeric address as curl reports it ("127.0.0.1", "::1") and a port.
std::optional<TcpEndpoint> endpoint_from_text(const char* address, int port);
bool is_loopback(const TcpEndpoint& endpoint);

// The processes that held recent far ends, looked at first by the next check (the desktop
// application's network process, a local model server): a check then reads a few descriptor
// tables rather than every process's. And where each recent far socket was seen held: a request
// on a kept connection reads that one descriptor before any table (a server with hundreds of
// connections open would otherwise have its whole table read for every request). Only an order of
// search; never a verdict. Thread-safe.
class FarEndHints {
public:
    struct Held {
        std::uint32_t inode = 0;
        pid_t pid = 0;
        int fd = -1;
    };

    void note(pid_t pid);
    std::vector<pid_t> recent() const;
    void note_held(const Held& held);
    std::optional<Held> held(std::uint32_t inode) const;

private:
    mutable std::mutex mutex_;
    std::vector<pid_t> pids_;
    std::vector<Held> held_; // oldest first
};

// Which end of the connection the hub is.
enum class HubRole {
    // The hub connected: the far end is the server's accepted socket, or, while it waits in the
    // accept queue, every listening socket on the server's port.
    Client,
    // The hub accepted: the far end is the connecting socket.
    Server,
};

// `local` and `remote` are the hub's own socket's addresses. Blocks for the lookup: a netlink
// round trip, and for a socket on this machine a read of /proc.
FarEnd far_end_of(const TcpEndpoint& local, const TcpEndpoint& remote, HubRole role, FarEndHints& hints);
// The same for a connected socket.
FarEnd far_end_of_socket(int fd, HubRole role, FarEndHints& hints);

} // namespace vindo::net
