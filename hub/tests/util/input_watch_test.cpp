#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/run_coro.hpp"
#include "util/async.hpp"
#include "util/input_watch.hpp"
#include "util/lanes.hpp"

using namespace std::chrono_literals;

namespace vindo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A connected pair on 127.0.0.1: `served` watched on a strand of one of the runtime's lanes (the
// socket itself, of the test's own context, is not in the lane's reactor), `client` a plain
// blocking socket.
struct LanePair {
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(1, 1);
    asio::io_context client_io;
    tcp::socket client { client_io };
    std::unique_ptr<tcp::socket> served;
    Executor lane = asio::make_strand(connection_executor(runtime->executor()));

    LanePair()
    {
        tcp::acceptor acceptor(client_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        served = std::make_unique<tcp::socket>(client_io);
        acceptor.accept(*served);
        served->non_blocking(true);
        runtime->start();
    }
    ~LanePair() { test::retire_runtime(std::move(runtime)); }

    template <class T> static awaitable<void> fulfil(std::promise<T>* done, std::function<awaitable<T>()> body)
    {
        done->set_value(co_await body());
    }

    // Runs `body` on the lane's strand and waits for what it returns.
    template <class T> T on_lane(std::function<awaitable<T>()> body)
    {
        std::promise<T> done;
        auto result = done.get_future();
        spawn(lane, fulfil<T>(&done, std::move(body)), "test");
        if (result.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the wait never completed";
            std::abort();
        }
        return result.get();
    }
};

std::string read_now(tcp::socket& socket)
{
    char buffer[64];
    error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    return ec ? "<" + ec.message() + ">" : std::string(buffer, n);
}

TEST(InputWatch, WakesForInputThatArrivesWhileWaitingOrBetweenWaits)
{
    LanePair pair;
    asio::write(pair.client, asio::buffer(std::string("a")));
    auto seen = pair.on_lane<std::string>([&]() -> awaitable<std::string> {
        auto watch = watch_input(pair.lane, pair.served->native_handle());
        if (!watch)
            co_return "no watch on a lane";
        asio::cancellation_slot none;
        std::string got;
        // Input already there when the watch starts.
        if (auto ec = co_await wait_input(*watch, none))
            co_return ec.message();
        got += read_now(*pair.served);
        // Input sent while the reader waits.
        std::thread([&] {
            std::this_thread::sleep_for(50ms);
            asio::write(pair.client, asio::buffer(std::string("b")));
        }).detach();
        if (auto ec = co_await wait_input(*watch, none))
            co_return ec.message();
        got += read_now(*pair.served);
        // Input that the lane noticed while nobody waited is kept for the next wait.
        asio::write(pair.client, asio::buffer(std::string("c")));
        co_await sleep_for(200ms);
        if (auto ec = co_await wait_input(*watch, none))
            co_return ec.message();
        got += read_now(*pair.served);
        // The peer closing counts as input: the read then finds the end.
        pair.client.close();
        if (auto ec = co_await wait_input(*watch, none))
            co_return ec.message();
        got += read_now(*pair.served);
        co_return got;
    });
    EXPECT_EQ(seen, "abc<End of file>");
}

TEST(InputWatch, AWaitEndsWhenCancelledOrNoLongerWatched)
{
    LanePair pair;
    auto seen = pair.on_lane<std::string>([&]() -> awaitable<std::string> {
        auto watch = watch_input(pair.lane, pair.served->native_handle());
        if (!watch)
            co_return "no watch on a lane";
        asio::cancellation_slot none;
        asio::cancellation_signal cancel;
        auto ex = co_await asio::this_coro::executor;
        asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
        auto cancelled = co_await wait_input(*watch, cancel.slot());
        asio::post(ex, [&] { stop_watching(*watch); });
        auto stopped = co_await wait_input(*watch, none);
        auto after_stop = co_await wait_input(*watch, none);
        // A signal after the watch is gone finds nothing to end.
        watch.reset();
        cancel.emit(asio::cancellation_type::terminal);
        co_return cancelled.message() + "|" + stopped.message() + "|" + after_stop.message();
    });
    const std::string aborted = error_code(asio::error::operation_aborted).message();
    EXPECT_EQ(seen, aborted + "|" + aborted + "|" + aborted);
}

// Input the lane serves itself leaves the wait pending; input it hands over ends the wait, and the
// next wait is served again the same way.
TEST(InputWatch, ServedInputKeepsTheWaitAndHandedOverInputEndsIt)
{
    LanePair pair;
    auto seen = pair.on_lane<std::string>([&]() -> awaitable<std::string> {
        auto watch = watch_input(pair.lane, pair.served->native_handle());
        if (!watch)
            co_return "no watch on a lane";
        std::string got;
        std::string handed;
        serve_input_inline(*watch, [&] {
            std::string read = read_now(*pair.served);
            if (read == "<" + error_code(asio::error::would_block).message() + ">")
                return true;
            if (read == "s") {
                got += "served|";
                return true;
            }
            handed = read;
            return false;
        });
        asio::cancellation_slot none;
        for (const char* next : { "a", "b" }) {
            std::thread writer([&pair, next] {
                std::this_thread::sleep_for(50ms);
                asio::write(pair.client, asio::buffer(std::string("s")));
                std::this_thread::sleep_for(50ms);
                asio::write(pair.client, asio::buffer(std::string(next)));
            });
            auto ec = co_await wait_input(*watch, none);
            writer.join();
            if (ec)
                co_return ec.message();
            got += "handed " + handed + "|";
        }
        co_return got;
    });
    EXPECT_EQ(seen, "served|handed a|served|handed b|");
}

// Fills the socket until it takes nothing more; the bytes written.
std::size_t fill(tcp::socket& socket)
{
    const std::string chunk(65536, 'x');
    std::size_t total = 0;
    for (;;) {
        error_code ec;
        std::size_t n = socket.write_some(asio::buffer(chunk), ec);
        total += n;
        if (ec)
            return total;
    }
}

TEST(InputWatch, AWriterWaitsForRoomOnceItsSocketIsFull)
{
    LanePair pair;
    std::atomic<std::size_t> to_drain { 0 };
    std::thread drainer;
    auto seen = pair.on_lane<std::string>([&]() -> awaitable<std::string> {
        auto watch = watch_input(pair.lane, pair.served->native_handle());
        if (!watch)
            co_return "no watch on a lane";
        std::string got;
        // Room reported before any write found the socket full is taken by the first wait.
        auto first = co_await wait_output(*watch);
        got += first ? first.message() : "room";
        // Full, and nobody reads: the wait goes on until something else ends it.
        std::size_t written = fill(*pair.served);
        auto waiting = wait_output(*watch);
        auto timed = co_await race(std::move(waiting), sleep_for(100ms));
        got += timed.index() == 1 ? "|still full" : "|woken while full";
        // The peer reads everything: the next wait sees the room.
        to_drain = written;
        drainer = std::thread([&] {
            std::vector<char> buffer(65536);
            std::size_t left = to_drain;
            while (left > 0) {
                error_code ec;
                std::size_t n = pair.client.read_some(asio::buffer(buffer), ec);
                if (ec)
                    return;
                left -= std::min(left, n);
            }
        });
        auto room = co_await wait_output(*watch);
        got += room ? "|" + room.message() : "|room";
        error_code ec;
        pair.served->write_some(asio::buffer(std::string("y")), ec);
        got += ec ? "|" + ec.message() : "|written";
        asio::post(co_await asio::this_coro::executor, [&] { stop_watching(*watch); });
        fill(*pair.served);
        auto stopped = co_await wait_output(*watch);
        got += "|" + stopped.message();
        co_return got;
    });
    if (drainer.joinable())
        drainer.join();
    EXPECT_EQ(seen, "room|still full|room|written|" + error_code(asio::error::operation_aborted).message());
}

TEST(InputWatch, NoneOffALane)
{
    asio::io_context io;
    tcp::socket socket(io, tcp::v4());
    EXPECT_EQ(watch_input(io.get_executor(), socket.native_handle()), nullptr);
}

} // namespace
} // namespace vindo
