// Latency of one reply piece from the moment the engine has it (publish_reply_delta) to the moment
// its "row.delta" frame leaves the hub: read by a WebSocket client subscribed to the chat, and, for
// comparison, taken by a bare event bus subscriber on another thread. Iteration time is the
// measured latency (manual time); the streaming row's throttled save is part of it, as in a turn.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/live_rows.hpp"
#include "open_hub.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "store/chats.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace vindo::bench;
using Clock = std::chrono::steady_clock;

// A hub in a temporary home with one chat and one assistant row left in status "streaming", which
// `reply` points to by its seq. Each benchmark makes its own, so neither sees the other's rows or
// events.
struct BenchHub {
    std::filesystem::path home;
    std::shared_ptr<vindo::Hub> hub;
    std::string chat;
    vindo::StreamingReply reply;

    explicit BenchHub(const char* tag)
    {
        // Tag and process id together keep homes apart: process 4242 uses vindo-bench-bus-4242 and
        // vindo-bench-ws-4242.
        home = std::filesystem::temp_directory_path()
            / ("vindo-bench-" + std::string(tag) + "-" + std::to_string(::getpid()));
        auto opened = vindo::open_hub(home.string(), { { "HOME", home.string() } }, {});
        if (!opened)
            throw std::runtime_error(opened.error().message);
        hub = *opened;
        vindo::NewChat in;
        in.mode = "edit";
        in.title = "bench";
        chat = vindo::create_chat(*hub, in)->id;
        // The seq 0 is a placeholder. The row's body is made from the reply, and the row's seq is
        // known once it is appended, so the real number is filled in last; the deltas must carry
        // that one.
        reply = vindo::new_streaming_reply(chat, 0, "m");
        auto row = vindo::append_row(*hub->db, chat, "assistant", "streaming", vindo::reply_row_body(reply, "m"));
        reply.seq = row->seq;
    }
    ~BenchHub()
    {
        // Drops this reference to the hub before its files go; the error code keeps a failed
        // removal from throwing out of the destructor.
        hub.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

void BM_DeltaToBusSubscriber(benchmark::State& state)
{
    BenchHub b("bus");
    // Subscribed before the thread starts and before the first publish, so the first piece already
    // has a receiver.
    auto receiver = std::make_shared<vindo::EventReceiver>(vindo::subscribe_events(*b.hub->bus));
    std::atomic<long> seen { 0 };
    std::atomic<bool> done { false };
    std::thread taker([&] {
        while (!done) {
            // The 50 ms limit lets the thread look at `done` again when nothing comes; without it
            // the join below could wait for an event that is never sent.
            auto r = receiver->receive_for(std::chrono::milliseconds(50));
            if (r && r->kind == vindo::Received::Kind::Event)
                seen.fetch_add(1, std::memory_order_release);
        }
    });
    long expected = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        vindo::publish_reply_delta(*b.hub, b.reply, vindo::engine::TextDelta { "piece " });
        ++expected;
        // Spins instead of sleeping, so the wake-up of this thread adds nothing to the latency.
        // The acquire load pairs with the taker's release, and `expected` grows by one for each
        // published piece.
        while (seen.load(std::memory_order_acquire) < expected) { }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    done = true;
    taker.join();
}
BENCHMARK(BM_DeltaToBusSubscriber)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DeltaToWebSocket(benchmark::State& state)
{
    BenchHub b("ws");
    asio::io_context io;
    // Port 0 lets the system pick a free port; it is read back at once, because the acceptor is
    // moved into the server below.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto server_state = vindo::server::build_server_state(b.hub, b.home.string(), port);
    // A fresh login code is traded for a session token. An error and an absent token both become
    // nullopt, and the cookie is then sent empty.
    auto token = vindo::server::create_session(
        server_state->session_store, vindo::server::new_login_code(server_state->session_store))
                     .value_or(std::nullopt);
    vindo::server::start_server(io.get_executor(), std::move(acceptor), server_state);
    std::vector<std::thread> threads;
    // The threads start after the server does, since io.run() returns as soon as it finds no work.
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] { io.run(); });

    int fd = connect_to(port);
    std::string buffer;
    try {
        websocket_upgrade(fd, port, "Cookie: vindo_hub_session=" + token.value_or("") + "\r\n", buffer);
    } catch (const std::runtime_error&) {
        // The threads must be joined on this path too: destroying a joinable std::thread ends the
        // process, and they use the local `io`.
        state.SkipWithError("handshake failed");
        vindo::server::stop_server(*server_state);
        io.stop();
        for (auto& t : threads)
            t.join();
        return;
    }
    // With chat "c1" the topic reads "chat:c1". Reading the reply before the loop keeps the
    // subscription's own cost, and its frame, out of the first measurement.
    send_all(fd, masked_text(R"({"rid":1,"op":"subscribe","topics":["chat:)" + b.chat + R"("]})"));
    read_frame(fd, buffer); // the reply

    for (auto _ : state) {
        const auto t0 = Clock::now();
        vindo::publish_reply_delta(*b.hub, b.reply, vindo::engine::TextDelta { "piece " });
        // Frames of other kinds are read and passed over; their cost counts towards the latency,
        // as the client has to take them first.
        for (;;) {
            if (read_frame(fd, buffer).find("row.delta") != std::string::npos)
                break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    ::close(fd);
    // Stop the server, then the io context, then join: without io.stop() the threads could stay in
    // run() and the joins would hang.
    vindo::server::stop_server(*server_state);
    io.stop();
    for (auto& t : threads)
        t.join();
}
BENCHMARK(BM_DeltaToWebSocket)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
