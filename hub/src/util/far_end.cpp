#include "util/far_end.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/util.hpp"

namespace vindo::net {

namespace {

// The name the launcher gives itself and the namespace init it forks.
constexpr const char* kLauncherName = "vindo-sandbox";
constexpr std::size_t kKeptHints = 8;
// About as many connections as the hub keeps open to its servers.
constexpr std::size_t kKeptHeld = 1024;
// Deeper than any real tree of processes; a longer walk means the tree changed under it.
constexpr int kMaxAncestors = 4096;

// ---- The kernel's socket table (sock_diag) ----

struct DiagSocket {
    std::uint8_t state = 0;
    std::uint16_t local_port = 0;
    std::uint32_t uid = 0;
    std::uint32_t inode = 0;
};

enum class Lookup { Found, NotFound, Failed };

UniqueFd open_diag()
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() >= 0) {
        // The kernel answers at once; the limit only keeps a broken socket from hanging a caller.
        timeval limit { 2, 0 };
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

bool send_diag(int fd, const inet_diag_req_v2& request, bool dump)
{
    struct {
        nlmsghdr head;
        inet_diag_req_v2 body;
    } message {};
    message.head.nlmsg_len = sizeof message;
    message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.head.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.head.nlmsg_seq = 1;
    message.body = request;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    return sent == static_cast<ssize_t>(sizeof message);
}

// Reads the answers to one request: every socket of a dump, or the one socket of a lookup.
Lookup read_diag(int fd, bool dump, const std::function<void(const DiagSocket&)>& each)
{
    alignas(nlmsghdr) char buffer[32768];
    bool any = false;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Lookup::Failed;
        auto left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return any || dump ? Lookup::Found : Lookup::NotFound;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return Lookup::Failed;
                int error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                return error == -ENOENT ? Lookup::NotFound : Lookup::Failed;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            each(DiagSocket { m->idiag_state, ntohs(m->id.idiag_sport), m->idiag_uid, m->idiag_inode });
            any = true;
            if (!dump)
                return Lookup::Found;
        }
    }
}

void put_address(__be32* into, const TcpEndpoint& e)
{
    std::memcpy(into, e.address, e.family == AF_INET ? 4 : 16);
}

// The socket whose own addresses are `own` (its local end) and `peer`.
Lookup find_socket(const TcpEndpoint& own, const TcpEndpoint& peer, DiagSocket& found)
{
    if (own.family != peer.family)
        return Lookup::Failed;
    UniqueFd fd = open_diag();
    if (fd.get() < 0)
        return Lookup::Failed;
    inet_diag_req_v2 request {};
    request.sdiag_family = static_cast<std::uint8_t>(own.family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(own.port);
    request.id.idiag_dport = htons(peer.port);
    put_address(request.id.idiag_src, own);
    put_address(request.id.idiag_dst, peer);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!send_diag(fd.get(), request, false))
        return Lookup::Failed;
    return read_diag(fd.get(), false, [&](const DiagSocket& s) { found = s; });
}

// Every listening socket on `port`, of either family: a dual-stack listener takes IPv4
// connections, and listeners sharing a port share its connections.
bool find_listeners(std::uint16_t port, std::vector<DiagSocket>& found)
{
    for (int family : { AF_INET, AF_INET6 }) {
        UniqueFd fd = open_diag();
        if (fd.get() < 0)
            return false;
        inet_diag_req_v2 request {};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1U << TCP_LISTEN;
        if (!send_diag(fd.get(), request, true))
            return false;
        auto read = read_diag(fd.get(), true, [&](const DiagSocket& s) {
            if (s.local_port == port)
                found.push_back(s);
        });
        if (read == Lookup::Failed)
            return false;
    }
    return true;
}

// ---- Processes ----

std::optional<std::string> read_link(const std::string& path)
{
    char buffer[256];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer))
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string proc_path(pid_t pid, const char* rest)
{
    return "/proc/" + std::to_string(pid) + rest;
}

std::optional<std::string> pid_namespace(pid_t pid)
{
    return read_link(proc_path(pid, "/ns/pid"));
}

struct StatLine {
    std::string name;
    pid_t parent = 0;
};

