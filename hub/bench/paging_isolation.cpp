// Another client's requests while many clients page a very long reply. The built vindo-hub runs as
// a child process; one chat holds a reply of 20 MB. In each phase PAGERS clients (default 12; the
// first phase none) read that chat's newest page ("chat.page", which carries the whole reply) in a
// loop, each on a connection of its own, while client E sends requests that need no reader
// ("hello", "subscribe") every 20 ms and, on a connection of its own, a "chat.get" of a small chat
// every 100 ms. Printed for
// each phase: E's latency (median, 99th percentile, worst) beside the goal, a worst under 300 ms,
// and the pages read (each checked whole).
//   bench_paging_isolation   (PAGERS=n, DURATION=n seconds for each phase, default 10; HUB=path to time
//   another build of vindo-hub, a sanitizer build for one)

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/hub_process.hpp"
#include "support/must.hpp"
#include "support/rounds.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vindo::json;
using vindo::bench::die;
using vindo::bench::must;

constexpr std::size_t kReplyBytes = 20u << 20;

// The long chat (a question and a reply of kReplyBytes) and a small one; their ids.
std::pair<std::string, std::string> fill(const std::string& home)
{
    auto hub = must(vindo::open_hub(home, { { "HOME", home } }, {}), "open the home");
    vindo::NewChat input;
    input.mode = "edit";
    input.title = "A long reply";
    const std::string long_chat = must(vindo::create_chat(*hub, input), "create a chat").id;
    input.title = "A short one";
    const std::string short_chat = must(vindo::create_chat(*hub, input), "create a chat").id;
    std::string line;
    while (line.size() < 1000)
        line += "A line of the reply as a model writes it, word after word. ";
    line += "\n";
    std::string text;
    text.reserve(kReplyBytes);
    while (text.size() + line.size() <= kReplyBytes)
        text += line;
    text.resize(kReplyBytes, 'x');
    must(vindo::append_row(*hub->db, long_chat, "user", "done", json { { "text", "Write a lot." } }), "add a row");
    must(vindo::append_row(*hub->db, long_chat, "assistant", "done",
             json { { "calls", json::array() }, { "model", "m" }, { "reasoning", "" }, { "text", std::move(text) } }),
        "add the reply");
    must(vindo::append_row(*hub->db, short_chat, "user", "done", json { { "text", "Hi." } }), "add a row");
    return { long_chat, short_chat };
}

void wait_for_indexing(const std::string& home)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((home + "/hub.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        die("cannot open hub.db");
    for (int tries = 0; tries < 600; ++tries) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM row_texts_pending", -1, &stmt, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(db));
        const bool pending = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) > 0;
        sqlite3_finalize(stmt);
        if (!pending) {
            sqlite3_close(db);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    die("the hub did not index the reply's text within a minute");
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Phase {
    std::vector<double> plain; // hello and subscribe
    std::vector<double> reads; // chat.get of the small chat
    long pages = 0;
};

Phase run_phase(vindo::bench::HubProcess& hub, const std::string& long_chat, const std::string& short_chat, int pagers,
    std::chrono::seconds length)
{
    Phase out;
    std::atomic<bool> stop { false };
    std::atomic<long> pages { 0 };
    std::atomic<bool> failed { false };
    std::string failure;
    std::vector<std::thread> threads;
    for (int i = 0; i < pagers; ++i)
        threads.emplace_back([&] {
            try {
                vindo::bench::ApiClient client(hub);
                while (!stop) {
                    const std::string page
                        = client.call_text("chat.page", json { { "chatId", long_chat }, { "limit", 50 } });
                    if (page.size() < kReplyBytes || page.find(R"("ok":true)") == std::string::npos)
                        die("a page came back short or failed: " + page.substr(0, 200));
                    ++pages;
                }
            } catch (const std::exception& e) {
                if (!failed.exchange(true))
                    failure = e.what();
                stop = true;
            }
        });
    // E's reads of the small chat go on a connection of their own, so a slow one does not hold up
    // the plain requests.
    const auto client_e = [&](bool reads, std::vector<double>& times) {
        vindo::bench::ApiClient e(hub);
        // The pagers' first requests are under way before E's timing starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(pagers > 0 ? 500 : 0));
        const auto until = Clock::now() + length;
        for (int i = 0; Clock::now() < until && !failed; ++i) {
            const auto sent = Clock::now();
            if (reads)
                e.call("chat.get", json { { "chatId", short_chat } });
            else if (i % 2 == 0)
                e.call("hello");
            else
                e.call("subscribe", json { { "topics", { "sidebar" } } });
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(reads ? 100 : 20));
        }
    };
    // A failure ends the phase once every thread is joined.
    const auto guarded = [&](bool reads, std::vector<double>& times) {
        try {
            client_e(reads, times);
        } catch (const std::exception& e) {
            if (!failed.exchange(true))
                failure = e.what();
        }
    };
    std::thread reader([&] { guarded(true, out.reads); });
    guarded(false, out.plain);
    reader.join();
    stop = true;
    for (auto& t : threads)
        t.join();
    if (failed)
        die(failure);
    out.pages = pages;
    return out;
}

void print(const char* name, const std::vector<double>& v)
{
    std::printf("  %-30s %5zu: median %8.1f ms, p99 %8.1f ms, worst %8.1f ms\n", name, v.size(), percentile(v, 0.5),
        percentile(v, 0.99), percentile(v, 1.0));
}

void run()
{
    const std::string home
        = (std::filesystem::temp_directory_path() / ("vindo-bench-paging-" + std::to_string(::getpid()))).string();
    const auto [long_chat, short_chat] = fill(home);
    {
        const char* exe = std::getenv("HUB");
        vindo::bench::HubProcess hub(exe && *exe ? exe : VINDO_HUB_EXE, home);
        wait_for_indexing(home);
        const int pagers = vindo::bench::env_int("PAGERS", 12);
        const std::chrono::seconds length(vindo::bench::env_int("DURATION", 10));
        for (int n : { 0, pagers }) {
            const Phase phase = run_phase(hub, long_chat, short_chat, n, length);
            std::printf("%d clients paging a reply of %zu MB for %lld s (%ld pages read whole):\n", n,
                kReplyBytes >> 20, static_cast<long long>(length.count()), phase.pages);
            print("E's hello and subscribe", phase.plain);
            print("E's chat.get of a small chat", phase.reads);
        }
        std::printf("goal: E's hello and subscribe answered within 300 ms at worst while the clients page\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

} // namespace

int main()
{
    try {
        run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_paging_isolation: %s\n", e.what());
        return 1;
    }
    return 0;
}
