/*
 * Sizes batches of calls by a short trial and times them in turn, reducing the rounds to medians.
 */
#include "support/rounds.hpp"

#include <algorithm>
#include <cstdlib>

namespace vindo::bench {

int env_int(const char* name, int fallback)
{
    const char* set = std::getenv(name);
    // atoi gives 0 for text, so unset, "abc", "0" and "-3" all yield the fallback.
    int n = set ? std::atoi(set) : 0;
    return n > 0 ? n : fallback;
}

double seconds_since(RoundClock::time_point start)
{
    return std::chrono::duration<double>(RoundClock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the middle two: 1, 2, 3, 4 gives 3.
    return v.empty() ? 0 : v[v.size() / 2];
}

int calls_for(const std::function<void()>& once)
{
    auto start = RoundClock::now();
    int n = 0;
    while (seconds_since(start) < 0.05) {
        once();
        ++n;
    }
    // A 1 ms call runs about 50 times in the trial, so about 200 is returned.
    return std::max(1, n * 4);
}

std::pair<double, double> alternate(const std::function<void()>& ours, const std::function<void()>& peer, int rounds)
{
    const int ours_calls = calls_for(ours);
    const int peer_calls = calls_for(peer);
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        auto start = RoundClock::now();
        for (int i = 0; i < ours_calls; ++i)
            ours();
        a.push_back(seconds_since(start) / ours_calls);
        start = RoundClock::now();
        for (int i = 0; i < peer_calls; ++i)
            peer();
        b.push_back(seconds_since(start) / peer_calls);
    }
    return { median(a), median(b) };
}

} // namespace vindo::bench
