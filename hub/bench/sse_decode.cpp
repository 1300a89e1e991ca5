// Throughput of the server-sent events decoder over a 100 MiB stream shaped like a recorded
// provider reply (mostly small text deltas, some reasoning and tool-call argument events, a few
// multi-byte characters), fed in 16 KiB chunks as the network would deliver it. Every event is
// handed to a callback that reads its name and data.
//
// `bench_sse_decode --write-stream=PATH` writes the same bytes to PATH and exits, so another
// decoder can be timed on exactly the same input (see sse_compare.sh). Rates are per second of
// wall-clock time, the time base the other decoder is measured in.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/sse.hpp"

namespace {

constexpr std::size_t kStreamBytes = 100u * 1024 * 1024;
constexpr std::size_t kChunk = 16 * 1024;

std::string make_stream(std::size_t target)
{
    static const char* const pieces[] = { "Hello", " world", ", this", " is a", " streamed", " reply", " with",
        " caf\xC3\xA9", " \xE2\x80\x94 and", " \xF0\x9F\x98\x80", " more", " tokens", ".\\n" };
    std::string out;
    out.reserve(target + 4096);
    out += ": keep-alive\n\n";
    out += "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n";
    std::size_t i = 0;
    while (out.size() < target) {
        const char* piece = pieces[i % std::size(pieces)];
        if (i % 50 == 7) {
            out += "event: response.reasoning_summary_text.delta\r\ndata: "
                   "{\"type\":\"response.reasoning_summary_text.delta\","
                   "\"output_index\":0,\"delta\":\"";
            out += piece;
            out += "\"}\r\n\r\n";
        } else if (i % 50 == 31) {
            out += "event: response.function_call_arguments.delta\ndata: "
                   "{\"type\":\"response.function_call_arguments.delta\","
                   "\"output_index\":2,\"delta\":\"{\\\"path\\\":\\\"src/main.cpp\\\"\"}\n\n";
        } else {
            out += "event: response.output_text.delta\ndata: "
                   "{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
                   "\"output_index\":1,\"content_index\":0,\"delta\":\"";
            out += piece;
            out += "\",\"sequence_number\":";
            out += std::to_string(i);
            out += "}\n\n";
        }
        ++i;
    }
    out += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\"}}\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

const std::string& stream()
{
    static const std::string s = make_stream(kStreamBytes);
    return s;
}

// What every consumer of an event does at least, on both sides of the comparison: look at its
// name and at its data.
struct Touch {
    std::size_t events = 0;
    std::size_t sum = 0;

    void operator()(std::string_view event, std::string_view data)
    {
        ++events;
        sum += event.size() + data.size() + (data.empty() ? 0u : static_cast<unsigned char>(data.front()));
    }
};

void report(benchmark::State& state, const Touch& touch)
{
    const std::string& s = stream();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
    state.counters["MB/s"]
        = benchmark::Counter(static_cast<double>(s.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["events"] = static_cast<double>(touch.events);
}

// The path a provider reply takes: each event handed on as a view while the chunk is at hand.
void BM_SseDecode(benchmark::State& state)
{
    const std::string& s = stream();
    Touch touch;
    for (auto _ : state) {
        vindo::engine::SseDecoder d;
        touch = {};
        for (std::size_t off = 0; off < s.size(); off += kChunk) {
            auto err = vindo::engine::decode_sse(
                d, std::string_view(s).substr(off, kChunk), [&](const vindo::engine::SseEventView& e) {
                    touch(e.event, e.data);
                    return true;
                });
            if (!err.empty()) {
                state.SkipWithError(err.c_str());
                return;
            }
        }
        benchmark::DoNotOptimize(touch.sum);
    }
    report(state, touch);
}
BENCHMARK(BM_SseDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The same stream decoded into owned copies of each event, as callers that keep events use it.
void BM_SseDecodeCopies(benchmark::State& state)
{
    const std::string& s = stream();
    Touch touch;
    std::vector<vindo::engine::SseEvent> out;
    for (auto _ : state) {
        vindo::engine::SseDecoder d;
        touch = {};
        for (std::size_t off = 0; off < s.size(); off += kChunk) {
            out.clear();
            auto err = vindo::engine::feed_sse_into(d, std::string_view(s).substr(off, kChunk), out);
            if (!err.empty()) {
                state.SkipWithError(err.c_str());
                return;
            }
            for (const auto& e : out)
                touch(e.event, e.data);
        }
        benchmark::DoNotOptimize(touch.sum);
    }
    report(state, touch);
}
BENCHMARK(BM_SseDecodeCopies)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--write-stream=", 15) == 0) {
            std::ofstream f(argv[i] + 15, std::ios::binary);
            f.write(stream().data(), static_cast<std::streamsize>(stream().size()));
            return f ? 0 : 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
