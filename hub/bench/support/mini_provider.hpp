#pragma once
// A loopback model provider for benchmarks: answers every POST with a server-sent event stream
// chosen per request, keeping connections alive, and records how long each stream took to send.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vindo::bench {

class MiniProvider {
public:
    // Events are whole SSE records; `choose` picks the stream for a request body and must return
    // a reference that outlives the provider.
    using Choose = std::function<const std::vector<std::string>&(std::string_view body)>;

    explicit MiniProvider(Choose choose);
    ~MiniProvider();
    MiniProvider(const MiniProvider&) = delete;
    MiniProvider& operator=(const MiniProvider&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    long requests() const { return requests_.load(); }
    std::vector<double> streaming_seconds();

private:
    void accept_loop();
    void serve(int c);

    Choose choose_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ { false };
    std::atomic<long> requests_ { 0 };
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::mutex mutex_;
    std::vector<double> streaming_;
};

} // namespace vindo::bench
