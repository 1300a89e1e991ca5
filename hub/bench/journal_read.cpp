// Reading a generated 100 MiB conversation journal into its index (the import's first pass over
// every chat), with the throughput and the peak memory of the pass, next to `wc -l` over the
// same file in the same run: the floor for any reader that must look at every line.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "import/journal.hpp"
#include "process/process.hpp"

namespace {

constexpr std::uint64_t kTarget = 100ull * 1024 * 1024;

// Peak resident memory since the last reset, in bytes. Writing "5" to clear_refs resets the
// peak to the current size, so each pass is measured on its own.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::uint64_t peak_bytes()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

std::uint64_t resident_bytes()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

// A journal shaped like a long working session: user turns, assistant answers with reasoning
// and tool calls, tool results of varied size, now and then a compaction.
struct Journal {
    std::filesystem::path folder;
    std::string path;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;

    Journal()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            std::abort();
        folder = tmpl;
        path = (folder / "s.jsonl").string();
        std::ofstream out(path, std::ios::binary);
        std::string header = R"({"type":"session","version":3,"id":"s","cwd":"/Users/me/project"})";
        out << header << '\n';
        bytes = header.size() + 1;
        std::string prev;
        std::string line;
        for (std::uint64_t i = 0; bytes < kTarget; ++i) {
            std::string id = "r" + std::to_string(i);
            switch (i % 4) {
            case 0:
                line = R"({"type":"message","message":{"role":"user","content":"Please look at the failing test in )"
                       "src/parser.rs and tell me why the \\\"unexpected token\\\" error appears.\",\"timestamp\":"
                    + std::to_string(1700000000000 + i) + "}";
                break;
            case 1:
                line = R"({"type":"message","message":{"role":"assistant","content":[{"type":"thinking","thinking":")"
                    + std::string(300, 't') + R"("},{"type":"text","text":"Let me read the file."},)"
                    + R"({"type":"toolCall","id":"call_)" + std::to_string(i)
                    + R"(","name":"read","arguments":{"path":"src/parser.rs"}}],"usage":{"input":1200,"output":80,"cacheRead":900,"cacheWrite":0}})";
                break;
            case 2:
                line = R"({"type":"message","message":{"role":"toolResult","toolCallId":"call_)" + std::to_string(i - 1)
                    + R"(","toolName":"read","content":")" + std::string(200 + (i * 37) % 3000, 'x')
                    + R"(","isError":false,"nativeToolStats":{"durationMs":12,"outcome":"ok"}})";
                break;
            default:
                line
                    = R"({"type":"message","message":{"role":"assistant","content":"The parser drops the last token.",)"
                      R"("nativeStopReason":"stop"})";
                break;
            }
            line += R"(,"id":")" + id + "\"";
            if (!prev.empty())
                line += R"(,"parentId":")" + prev + "\"";
            line += "}";
            out << line << '\n';
            bytes += line.size() + 1;
            ++lines;
            prev = id;
        }
    }
    ~Journal()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Journal& journal()
{
    static Journal j;
    return j;
}

void BM_ReadJournal(benchmark::State& state)
{
    auto& j = journal();
    std::uint64_t peak = 0;
    std::uint64_t entries = 0;
    for (auto _ : state) {
        auto before = resident_bytes();
        reset_peak();
        auto index = vindo::import::read_journal(j.path, "s", {});
        if (!index) {
            state.SkipWithError(index.error().message.c_str());
            return;
        }
        auto hwm = peak_bytes();
        peak = std::max<std::uint64_t>(peak, hwm > before ? hwm - before : 0);
        entries = index->entries.size();
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * j.bytes));
    state.counters["records"] = static_cast<double>(entries);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReadJournal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WcLines(benchmark::State& state)
{
    auto& j = journal();
    vindo::ChildCommand wc;
    wc.program = "/usr/bin/wc";
    wc.args = { "-l", j.path };
    for (auto _ : state) {
        auto r = vindo::run_process(wc, "");
        if (!r || !r->status.success()) {
            state.SkipWithError("wc -l failed");
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * j.bytes));
    state.counters["lines"] = static_cast<double>(j.lines + 1);
}
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
