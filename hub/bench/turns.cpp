// The hub's CPU time per streamed turn, measured from outside: the built vindo-hub runs as a child
// process, a WebSocket client follows two chats through the API and sends each turn's message, and
// a minimal provider on 127.0.0.1 (in this process) streams the same short answer to every
// request. A turn is timed from its "chat.send" to the "chat.updated" that reports the chat idle
// again, as the interface sees it; the hub's CPU time over that span is read from its process
// clock, so neither the client's waiting nor the provider's work is counted as the hub's.
//
// One chat starts fresh, the other holds 10,000 rows (copies of the rows a real turn leaves, so it
// reads as the same conversation 5,000 turns on); their turns alternate in blocks of 50, 1,000 on
// each (VINDO_BENCH_TURNS changes the number). Printed for each chat: the hub's CPU per turn
// (mean and median), the median of the first and of the last 50 turns, the median wall time and
// the size of the last request; then the hub's context switches per turn (how often its threads
// hand work to each other, steadier than CPU time on a shared machine) and the ratios.
//
// The long chat's request is ~15 times the fresh one's, and sending it costs CPU in any client. The
// peer line measures that part alone: a bare libcurl client posts bodies of each chat's median
// request size to the same provider, alternated in blocks, and its CPU per request is read from
// its thread's clock (on loopback the kernel's sending work, the receiving side's protocol work
// included, is charged to the sender, as it is to the hub).
//   bench_turns            (a Release build of vindo-hub and this program)
//   VINDO_BENCH_HUB_EXE runs another hub executable (an older build, for alternated comparisons)

#include <curl/curl.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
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
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vindo::json;

constexpr std::int64_t kLongRows = 10000;
constexpr int kBlock = 50;

int turns_per_chat()
{
    const char* set = std::getenv("VINDO_BENCH_TURNS");
    int n = set ? std::atoi(set) : 0;
    return n > 0 ? n : 1000;
}

const char* hub_exe()
{
    const char* set = std::getenv("VINDO_BENCH_HUB_EXE");
    return set && *set ? set : VINDO_HUB_EXE;
}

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

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "bench_turns: %s\n", why.c_str());
    std::exit(1);
}

template <class T> T must(vindo::Result<T> r, const char* what)
{
    if (!r)
        die(std::string(what) + ": " + r.error().message);
    return std::move(*r);
}

struct Turn {
    double cpu = 0;
    double wall = 0;
    std::size_t request = 0; // the bytes of the turn's request body
};

