// 100 and 1,000 turns of a short scripted reply on one chat through the whole hub: chat.send's
// entry, the run, the turn (context, instructions, request, exchange over HTTP, live rows, cost),
// and the end of the run. A minimal provider on 127.0.0.1 streams the same three-piece answer to
// every request and records how long its own part took (from having the whole request to the last
// byte of the answer); the counters report turns per second and the median time the hub adds on
// top of the provider, over all turns and over the first and the last 50 turns (which shows whether
// that time grows with the chat). The 1,000 turns run twice:
// with the chat's assembled context kept between requests, and reading it whole for every request
// as the hub did before, so both figures come from the same run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/chat_control.hpp"
#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/context_cache.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "support/bench_hub.hpp"
#include "support/mini_provider.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vindo::json;

std::string sse(const json& event)
{
    return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

std::vector<std::string> answer_events()
{
    std::vector<json> events;
    events.push_back(
        { { "type", "response.created" }, { "response", { { "id", "r" }, { "status", "in_progress" } } } });
    events.push_back({ { "type", "response.output_item.added" }, { "output_index", 0 },
        { "item", { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "content", json::array() } } } });
    for (const char* piece : { "Sure, ", "here it ", "is." })
        events.push_back({ { "type", "response.output_text.delta" }, { "output_index", 0 }, { "content_index", 0 },
            { "item_id", "m0" }, { "delta", piece } });
    json item = { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "output_text" }, { "text", "Sure, here it is." } } }) } };
    events.push_back({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } });
    events.push_back({ { "type", "response.completed" },
        { "response",
            { { "id", "r" }, { "status", "completed" }, { "output", json::array({ item }) },
                { "usage", { { "input_tokens", 20 }, { "output_tokens", 5 }, { "total_tokens", 25 } } } } } });
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(sse(e));
    return out;
}

// Waits for the run started by a message to end and gives the moment it ended. The wait must
// not take a core from the hub: it sleeps until the provider has sent its answer, then looks at the
// run's count every few microseconds, sleeping between looks. The count drops between two looks:
// the end is taken as their midpoint, so the coarseness of the looks adds no bias to the figures.
Clock::time_point wait_run_end(vindo::Engine& engine, vindo::bench::MiniProvider& provider, std::size_t answers)
{
    // The run's own count, read without the registry's lock: the wait must not contend with the
    // run it waits for. A run that fails before its answer ends the first wait too.
    while (engine.live_runs.load() > 0 && !provider.wait_answered(answers, std::chrono::milliseconds(1))) { }
    auto before = Clock::now();
    while (engine.live_runs.load() > 0) {
        before = Clock::now();
        const timespec pause { 0, 5'000 };
        ::nanosleep(&pause, nullptr);
    }
    return before + (Clock::now() - before) / 2;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void run_turns(benchmark::State& state, int turns, bool keep_context = true)
{
    const auto events = answer_events();
    vindo::bench::MiniProvider provider([&](std::string_view) -> const std::vector<std::string>& { return events; });
    vindo::bench::BenchHub bench("turns", provider.base(), 2);
    if (!bench.ok()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    auto& hub = bench.hub;
    if (!keep_context)
        vindo::detach_context_cache(hub->db.get());
    const std::string chat = vindo::create_chat(*hub, bench.chat_fields())->id;

    // Short sleeps of the waiter end when asked to, not up to 50 us later.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<double> totals;
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < turns; ++i) {
            const auto t0 = Clock::now();
            auto sent = vindo::send_chat_message(
                hub->engine, chat, "turn " + std::to_string(i), json::array(), json::array(), false);
            if (!sent) {
                state.SkipWithError(sent.error().message.c_str());
                break;
            }
            const auto ended = wait_run_end(*hub->engine, provider, totals.size() + 1);
            totals.push_back(std::chrono::duration<double>(ended - t0).count());
        }
        elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto own = provider.own_seconds();
    std::vector<double> added;
    for (std::size_t i = 0; i < totals.size() && i < own.size(); ++i)
        added.push_back(totals[i] - own[i]);
    const std::size_t edge = std::min<std::size_t>(50, added.size());
    state.counters["hub_added_median_us"] = median(added) * 1e6;
    state.counters["first50_median_us"]
        = median({ added.begin(), added.begin() + static_cast<std::ptrdiff_t>(edge) }) * 1e6;
    state.counters["last50_median_us"] = median({ added.end() - static_cast<std::ptrdiff_t>(edge), added.end() }) * 1e6;
    state.counters["turns_per_s"] = elapsed > 0 ? static_cast<double>(totals.size()) / elapsed : 0;
}
void BM_HundredTurns(benchmark::State& state)
{
    run_turns(state, 100);
}
BENCHMARK(BM_HundredTurns)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThousandTurnsOneChat(benchmark::State& state)
{
    run_turns(state, 1000);
}
BENCHMARK(BM_ThousandTurnsOneChat)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThousandTurnsOneChatReadWhole(benchmark::State& state)
{
    run_turns(state, 1000, false);
}
BENCHMARK(BM_ThousandTurnsOneChatReadWhole)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
