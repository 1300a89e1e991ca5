#pragma once
// A loopback model provider for benchmarks: answers every POST with a server-sent event stream
// chosen per request, keeping connections alive, and records how long its own part of each
// exchange took: from the moment the whole request was in its hands to the last byte of the answer
// sent (reading the request's head and choosing the answer included), so that a caller subtracts
// all of the provider's work and keeps only its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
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

    // Waits this long before each event after the first two: a model that writes as it thinks.
    // May be changed between requests while the provider runs.
    void set_pace(std::chrono::microseconds gap) { pace_us_ = gap.count(); }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    long requests() const { return requests_.load(); }
    // The provider's own seconds per answered request, in the order the answers ended.
    std::vector<double> own_seconds();
    // Waits, without spinning, until `count` answers have been sent in full or `limit` passed;
    // true when they were.
    bool wait_answered(std::size_t count, std::chrono::milliseconds limit);

private:
    void accept_loop();
    void serve(int c);

    Choose choose_;
    std::atomic<long long> pace_us_ { 0 };
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ { false };
    std::atomic<long> requests_ { 0 };
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<double> own_;
};

} // namespace vindo::bench
