// A terminal flooded with output (`yes | head -c 200M`): the rate at which it reaches a WebSocket
// client subscribed through "terminal.open", beside the same flood read straight from a pty by a
// minimal reader (blocking 64 KiB reads, nothing else) in the same run. Each reports bytes per
// second of the flood's source bytes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "open_hub.hpp"
#include "process/login_env.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "store/hub.hpp"
#include "support/ws_client.hpp"
#include "terminal/registry.hpp"

namespace {

namespace asio = boost::asio;
using namespace vindo::bench;
using Clock = std::chrono::steady_clock;

// 200 MiB unless VINDO_BENCH_FLOOD_MB says otherwise (a debug build with sanitizers is slow).
std::int64_t flood_mib()
{
    const char* v = std::getenv("VINDO_BENCH_FLOOD_MB");
    long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 ? n : 200;
}
const std::int64_t kFloodBytes = flood_mib() * 1024 * 1024;
const std::string kFlood = "yes | head -c " + std::to_string(flood_mib()) + "M";

void BM_HubTerminalToWebSocket(benchmark::State& state)
{
    auto home = std::filesystem::temp_directory_path() / ("vindo-bench-term-" + std::to_string(::getpid()));
    // The shell starts in an empty home of its own, so the user's startup files stay out of it.
    std::filesystem::create_directories(home / "user");
    vindo::ChildEnvironment env = vindo::own_environment();
    std::erase_if(env, [](const auto& kv) { return kv.first == "HOME"; });
    env.emplace_back("HOME", (home / "user").string());
    auto hub = vindo::open_hub(home.string(), env, {});
    if (!hub) {
        state.SkipWithError(hub.error().message.c_str());
        return;
    }
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto server_state = vindo::server::build_server_state(*hub, home.string(), port);
    auto token = vindo::server::create_session(
        server_state->session_store, vindo::server::new_login_code(server_state->session_store))
                     .value_or(std::nullopt);
    vindo::server::start_server(io.get_executor(), std::move(acceptor), server_state);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    {
        int fd = connect_to(port);
        std::string buffer;
        websocket_upgrade(fd, port, "Cookie: vindo_hub_session=" + token.value_or("") + "\r\n", buffer);
        send_all(fd, masked_text(R"({"rid":1,"op":"terminal.open","tabId":"bench","cols":120,"rows":40})"));
        send_all(fd, masked_text(R"({"rid":2,"op":"terminal.input","tabId":"bench","data":"echo READY''NOW\n"})"));
        while (read_frame(fd, buffer).find("READYNOW") == std::string::npos) { }
        int rid = 3;
        for (auto _ : state) {
            // The end marker is typed split in two, so only the shell's own echo of it matches.
            send_all(fd,
                masked_text(R"({"rid":)" + std::to_string(rid++) + R"(,"op":"terminal.input","tabId":"bench","data":")"
                    + kFlood + R"(; echo FLOOD''END\n"})"));
            for (;;) {
                std::string frame = read_frame(fd, buffer);
                if (frame.find("terminal.output") != std::string::npos && frame.find("FLOODEND") != std::string::npos)
                    break;
            }
        }
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFloodBytes);
    vindo::terminal::close_all_terminals(*(*hub)->terminals);
    vindo::server::stop_server(*server_state);
    io.stop();
    for (auto& t : threads)
        t.join();
    std::filesystem::remove_all(home);
}

// The floor: a pty read as fast as one thread can, with the same shell command on the other side.
void BM_RawPtyReader(benchmark::State& state)
{
    for (auto _ : state) {
        int master = -1, slave = -1;
        winsize size {};
        size.ws_col = 120;
        size.ws_row = 40;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
            state.SkipWithError("openpty failed");
            return;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(master);
            ::setsid();
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::ioctl(0, TIOCSCTTY, 0);
            ::execl("/bin/sh", "sh", "-c", kFlood.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(slave);
        std::vector<char> buf(65536);
        for (;;) {
            auto n = ::read(master, buf.data(), buf.size());
            if (n <= 0)
                break; // EIO once the flood's last writer is gone
        }
        ::close(master);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(state.iterations() * kFloodBytes);
}

} // namespace

BENCHMARK(BM_HubTerminalToWebSocket)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawPtyReader)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