std::optional<StatLine> read_stat(pid_t pid)
{
    UniqueFd fd(::open(proc_path(pid, "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    char buffer[512];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    // "pid (name) state parent ...": the name may itself hold parentheses and spaces.
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 4 > text.size())
        return std::nullopt;
    StatLine line;
    line.name = std::string(text.substr(open + 1, close - open - 1));
    std::string rest(text.substr(close + 4));
    char* end = nullptr;
    long parent = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || parent < 0)
        return std::nullopt;
    line.parent = static_cast<pid_t>(parent);
    return line;
}

enum class Standing { Outside, Sandboxed, Unknown };

// Processes in the hub's own namespace are outside; below it, a process is sandboxed when the
// launcher is among its ancestors before the walk climbs back into the hub's namespace.
Standing standing_of(pid_t pid, const std::string& hub_namespace)
{
    auto own = pid_namespace(pid);
    if (!own)
        return Standing::Unknown;
    if (*own == hub_namespace)
        return Standing::Outside;
    pid_t at = pid;
    for (int step = 0; step < kMaxAncestors && at > 0; ++step) {
        auto line = read_stat(at);
        if (!line)
            return Standing::Unknown;
        if (line->name == kLauncherName)
            return Standing::Sandboxed;
        auto space = pid_namespace(at);
        if (!space)
            return Standing::Unknown;
        if (*space == hub_namespace)
            return Standing::Outside;
        at = line->parent;
    }
    return Standing::Unknown;
}

bool is_link(const char* buffer, ssize_t n, const std::string& link)
{
    return n == static_cast<ssize_t>(link.size()) && std::memcmp(buffer, link.data(), link.size()) == 0;
}

// The descriptor under which `pid` holds the socket whose link is `link`, if it does.
std::optional<int> held_by(pid_t pid, const std::string& link)
{
    DIR* dir = ::opendir(proc_path(pid, "/fd").c_str());
    if (!dir)
        return std::nullopt;
    std::optional<int> found;
    char buffer[64];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (is_link(buffer, ::readlinkat(::dirfd(dir), entry->d_name, buffer, sizeof buffer), link)) {
            found = std::atoi(entry->d_name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Whether the descriptor where the socket was last seen holds it still.
bool still_held(const FarEndHints::Held& held, const std::string& link)
{
    char buffer[64];
    std::string path = proc_path(held.pid, "/fd/") + std::to_string(held.fd);
    return is_link(buffer, ::readlink(path.c_str(), buffer, sizeof buffer), link);
}

// Whether a process outside the sandboxes holds the socket `inode`, searching the likely holders
// first; a sandboxed holder ends the search at once.
FarEnd holders_of(const DiagSocket& socket, FarEndHints& hints)
{
    // Agents create sockets as the hub's own user, in every namespace they can make: another
    // user's socket is none of theirs.
    if (socket.uid != ::geteuid())
        return FarEnd::Outside;
    if (socket.inode == 0)
        return FarEnd::Sandboxed;
    auto hub_namespace = pid_namespace(::getpid());
    if (!hub_namespace)
        return FarEnd::Sandboxed;
    const std::string link = "socket:[" + std::to_string(socket.inode) + "]";
    std::unordered_set<pid_t> seen;
    auto judge = [&](pid_t pid, int fd) -> std::optional<FarEnd> {
        switch (standing_of(pid, *hub_namespace)) {
        case Standing::Outside:
            hints.note(pid);
            hints.note_held({ socket.inode, pid, fd });
            return FarEnd::Outside;
        case Standing::Sandboxed:
            return FarEnd::Sandboxed;
        case Standing::Unknown:
            return std::nullopt;
        }
        return std::nullopt;
    };
    auto check = [&](pid_t pid) -> std::optional<FarEnd> {
        if (pid <= 0 || !seen.insert(pid).second)
            return std::nullopt;
        auto fd = held_by(pid, link);
        return fd ? judge(pid, *fd) : std::nullopt;
    };
    // A kept connection: its far socket where it was seen last, if it is there still.
    if (auto held = hints.held(socket.inode); held && still_held(*held, link))
        if (auto verdict = judge(held->pid, held->fd))
            return *verdict;
    // Recent holders (a server's every connection is held by the same process), then the hub's own
    // listener and its parent (the desktop application, or a test).
    std::vector<pid_t> first = hints.recent();
    first.push_back(::getpid());
    first.push_back(::getppid());
    for (pid_t pid : first)
        if (auto verdict = check(pid))
            return *verdict;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return FarEnd::Sandboxed;
    std::optional<FarEnd> verdict;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        if ((verdict = check(static_cast<pid_t>(pid))))
            break;
    }
    ::closedir(proc);
    return verdict.value_or(FarEnd::Sandboxed);
}

} // namespace

std::optional<TcpEndpoint> endpoint_from_sockaddr(const sockaddr* address)
{
    TcpEndpoint e;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        e.family = AF_INET;
        std::memcpy(e.address, &in->sin_addr, 4);
        e.port = ntohs(in->sin_port);
        return e;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        e.port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            e.family = AF_INET;
            std::memcpy(e.address, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.address, &in6->sin6_addr, 16);
        }
        return e;
    }
    return std::nullopt;
}

