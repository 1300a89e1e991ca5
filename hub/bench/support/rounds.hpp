#pragma once
// Timing of alternated rounds: ours and a peer take turns, so a change in the machine's load
// falls on both alike, and each side's figure is the median of its rounds.

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace vindo::bench {

using RoundClock = std::chrono::steady_clock;

// A positive whole number from the environment, else `fallback`.
int env_int(const char* name, int fallback);

double seconds_since(RoundClock::time_point start);

double median(std::vector<double> v);

// As many calls as fill about 0.2 s, judged by a first pass of 0.05 s.
int calls_for(const std::function<void()>& once);

// `rounds` alternated rounds of ours and the peer; the medians of each round's mean time per call.
std::pair<double, double> alternate(const std::function<void()>& ours, const std::function<void()>& peer, int rounds);

} // namespace vindo::bench