// One turn through the API: the message, then frames until the chat, having been told running,
// is told idle (or in error) again.
Turn run_turn(vindo::bench::HubProcess& hub, vindo::bench::ApiClient& client, const std::string& chat, int n)
{
    const double cpu0 = hub.cpu_seconds();
    const auto wall0 = Clock::now();
    vindo::bench::send_until_idle(client, chat, "turn " + std::to_string(n));
    return { hub.cpu_seconds() - cpu0, std::chrono::duration<double>(Clock::now() - wall0).count() };
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Series {
    std::string name;
    std::string chat;
    std::vector<Turn> turns;
    std::size_t last_request = 0;

    std::vector<double> cpu(std::size_t from, std::size_t to) const
    {
        std::vector<double> out;
        for (std::size_t i = from; i < to && i < turns.size(); ++i)
            out.push_back(turns[i].cpu);
        return out;
    }
    double mean_cpu() const
    {
        auto all = cpu(0, turns.size());
        return all.empty() ? 0 : std::accumulate(all.begin(), all.end(), 0.0) / static_cast<double>(all.size());
    }
    double first50() const { return median(cpu(0, kBlock)); }
    double last50() const
    {
        return median(cpu(turns.size() - std::min<std::size_t>(kBlock, turns.size()), turns.size()));
    }
    double wall() const
    {
        std::vector<double> w;
        for (const auto& t : turns)
            w.push_back(t.wall);
        return median(w);
    }
    std::size_t median_request() const
    {
        std::vector<double> r;
        for (const auto& t : turns)
            r.push_back(static_cast<double>(t.request));
        return static_cast<std::size_t>(median(r));
    }
};

double thread_cpu_seconds()
{
    timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t discard_body(char*, std::size_t size, std::size_t n, void*)
{
    return size * n;
}

// The bare client's CPU per request for each body size: one kept-alive connection, no "Expect"
// round trip and a 2 MB upload buffer, as the hub's client sends; blocks of kBlock alternate.
std::vector<double> bare_curl_cpu(const std::string& url, const std::vector<std::size_t>& sizes, int rounds)
{
    std::vector<std::string> bodies;
    for (std::size_t size : sizes) {
        std::string body = "{\"input\":\"";
        body.append(size > body.size() + 2 ? size - body.size() - 2 : 0, 'x');
        body += "\"}";
        bodies.push_back(std::move(body));
    }
    CURL* easy = curl_easy_init();
    if (!easy)
        die("curl_easy_init failed");
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    std::vector<std::vector<double>> cpu(bodies.size());
    for (int done = 0; done < rounds; done += kBlock)
        for (std::size_t b = 0; b < bodies.size(); ++b)
            for (int i = done; i < std::min(rounds, done + kBlock); ++i) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodies[b].data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies[b].size()));
                const double t0 = thread_cpu_seconds();
                if (CURLcode rc = curl_easy_perform(easy); rc != CURLE_OK)
                    die(std::string("the bare client's request failed: ") + curl_easy_strerror(rc));
                cpu[b].push_back(thread_cpu_seconds() - t0);
            }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    std::vector<double> out;
    for (auto& v : cpu)
        out.push_back(median(std::move(v)));
    return out;
}

void measure(vindo::bench::MiniProvider& provider, const std::atomic<std::size_t>& request_bytes,
    const std::string& home, const std::string& fresh, const std::string& long_chat, const std::string& warm);

} // namespace

int main()
{
    const auto events = answer_events();
    std::atomic<std::size_t> request_bytes { 0 };
    vindo::bench::MiniProvider provider([&](std::string_view body) -> const std::vector<std::string>& {
        request_bytes = body.size();
        return events;
    });
    const std::string home
        = (std::filesystem::temp_directory_path() / ("vindo-bench-turns-" + std::to_string(::getpid()))).string();
    std::string fresh, long_chat, warm;
    {
        auto hub = must(vindo::open_hub(home, { { "HOME", home } }, {}), "open the home");
        auto connection
            = must(vindo::save_connection(
                       *hub, json { { "name", "Bench" }, { "model", "bench-model" }, { "baseUrl", provider.base() } }),
                "save the connection");
        for (std::string* id : { &fresh, &long_chat, &warm }) {
            vindo::NewChat in;
            in.mode = "edit";
            in.title = "bench";
            in.connection_id = connection.id;
            *id = must(vindo::create_chat(*hub, in), "create a chat").id;
        }
    }
    // A real turn's rows, then copies of them up to 10,000 rows.
    {
        vindo::bench::HubProcess hub(hub_exe(), home);
        vindo::bench::ApiClient client(hub);
        client.call("subscribe", json { { "topics", { "chat:" + long_chat } } });
        run_turn(hub, client, long_chat, 0);
    }
    {
        auto hub = must(vindo::open_hub(home, { { "HOME", home } }, {}), "reopen the home");
        auto page
            = must(vindo::page_rows(*hub->db, long_chat, std::nullopt, std::nullopt, 100, 1 << 30), "read the turn");
        if (page.rows.empty())
            die("the first turn left no rows");
        std::int64_t rows = static_cast<std::int64_t>(page.rows.size());
        while (rows < kLongRows) {
            must(vindo::with_transaction(*hub->db,
                     [&](vindo::DbConn& tx) -> vindo::Result<bool> {
                         for (int i = 0; i < 500 && rows < kLongRows; ++i)
                             for (const auto& r : page.rows) {
                                 TRY(vindo::insert_row(tx, long_chat, r.kind, r.status, r.body));
                                 ++rows;
                             }
                         return true;
                     }),
                "copy the rows");
        }
        must(vindo::index_pending_texts(*hub->db), "index the copies");
    }

    measure(provider, request_bytes, home, fresh, long_chat, warm);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}

