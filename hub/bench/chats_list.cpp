// "chats.list" on a hub of 30,000 chats: reading them, building the reply as the dispatcher does
// and serialising it as the WebSocket reply. Prints the time of the whole answer.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "api/operations.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "util/json.hpp"

namespace {

constexpr int kChats = 30000;

struct Fixture {
    std::string folder;
    std::shared_ptr<vindo::Hub> hub;

    Fixture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        folder = tmpl;
        auto opened = vindo::open_hub(folder, {}, {});
        if (!opened)
            std::abort();
        hub = *opened;
        for (int i = 0; i < kChats; ++i) {
            vindo::NewChat input;
            input.mode = "edit";
            input.title = "A chat about topic number " + std::to_string(i);
            if (!vindo::create_chat(*hub, input))
                std::abort();
        }
    }
    ~Fixture()
    {
        hub.reset();
        std::filesystem::remove_all(folder);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_ChatsList30k(benchmark::State& state)
{
    auto& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto list = vindo::server::op_chats_list(*f.hub, vindo::json::object());
        if (!list) {
            state.SkipWithError(list.error().message.c_str());
            return;
        }
        vindo::ordered_json reply;
        reply["ok"] = true;
        reply["re"] = 1;
        reply["result"] = vindo::ordered_json(std::move(*list));
        auto text = vindo::dump_json(reply);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChatsList30k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
