// A long frame written on a lane goes out in turns with the lane's other work: every WebSocket
// connection is served on that one thread, so a write that took the whole frame in one go held all
// of them for as long as the copy into the socket took.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "server/ws_socket.hpp"
#include "support/run_coro.hpp"
#include "util/async.hpp"
#include "util/lanes.hpp"

using namespace std::chrono_literals;

namespace vindo::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Written {
    boost::system::error_code ec;
    // Whether work queued on the lane before the write began ran before the write was done.
    bool other_ran_first = false;
};

awaitable<void> write_beside_other_work(
    WsSocket* socket, Executor lane, const std::string* payload, std::promise<Written>* done)
{
    socket->take_descriptor(lane);
    Written out;
    if (socket->fd < 0) {
        out.ec = asio::error::operation_not_supported;
        done->set_value(out);
        co_return;
    }
    auto other_ran = std::make_shared<std::atomic<bool>>(false);
    asio::post(lane, [other_ran] { *other_ran = true; });
    auto writing = write_all(*socket, "", *payload);
    out.ec = co_await std::move(writing);
    out.other_ran_first = *other_ran;
    done->set_value(out);
}

TEST(LaneWrites, ALongFrameGoesOutInTurnsWithTheLanesOtherWork)
{
    auto runtime = std::make_unique<Runtime>(1, 1);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served(io);
    acceptor.accept(served);
    served.non_blocking(true);
    // Room for the whole frame in the socket: done wrong, one write takes all of it, and the lane
    // serves nothing else until it is out.
    const int room = 8 << 20;
    ASSERT_EQ(::setsockopt(served.native_handle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    ASSERT_EQ(::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    runtime->start();

    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        std::string buffer(65536, '\0');
        while (received.size() < payload.size()) {
            boost::system::error_code ec;
            const std::size_t n = client.read_some(asio::buffer(buffer), ec);
            if (ec)
                return;
            received.append(buffer, 0, n);
        }
    });
    WsSocket socket(std::move(served));
    std::promise<Written> done;
    auto written = done.get_future();
    Executor lane = asio::make_strand(connection_executor(runtime->executor()));
    spawn(lane, write_beside_other_work(&socket, lane, &payload, &done), "test");
    ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
    const Written out = written.get();
    reader.join();
    EXPECT_FALSE(out.ec) << out.ec.message();
    EXPECT_TRUE(out.other_ran_first) << "the lane served nothing else until the whole frame was out";
    // The frame itself arrives whole and in order.
    EXPECT_TRUE(received == payload) << received.size() << " bytes of " << payload.size();
    socket.close();
    test::retire_runtime(std::move(runtime));
}

} // namespace
} // namespace vindo::server
