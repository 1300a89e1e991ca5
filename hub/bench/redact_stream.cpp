// CPU time of the streaming masker that redacts an agent's answer (what acp::redact_chunk runs for
// each piece) over 1 MiB of zeros arriving in pieces of 1 KiB and of 64 bytes, against the
// 4-character secret "0000" (which covers the whole answer, overlapping itself at every byte),
// beside the same stream with no secret and beside an ordinary answer against the same secret.
// Target: the stream against the secret in well under a second of CPU, close to the stream
// without one. The masker needs nothing else of the hub:
//   g++ -O2 -std=c++20 -Ihub/src hub/bench/redact_stream.cpp hub/src/mcp/secret_matcher.cpp -lbenchmark -lpthread

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mcp/secret_matcher.hpp"

namespace {

constexpr std::size_t kStreamBytes = 1024 * 1024;

void run(benchmark::State& state, const std::vector<std::string>& secrets, char fill)
{
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const std::string piece(chunk, fill);
    std::size_t released = 0;
    for (auto _ : state) {
        const auto matcher = vindo::mcp::build_secret_matcher(secrets);
        vindo::mcp::MaskPlace place;
        std::string pending;
        for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk)
            released += vindo::mcp::mask_stream(*matcher, place, pending, piece, "[redacted]", false).size();
        released += vindo::mcp::mask_stream(*matcher, place, pending, {}, "[redacted]", true).size();
    }
    benchmark::DoNotOptimize(released);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void ZerosAgainstFourZeros(benchmark::State& state)
{
    run(state, { "0000" }, '0');
}
void ZerosWithoutSecret(benchmark::State& state)
{
    run(state, {}, '0');
}
void PlainTextAgainstFourZeros(benchmark::State& state)
{
    run(state, { "0000" }, 'x');
}

BENCHMARK(ZerosAgainstFourZeros)->Arg(1024)->Arg(64)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(ZerosWithoutSecret)->Arg(1024)->Arg(64)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(PlainTextAgainstFourZeros)->Arg(1024)->Arg(64)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
