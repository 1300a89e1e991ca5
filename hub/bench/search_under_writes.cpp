// How long a "chat.search" waits while other clients write, beside a "chat.page" of the same chat
// asked by the same client in the same moments: the built vindo-hub runs as a child process, a
// minimal provider on 127.0.0.1 streams a short answer to every turn, and CLIENTS WebSocket
// clients (default 32) each run turn after turn in chats of their own, one of them in the searched
// chat (10,000 rows), so its new rows are still being indexed when it is searched. A probe client
// alternates a one-hit search and a page of 50 rows, SAMPLES of each (default 200), first with no
// turn running, then under the turns. Printed: p50 and p99 of each operation in both phases, and
// the search's p50 as a multiple of the page's.
//   bench_search_under_writes            (a Release build of vindo-hub and this program)

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "support/hub_process.hpp"
#include "support/mini_provider.hpp"
#include "support/rounds.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vindo::json;

constexpr int kRows = 10000;

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "bench_search_under_writes: %s\n", why.c_str());
    std::exit(1);
}

template <class T> T must(vindo::Result<T> r, const char* what)
{
    if (!r)
        die(std::string(what) + ": " + r.error().message);
    return std::move(*r);
}

std::string sse(const json& event)
{
    return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

std::vector<std::string> answer_events()
{
    json item = { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "output_text" }, { "text", "Sure, here it is." } } }) } };
    std::vector<json> events;
    events.push_back(
        { { "type", "response.created" }, { "response", { { "id", "r" }, { "status", "in_progress" } } } });
    events.push_back({ { "type", "response.output_item.added" }, { "output_index", 0 },
        { "item", { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "content", json::array() } } } });
    for (const char* piece : { "Sure, ", "here it ", "is." })
        events.push_back({ { "type", "response.output_text.delta" }, { "output_index", 0 }, { "content_index", 0 },
            { "item_id", "m0" }, { "delta", piece } });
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

// Turns in one chat until `stop`: the message, then frames until the chat is idle again.
void run_turns(vindo::bench::HubProcess& hub, const std::string& chat, const std::atomic<bool>& stop)
{
    vindo::bench::ApiClient client(hub);
    client.call("subscribe", json { { "topics", { "chat:" + chat } } });
    for (int n = 0; !stop; ++n) {
        vindo::bench::send_until_idle(client, chat, "turn " + std::to_string(n));
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Sample {
    std::vector<double> search;
    std::vector<double> page;
};

Sample probe(vindo::bench::ApiClient& client, const std::string& chat, int samples)
{
    Sample s;
    for (int i = 0; i < samples; ++i) {
        auto t0 = Clock::now();
        json hits = client.call("chat.search", json { { "chatId", chat }, { "query", "wombat" } });
        s.search.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (hits.size() != 1)
            die("the search found " + std::to_string(hits.size()) + " rows, not one");
        t0 = Clock::now();
        client.call("chat.page", json { { "chatId", chat }, { "limit", 50 } });
        s.page.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return s;
}

void print(const char* phase, const Sample& s)
{
    const double search50 = percentile(s.search, 0.5), page50 = percentile(s.page, 0.5);
    std::printf("%-34s chat.search p50 %8.2f ms p99 %8.2f ms | chat.page p50 %8.2f ms p99 %8.2f ms | "
                "search p50 / page p50 %.2f\n",
        phase, search50 * 1e3, percentile(s.search, 0.99) * 1e3, page50 * 1e3, percentile(s.page, 0.99) * 1e3,
        page50 > 0 ? search50 / page50 : 0.0);
}

} // namespace

int main()
{
    const int clients = vindo::bench::env_int("CLIENTS", 32);
    const int samples = vindo::bench::env_int("SAMPLES", 200);
    const auto events = answer_events();
    vindo::bench::MiniProvider provider([&](std::string_view) -> const std::vector<std::string>& { return events; });
    const std::string home
        = (std::filesystem::temp_directory_path() / ("vindo-bench-search-writes-" + std::to_string(::getpid())))
              .string();
    std::string searched;
    std::vector<std::string> others;
    {
        auto hub = must(vindo::open_hub(home, { { "HOME", home } }, {}), "open the home");
        auto connection
            = must(vindo::save_connection(
                       *hub, json { { "name", "Bench" }, { "model", "bench-model" }, { "baseUrl", provider.base() } }),
                "save the connection");
        for (int c = 0; c < clients; ++c) {
            vindo::NewChat in;
            in.mode = "edit";
            in.title = "bench " + std::to_string(c);
            in.connection_id = connection.id;
            auto id = must(vindo::create_chat(*hub, in), "create a chat").id;
            if (c == 0)
                searched = id;
            else
                others.push_back(id);
        }
        must(vindo::with_transaction(*hub->db,
                 [&](vindo::DbConn& tx) -> vindo::Result<bool> {
                     for (int r = 0; r < kRows; ++r)
                         TRY(vindo::insert_row(tx, searched, r % 2 ? "assistant" : "user", "done",
                             json { { "text",
                                 r == kRows / 2
                                     ? std::string("a wombat in the garden")
                                     : "deploy the server " + std::to_string(r) + " and check its status" } }));
                     return true;
                 }),
            "fill the searched chat");
        must(vindo::index_pending_texts(*hub->db), "index the rows");
    }
    {
        vindo::bench::HubProcess hub(VINDO_HUB_EXE, home);
        vindo::bench::ApiClient client(hub);
        std::printf("chat.search (one hit) and chat.page (50 rows) of a chat of %d rows, %d of each; one client, "
                    "alternating\n",
            kRows, samples);
        print("idle", probe(client, searched, samples));
        std::atomic<bool> stop { false };
        std::vector<std::thread> writers;
        writers.emplace_back([&] { run_turns(hub, searched, stop); });
        for (const auto& chat : others)
            writers.emplace_back([&, chat] { run_turns(hub, chat, stop); });
        provider.wait_answered(static_cast<std::size_t>(clients) * 2, std::chrono::seconds(60));
        const long before = provider.requests();
        const auto t0 = Clock::now();
        Sample loaded = probe(client, searched, samples);
        const double span = std::chrono::duration<double>(Clock::now() - t0).count();
        const long turns = provider.requests() - before;
        stop = true;
        for (auto& w : writers)
            w.join();
        const std::string phase = std::to_string(clients) + " clients running turns";
        print(phase.c_str(), loaded);
        std::printf(
            "(%ld turns, %.0f a second, during the loaded samples)\n", turns, static_cast<double>(turns) / span);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
