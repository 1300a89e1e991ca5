// Another client's wait while a chat's run waits for the database's writer. The built vindo-hub runs
// as a child process with two signed-in WebSocket clients. In each round another connection to
// hub.db (as a second process would) holds the write lock for a second while client B reads a chat
// ("chat.get") every 20 ms; in the rounds "while a run waits", client A has just sent a message
// whose answer (from a loopback provider, 50 ms late) comes while the lock is held, so the run's
// store work waits for the writer throughout. The rounds alternate; printed: B's latency (median,
// 99th percentile, worst) in each kind of round, side by side.
//   bench_client_isolation   (a Release build of vindo-hub and this program)

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/hub.hpp"
#include "support/hub_process.hpp"
#include "support/mini_provider.hpp"
#include "support/must.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vindo::json;
using vindo::bench::die;
using vindo::bench::must;

constexpr int kRounds = 10;
constexpr auto kHold = std::chrono::milliseconds(1000);

std::vector<std::string> answer_events()
{
    auto sse = [](const json& e) { return "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n"; };
    json item = { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "output_text" }, { "text", "Sure." } } }) } };
    return { sse({ { "type", "response.created" }, { "response", { { "id", "r" }, { "status", "in_progress" } } } }),
        sse({ { "type", "response.output_text.delta" }, { "output_index", 0 }, { "content_index", 0 },
            { "item_id", "m0" }, { "delta", "Sure." } }),
        sse({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } }),
        sse({ { "type", "response.completed" },
            { "response",
                { { "id", "r" }, { "status", "completed" }, { "output", json::array({ item }) },
                    { "usage", { { "input_tokens", 20 }, { "output_tokens", 5 }, { "total_tokens", 25 } } } } } }) };
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Reads frames until the chat is told idle again after running; a refused message (request `rid`)
// ends the benchmark, as its turn never comes.
void wait_turn_end(vindo::bench::ApiClient& client, const std::string& chat, std::int64_t rid)
{
    bool running = false;
    for (;;) {
        const json frame = json::parse(client.next_frame());
        if (frame.value("re", std::int64_t { 0 }) == rid && !frame.value("ok", false))
            die("the message was refused: " + frame.dump());
        if (frame.value("ev", "") != "chat.updated" || frame["chat"].value("id", "") != chat)
            continue;
        const std::string status = frame["chat"].value("status", "");
        if (status == "running")
            running = true;
        else if (status == "error")
            die("the turn failed: " + frame.dump());
        else if (running && status == "idle")
            return;
    }
}

} // namespace

void run()
{
    const auto events = answer_events();
    vindo::bench::MiniProvider provider([&](std::string_view) -> const std::vector<std::string>& {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return events;
    });
    const std::string home
        = (std::filesystem::temp_directory_path() / ("vindo-bench-isolation-" + std::to_string(::getpid()))).string();
    std::string chat;
    {
        auto hub = must(vindo::open_hub(home, { { "HOME", home } }, {}), "open the home");
        auto connection
            = must(vindo::save_connection(
                       *hub, json { { "name", "Bench" }, { "model", "bench-model" }, { "baseUrl", provider.base() } }),
                "save the connection");
        vindo::NewChat in;
        in.mode = "edit";
        in.title = "bench";
        in.connection_id = connection.id;
        chat = must(vindo::create_chat(*hub, in), "create a chat").id;
    }
    {
        vindo::bench::HubProcess hub(VINDO_HUB_EXE, home);
        vindo::bench::ApiClient a(hub);
        vindo::bench::ApiClient b(hub);
        a.call("subscribe", json { { "topics", { "chat:" + chat } } });
        // The first turn loads what the hub loads once.
        wait_turn_end(a, chat, a.send("chat.send", json { { "chatId", chat }, { "text", "warm up" } }));

        sqlite3* outside = nullptr;
        if (sqlite3_open((std::filesystem::path(home) / "hub.db").c_str(), &outside) != SQLITE_OK)
            die("cannot open hub.db");
        sqlite3_busy_timeout(outside, 10000);
        std::vector<double> with_run, without_run;
        for (int round = 0; round < 2 * kRounds; ++round) {
            const bool run = round % 2 == 0;
            std::int64_t sent_message = 0;
            if (run)
                sent_message
                    = a.send("chat.send", json { { "chatId", chat }, { "text", "turn " + std::to_string(round) } });
            if (sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
                die("cannot take the write lock");
            const auto until = Clock::now() + kHold;
            while (Clock::now() < until) {
                const auto sent = Clock::now();
                b.call("chat.get", json { { "chatId", chat } });
                (run ? with_run : without_run)
                    .push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                die(std::string("cannot let the write lock go: ") + sqlite3_errmsg(outside));
            if (run)
                wait_turn_end(a, chat, sent_message);
        }
        sqlite3_close(outside);

        std::printf("client B's chat.get while another connection holds hub.db's write lock for %lld ms, %d rounds "
                    "of each kind, alternated\n",
            static_cast<long long>(kHold.count()), kRounds);
        for (const auto& [name, v] :
            { std::pair<const char*, const std::vector<double>&> { "while a run waits", with_run },
                std::pair<const char*, const std::vector<double>&> { "with no run", without_run } })
            std::printf("%-18s %4zu reads: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", name, v.size(),
                percentile(v, 0.5), percentile(v, 0.99), percentile(v, 1.0));
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

int main()
{
    try {
        run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_client_isolation: %s\n", e.what());
        return 1;
    }
    return 0;
}
