/*
 * Packs bytes and descriptors into one sendmsg call and unpacks them with one recvmsg call. The
 * receiver peeks at the waiting length first, sizes its buffer, then takes the message and its
 * descriptors together. A message that arrives cut short is refused whole, and its descriptors are
 * closed. After a successful receive the caller owns the descriptors and must close them.
 */
#include "sandbox/descriptor_messages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace vindo::sandbox {

bool send_message(int socket, const std::string& payload, const std::vector<int>& fds, bool nonblocking)
{
    iovec io { const_cast<char*>(payload.data()), payload.size() };
    msghdr m {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
    if (!fds.empty()) {
        m.msg_control = control.data();
        m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* h = CMSG_FIRSTHDR(&m);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        // The length leaves out the trailing padding that CMSG_SPACE adds, because the receiver
        // derives its count from it: three 4-byte descriptors give 12 bytes past the header, so 12
        // / 4 = 3.
        h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // With MSG_NOSIGNAL, a peer that has gone gives an error here instead of a SIGPIPE that
        // could end the process.
        ssize_t n = ::sendmsg(socket, &m, MSG_NOSIGNAL | (nonblocking ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(payload.size());
    }
}

bool receive_message(
    int socket, std::string& payload, std::vector<int>& fds, std::size_t max_payload, std::size_t max_fds)
{
    fds.clear();
    // Sized to the message waiting (a sequenced packet's whole length), within `max_payload`.
    ssize_t waiting;
    do
        waiting = ::recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    while (waiting < 0 && errno == EINTR);
    if (waiting < 0)
        return false;
    payload.assign(std::min<std::size_t>(std::max<ssize_t>(waiting, 1), max_payload), '\0');
    iovec io { payload.data(), payload.size() };
    std::vector<char> control(CMSG_SPACE(sizeof(int) * max_fds));
    msghdr m {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    ssize_t n;
    do
        n = ::recvmsg(socket, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    // Descriptors are gathered before the truncation check, since they are already open in this
    // process and would leak if a refused message left them unlisted.
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); n >= 0 && h; h = CMSG_NXTHDR(&m, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    if (n <= 0 || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        close_descriptors(fds);
        return false;
    }
    payload.resize(static_cast<std::size_t>(n));
    return true;
}

void close_descriptors(std::vector<int>& fds)
{
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    fds.clear();
}

} // namespace vindo::sandbox