namespace {

void measure(vindo::bench::MiniProvider& provider, const std::atomic<std::size_t>& request_bytes,
    const std::string& home, const std::string& fresh, const std::string& long_chat, const std::string& warm)
{
    vindo::bench::HubProcess hub(hub_exe(), home);
    vindo::bench::ApiClient client(hub);
    client.call("subscribe", json { { "topics", { "chat:" + fresh, "chat:" + long_chat, "chat:" + warm } } });
    // The hub's first turns load what it loads once (the HTTP library, the catalog).
    for (int i = 0; i < 5; ++i)
        run_turn(hub, client, warm, i);
    Series series[] = { { "fresh chat", fresh, {}, 0 }, { "10,000-row chat", long_chat, {}, 0 } };
    const int turns = turns_per_chat();
    const long requests_before = provider.requests();
    const long switches_before = hub.context_switches();
    for (int done = 0; done < turns; done += kBlock)
        for (auto& s : series) {
            for (int i = done; i < std::min(turns, done + kBlock); ++i) {
                s.turns.push_back(run_turn(hub, client, s.chat, i));
                s.turns.back().request = request_bytes.load();
            }
            s.last_request = request_bytes.load();
        }
    const long requests = provider.requests() - requests_before;
    const long switches = hub.context_switches() - switches_before;

    std::printf("hub CPU per streamed turn through the API, %d turns on each chat in alternating blocks of %d "
                "(%ld provider requests)\n",
        turns, kBlock, requests);
    for (const auto& s : series)
        std::printf("%-16s mean %.3f ms, median %.3f ms; first 50 %.3f ms, last 50 %.3f ms (last/first %.2f); "
                    "wall %.3f ms; last request %zu bytes\n",
            s.name.c_str(), s.mean_cpu() * 1e3, median(s.cpu(0, s.turns.size())) * 1e3, s.first50() * 1e3,
            s.last50() * 1e3, s.first50() > 0 ? s.last50() / s.first50() : 0, s.wall() * 1e3, s.last_request);
    std::printf("hub context switches per turn, both chats: %.1f\n", static_cast<double>(switches) / (2.0 * turns));
    std::printf("10,000-row chat / fresh chat, mean CPU per turn: %.2f\n",
        series[0].mean_cpu() > 0 ? series[1].mean_cpu() / series[0].mean_cpu() : 0);
    // The peer: what sending each chat's request costs a bare client, and what is left of the
    // hub's difference once the long request's own sending cost is taken out.
    const std::size_t fresh_size = series[0].median_request();
    const std::size_t long_size = series[1].median_request();
    const auto bare
        = bare_curl_cpu(provider.base() + "/responses", { fresh_size, long_size }, std::max(turns / 2, kBlock));
    const double sending = bare[1] - bare[0];
    const double fresh_median = median(series[0].cpu(0, series[0].turns.size()));
    const double long_median = median(series[1].cpu(0, series[1].turns.size()));
    std::printf("bare libcurl client, same provider: %.3f ms CPU per request of %zu bytes, %.3f ms of %zu bytes: the "
                "long request's own sending costs %.3f ms\n",
        bare[0] * 1e3, fresh_size, bare[1] * 1e3, long_size, sending * 1e3);
    std::printf("hub, medians: long - fresh %.3f ms; long / fresh %.2f; with the sending cost taken out %.2f\n",
        (long_median - fresh_median) * 1e3, fresh_median > 0 ? long_median / fresh_median : 0,
        fresh_median > 0 ? (long_median - sending) / fresh_median : 0);
    if (requests != 2L * turns)
        std::printf(
            "note: %ld provider requests for %d turns (compactions or retries happened)\n", requests, 2 * turns);
}

} // namespace