std::optional<TcpEndpoint> endpoint_from_text(const char* address, int port)
{
    if (!address || port < 0 || port > 65535)
        return std::nullopt;
    sockaddr_in in {};
    if (::inet_pton(AF_INET, address, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        return endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&in));
    }
    sockaddr_in6 in6 {};
    if (::inet_pton(AF_INET6, address, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        return endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&in6));
    }
    return std::nullopt;
}

bool is_loopback(const TcpEndpoint& e)
{
    if (e.family == AF_INET)
        return e.address[0] == 127;
    static const std::uint8_t kLoopback6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    return e.family == AF_INET6 && std::memcmp(e.address, kLoopback6, 16) == 0;
}

void FarEndHints::note(pid_t pid)
{
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
    pids_.insert(pids_.begin(), pid);
    if (pids_.size() > kKeptHints)
        pids_.resize(kKeptHints);
}

std::vector<pid_t> FarEndHints::recent() const
{
    std::lock_guard lock(mutex_);
    return pids_;
}

void FarEndHints::note_held(const Held& held)
{
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](const Held& h) { return h.inode == held.inode; });
    if (held_.size() >= kKeptHeld)
        held_.erase(held_.begin());
    held_.push_back(held);
}

std::optional<FarEndHints::Held> FarEndHints::held(std::uint32_t inode) const
{
    std::lock_guard lock(mutex_);
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
        if (it->inode == inode)
            return *it;
    return std::nullopt;
}

FarEnd far_end_of(const TcpEndpoint& local, const TcpEndpoint& remote, HubRole role, FarEndHints& hints)
{
    // The far socket's own local end is the hub's remote one.
    DiagSocket far;
    switch (find_socket(remote, local, far)) {
    case Lookup::NotFound:
        // A connection to this machine always has a socket at the other end; the other end of a
        // loopback connection that has none was closed, and nothing outside is there to answer.
        return is_loopback(remote) ? FarEnd::Sandboxed : FarEnd::Remote;
    case Lookup::Failed:
        return is_loopback(remote) ? FarEnd::Sandboxed : FarEnd::Remote;
    case Lookup::Found:
        break;
    }
    // A listener found in its place means the connecting socket is gone.
    if (role == HubRole::Server)
        return far.state == TCP_LISTEN ? FarEnd::Sandboxed : holders_of(far, hints);
    if (far.state != TCP_LISTEN && far.inode != 0)
        return holders_of(far, hints);
    // Not accepted yet: whoever holds a listener on the port may take it.
    std::vector<DiagSocket> listeners;
    if (!find_listeners(remote.port, listeners) || listeners.empty())
        return FarEnd::Sandboxed;
    for (const auto& listener : listeners)
        if (holders_of(listener, hints) != FarEnd::Outside)
            return FarEnd::Sandboxed;
    return FarEnd::Outside;
}

FarEnd far_end_of_socket(int fd, HubRole role, FarEndHints& hints)
{
    sockaddr_storage local {}, remote {};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
        return FarEnd::Sandboxed;
    auto l = endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
    auto r = endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&remote));
    if (!l || !r)
        return FarEnd::Sandboxed;
    return far_end_of(*l, *r, role, hints);
}

} // namespace vindo::net
