// The far end of a loopback connection judged by who holds its socket. The sandboxed holder itself
// is covered through the built service and its launcher (acceptance); here the holders a process
// can arrange alone: itself, nobody, or a message in flight.

#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/far_end.hpp"
#include "util/util.hpp"

namespace vindo::net {
namespace {

struct Loopback {
    UniqueFd listener, client, accepted;
};

// A listener on 127.0.0.1 and a client connected to it; accepted when asked.
Loopback connect_pair(bool accept)
{
    Loopback l;
    l.listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(l.listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(l.listener.get(), 4), 0);
    EXPECT_EQ(::getsockname(l.listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    l.client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(l.client.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    if (accept)
        l.accepted = UniqueFd(::accept4(l.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return l;
}

// A socket pair that carries descriptors: one sent is held by no process until it is received.
struct InFlight {
    UniqueFd in, out;

    InFlight()
    {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        in = UniqueFd(pair[0]);
        out = UniqueFd(pair[1]);
    }

    void send(int fd)
    {
        Message m;
        cmsghdr* c = CMSG_FIRSTHDR(&m.header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        EXPECT_EQ(::sendmsg(in.get(), &m.header, 0), 1);
    }

    UniqueFd receive()
    {
        Message m;
        if (::recvmsg(out.get(), &m.header, MSG_CMSG_CLOEXEC) != 1 || !CMSG_FIRSTHDR(&m.header))
            return UniqueFd();
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m.header)), sizeof(int));
        return UniqueFd(fd);
    }

private:
    // One byte and room for one descriptor.
    struct Message {
        char byte = 0;
        iovec data { &byte, 1 };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
        msghdr header {};
        Message()
        {
            header.msg_iov = &data;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
        }
        Message(const Message&) = delete;
        Message& operator=(const Message&) = delete;
    };
};

TEST(FarEnd, AnOwnersServerAndClientAreOutsideWhetherAcceptedOrStillQueued)
{
    FarEndHints hints;
    for (bool accept : { false, true }) {
        SCOPED_TRACE(accept ? "accepted" : "in the accept queue");
        auto l = connect_pair(accept);
        EXPECT_EQ(far_end_of_socket(l.client.get(), HubRole::Client, hints), FarEnd::Outside);
        if (accept) {
            EXPECT_EQ(far_end_of_socket(l.accepted.get(), HubRole::Server, hints), FarEnd::Outside);
        }
    }
}

TEST(FarEnd, AClientSocketNobodyHoldsIsRefused)
{
    FarEndHints hints;
    {
        // Closed after connecting: whatever it sent has no owner left to read the answer.
        auto l = connect_pair(true);
        l.client = UniqueFd();
        EXPECT_EQ(far_end_of_socket(l.accepted.get(), HubRole::Server, hints), FarEnd::Sandboxed);
    }
    {
        // Passed in a message not yet received: its holder-to-be is not known.
        auto l = connect_pair(true);
        InFlight flight;
        flight.send(l.client.get());
        l.client = UniqueFd();
        EXPECT_EQ(far_end_of_socket(l.accepted.get(), HubRole::Server, hints), FarEnd::Sandboxed);
    }
}

// A check on a kept connection looks first where the far socket was seen last: that place is only
// an order of search, so a socket gone from it is judged afresh.
TEST(FarEnd, AFarSocketGoneFromWhereItWasSeenIsJudgedAfresh)
{
    FarEndHints hints;
    {
        // Passed on in a message not yet received: the descriptor it was seen under is closed.
        auto l = connect_pair(true);
        ASSERT_EQ(far_end_of_socket(l.client.get(), HubRole::Client, hints), FarEnd::Outside);
        ASSERT_EQ(far_end_of_socket(l.client.get(), HubRole::Client, hints), FarEnd::Outside);
        InFlight flight;
        flight.send(l.accepted.get());
        l.accepted = UniqueFd();
        EXPECT_EQ(far_end_of_socket(l.client.get(), HubRole::Client, hints), FarEnd::Sandboxed);
    }
    {
        // The descriptor it was seen under now holds another socket.
        auto l = connect_pair(true);
        ASSERT_EQ(far_end_of_socket(l.client.get(), HubRole::Client, hints), FarEnd::Outside);
        InFlight flight;
        flight.send(l.accepted.get());
        ASSERT_EQ(::dup3(flight.out.get(), l.accepted.get(), O_CLOEXEC), l.accepted.get());
        EXPECT_EQ(far_end_of_socket(l.client.get(), HubRole::Client, hints), FarEnd::Sandboxed);
        // Received under another number: found there, outside, by the search.
        UniqueFd received = flight.receive();
        ASSERT_GE(received.get(), 0);
        EXPECT_EQ(far_end_of_socket(l.client.get(), HubRole::Client, hints), FarEnd::Outside);
    }
}

TEST(FarEnd, AServersListenerInFlightRefusesItsQueuedConnection)
{
    FarEndHints hints;
    auto l = connect_pair(false);
    InFlight flight;
    flight.send(l.listener.get());
    l.listener = UniqueFd();
    EXPECT_EQ(far_end_of_socket(l.client.get(), HubRole::Client, hints), FarEnd::Sandboxed);
}

} // namespace
} // namespace vindo::net
