// Browser tasks at the sizes the desktop application meets: "browser.state" over 20,000 tabs
// beside a bare scan of the same rows, and a 50,000-entry snapshot import beside a bare bulk
// insert of as many rows. The import reports how long it holds the writer, and runs through the
// real server while a second connection times "hello" round trips, which must not stall.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "browser/import.hpp"
#include "browser/records.hpp"
#include "browser/state.hpp"
#include "open_hub.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vindo::json;

constexpr int kStateTasks = 200;
constexpr int kTabsPerTask = 100; // 20,000 tabs
// Must stay a multiple of the 50 windows import_snapshot makes, and must match the literal 50000
// that BM_SnapshotImport50k looks for in the reply.
constexpr int kImportEntries = 50000;

// The process id, tag and counter make each path distinct within and across running processes.
// Leftovers under the same name are removed, and the folder does not exist on return; opening the
// hub comes next.
fs::path fresh_home(const std::string& tag)
{
    static int counter = 0;
    auto home = fs::temp_directory_path()
        / ("vindo-bench-browser-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(counter++));
    fs::remove_all(home);
    return home;
}

// Turns a failed open into an exception, which none of the callers here catches, so the run ends
// instead of measuring nothing.
std::shared_ptr<vindo::Hub> open(const fs::path& home)
{
    auto hub = vindo::open_hub(home.string(), {}, {});
    if (!hub)
        throw std::runtime_error(hub.error().message);
    return *hub;
}

// 200 tasks of 100 tabs each, about 50 sites, written straight into the tables.
void seed_state(vindo::Hub& hub)
{
    // All 20,200 inserts share one transaction, so SQLite commits once and not once per row.
    auto done = vindo::with_transaction(*hub.db, [](vindo::DbConn& conn) -> vindo::Result<void> {
        for (int t = 0; t < kStateTasks; ++t) {
            auto task = vindo::browser::new_uuid();
            TRY_ASSIGN(auto insert,
                conn.cached(
                    "INSERT INTO browser_tasks(id,title,position,created_at,updated_at) VALUES (?1,?2,?3,1,1)"));
            insert.bind(1, task).bind(2, "Task " + std::to_string(t)).bind(3, 1024.0 * (t + 1));
            TRY(insert.run());
            for (int i = 0; i < kTabsPerTask; ++i) {
                TRY_ASSIGN(auto tab,
                    conn.cached("INSERT INTO browser_tabs(id,task_id,position,url,title,favicon,created_at,updated_at) "
                                "VALUES (?1,?2,?3,?4,?5,?6,1,1)"));
                // Within a task each of the 50 hosts appears twice, as i runs to 99. The favicon
                // is 64 copies of one letter from 'a' to 't', so only 20 different ones exist.
                // Positions rise with i, so the sorted order is the order of insertion.
                tab.bind(1, vindo::browser::new_uuid())
                    .bind(2, task)
                    .bind(3, 1024.0 * (i + 1))
                    .bind(4, "https://site" + std::to_string(i % 50) + ".example/page/" + std::to_string(i))
                    .bind(5, "A page title of ordinary length " + std::to_string(i))
                    .bind(6, std::string(64, 'a' + static_cast<char>(i % 20)));
                TRY(tab.run());
            }
        }
        return {};
    });
    if (!done)
        throw std::runtime_error(done.error().message);
}

// Seeding happens before the loop and is not timed. Each iteration's time covers the read and also
// the release of the JSON it built, since the result goes out of scope inside the loop body.
void BM_BrowserState20kTabs(benchmark::State& state)
{
    auto home = fresh_home("state");
    auto hub = open(home);
    seed_state(*hub);
    std::size_t tabs = 0;
    for (auto _ : state) {
        auto read = vindo::browser::browser_state(*hub->db, false);
        if (!read) {
            state.SkipWithError(read.error().message.c_str());
            break;
        }
        // Reported as a counter, so that a read which returned fewer than the seeded 20,000 tabs
        // is visible beside its time.
        tabs = (*read)["tabs"].size();
        benchmark::DoNotOptimize(read);
    }
    state.counters["tabs"] = static_cast<double>(tabs);
    // The hub is let go before its folder is deleted, here and in the other benchmarks, so the
    // database is not removed while this function still holds it.
    hub.reset();
    fs::remove_all(home);
}

// The floor under the state read: the same two queries, rows stepped and nothing built.
void BM_BareScan20kTabs(benchmark::State& state)
{
    auto home = fresh_home("scan");
    auto hub = open(home);
    seed_state(*hub);
    for (auto _ : state) {
        auto n = vindo::with_reader(*hub->db, [](vindo::DbConn& conn) -> vindo::Result<std::size_t> {
            std::size_t rows = 0;
            // Tasks and tabs are both counted, so the seeded data gives 200 + 20,000 rows when
            // nothing is archived.
            for (auto sql : { std::string(vindo::browser::kTaskQuery) + " WHERE t.archived=0 ORDER BY t.position,t.id",
                     std::string(vindo::browser::kTabQuery)
                         + " WHERE task_id IN (SELECT id FROM browser_tasks WHERE archived=0) ORDER BY "
                           "task_id,position" }) {
                // Prepared anew in each iteration, so the floor includes compiling both
                // statements.
                TRY_ASSIGN(auto stmt, conn.prepare(sql));
                for (;;) {
                    // No column is read; the time is that of SQLite finding and ordering the rows.
                    TRY_ASSIGN(bool row, stmt.step());
                    if (!row)
                        break;
                    ++rows;
                }
            }
            return rows;
        });
        benchmark::DoNotOptimize(n);
    }
    hub.reset();
    fs::remove_all(home);
}

// Makes 50 windows of 1,000 tabs. In each window every tenth tab is a root and the nine after it
// are its children, which gives 5,000 roots and 45,000 children in all.
json import_snapshot()
{
    json windows = json::array();
    for (int w = 0; w < 50; ++w) {
        json tabs = json::array();
        for (int i = 0; i < kImportEntries / 50; ++i) {
            json tab = { { "url",
                             "https://site" + std::to_string(i % 97) + ".example/w" + std::to_string(w) + "/"
                                 + std::to_string(i) },
                { "title", "Tab " + std::to_string(i) } };
            // The parent is the nearest lower multiple of ten, counted within the window: tab 37
            // gets parent 30, and tab 30 gets none. A parent therefore always stands before its
            // children.
            if (i % 10 != 0)
                tab["parentIndex"] = i - i % 10;
            tabs.push_back(std::move(tab));
        }
        windows.push_back({ { "tabs", std::move(tabs) } });
    }
    return { { "format", "vindo-tree-style-tab-snapshot" }, { "version", 2 },
        { "snapshot", { { "windows", std::move(windows) } } } };
}

// Builds a single final WebSocket text frame. The high bit of the second byte marks the payload as
// masked, which the protocol demands of clients.
std::string masked_frame(const std::string& payload)
{
    std::string f;
    f += static_cast<char>(0x81);
    const auto n = payload.size();
    // The length takes the shortest of three forms: up to 125 in the byte itself, up to 65,535 in
    // two more bytes, anything above in eight, highest byte first. A payload of 300 bytes gives FE
    // 01 2C. The import request takes the last form.
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>((n >> 8) & 0xFF);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((n >> shift) & 0xFF);
    }
    const char mask[4] = { 0x12, 0x34, 0x56, 0x78 };
    f.append(mask, 4);
    // The server reads the four mask bytes from the frame and applies the same XOR again to get
    // the payload back, so a constant mask does.
    for (std::size_t i = 0; i < n; ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is p times the size,
// cut to the last element: of ten values, 0.5 picks the sixth smallest and 1.0 the largest. An
// empty list gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The import through the server while another connection says hello, and the writer's holding
// time measured on a twin database doing the same write directly.
void BM_SnapshotImport50k(benchmark::State& state)
{
    const json snapshot = import_snapshot();
    // Built and masked once before the loop, so the cost of making this large request is in none
    // of the figures.
    const std::string request
        = masked_frame(json({ { "rid", 1 }, { "op", "browser.import.vtabs" }, { "snapshot", snapshot } }).dump());
    std::vector<double> hello_ms;
    std::vector<double> held_ms;
    for (auto _ : state) {
        state.PauseTiming();
        auto twin_home = fresh_home("twin");
        {
            // The inner block ends the lease and closes the twin before its folder is deleted
            // below.
            auto twin = open(twin_home);
            auto records = vindo::browser::flatten_tab_snapshot(snapshot);
            auto lease = vindo::lease_writer(*twin->db);
            // The clock starts after flattening and after the writer is leased, so the figure is
            // the write alone, without any wait for the lease.
            auto start = Clock::now();
            auto written = vindo::browser::write_tab_snapshot(*records, lease->conn());
            held_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!written)
                state.SkipWithError(written.error().message.c_str());
        }
        fs::remove_all(twin_home);

        auto home = fresh_home("import");
        auto hub = open(home);
        asio::io_context io;
        // Port 0 lets the system pick a free port. It is read back before the acceptor is moved
        // into the server, because the server state and both clients need it.
        asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto port = acceptor.local_endpoint().port();
        auto server_state = vindo::server::build_server_state(hub, home.string(), port);
        auto token = vindo::server::create_session(
            server_state->session_store, vindo::server::new_login_code(server_state->session_store))
                         .value_or(std::nullopt);
        // Started before the threads, because io_context::run returns at once when it has no work.
        vindo::server::start_server(io.get_executor(), std::move(acceptor), server_state);
        // Four threads serve the one context, so a hello can be handled while another thread is
        // busy with the import.
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] { io.run(); });
        // Both sockets sign in with the same session. A failed sign-in leaves the token empty, and
        // the check of the import reply then reports the trouble.
        const std::string cookie = "Cookie: vindo_hub_session=" + token.value_or("") + "\r\n";
        int importer = vindo::bench::connect_to(port);
        int greeter = vindo::bench::connect_to(port);
        std::string import_buffer;
        std::string hello_buffer;
        // Each buffer belongs to one connection and goes with it from the upgrade to every later
        // read_frame.
        vindo::bench::websocket_upgrade(importer, port, cookie, import_buffer);
        vindo::bench::websocket_upgrade(greeter, port, cookie, hello_buffer);
        state.ResumeTiming();

        // The flag is atomic because two threads use it. The reply is a plain string, so it may be
        // read only after the import thread has been joined.
        std::atomic<bool> imported { false };
        std::string reply;
        std::thread import_thread([&] {
            vindo::bench::send_all(importer, request);
            reply = vindo::bench::read_frame(importer, import_buffer);
            imported = true;
        });
        const std::string hello = vindo::bench::masked_text(R"({"rid":2,"op":"hello"})");
        // Hellos go out one at a time, each after the previous answer, so a stall shows as one
        // long round trip. The flag is looked at only between them, and the timed section
        // therefore also includes the hello under way when the import ends.
        while (!imported) {
            auto start = Clock::now();
            vindo::bench::send_all(greeter, hello);
            vindo::bench::read_frame(greeter, hello_buffer);
            hello_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        import_thread.join();

        state.PauseTiming();
        // A search of the raw text, which relies on the reply being compact JSON with no space
        // after the colon.
        if (reply.find("\"tabsCreated\":50000") == std::string::npos)
            state.SkipWithError(("unexpected import reply: " + reply.substr(0, 200)).c_str());
        ::close(importer);
        ::close(greeter);
        // The order matters: the server is stopped, the context is told to quit and its threads
        // are joined before the state and the hub they use are released, and the files go last.
        vindo::server::stop_server(*server_state);
        io.stop();
        for (auto& t : threads)
            t.join();
        server_state.reset();
        hub.reset();
        fs::remove_all(home);
        state.ResumeTiming();
    }
    // The mean over all iterations; the lower bound of 1 on the divisor gives 0 when there are no
    // samples.
    state.counters["writer_held_ms"]
        = std::accumulate(held_ms.begin(), held_ms.end(), 0.0) / std::max<std::size_t>(held_ms.size(), 1);
    // Samples of all iterations are pooled. An import that finished before the first hello would
    // leave no samples and show zeros.
    state.counters["hello_count"] = static_cast<double>(hello_ms.size());
    state.counters["hello_p50_ms"] = percentile(hello_ms, 0.5);
    state.counters["hello_max_ms"] = percentile(hello_ms, 1.0);
}

// The floor under the import's write: 50,000 prepared inserts of tab rows in one transaction.
void BM_BareBulkInsert50k(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto home = fresh_home("bulk");
        auto hub = open(home);
        state.ResumeTiming();
        // The timed part is the whole transaction, commit included, together with making the ids
        // and strings for each row.
        auto done = vindo::with_transaction(*hub->db, [](vindo::DbConn& conn) -> vindo::Result<void> {
            // The fixed id 't' cannot clash, because every iteration starts on a fresh database.
            TRY_ASSIGN(auto task,
                conn.cached(
                    "INSERT INTO browser_tasks(id,title,position,created_at,updated_at) VALUES ('t','t',1,1,1)"));
            TRY(task.run());
            for (int i = 0; i < kImportEntries; ++i) {
                TRY_ASSIGN(auto tab,
                    conn.cached("INSERT INTO browser_tabs(id,task_id,position,url,title,created_at,updated_at) "
                                "VALUES (?1,'t',?2,?3,?4,1,1)"));
                tab.bind(1, vindo::browser::new_uuid())
                    .bind(2, 1024.0 * (i + 1))
                    .bind(3, "https://site.example/" + std::to_string(i))
                    .bind(4, "Tab " + std::to_string(i));
                TRY(tab.run());
            }
            return {};
        });
        if (!done)
            state.SkipWithError(done.error().message.c_str());
        state.PauseTiming();
        hub.reset();
        fs::remove_all(home);
        // The timer has to run again at the end of the body, since the next iteration begins by
        // pausing it.
        state.ResumeTiming();
    }
}

} // namespace

// Wall time is what counts here: the import's work happens on the server's threads, which the CPU
// time of the benchmark's own thread would miss. The two writing benchmarks fix their iterations
// at two, as each one sets up a new database.
BENCHMARK(BM_BrowserState20kTabs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareScan20kTabs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotImport50k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_BareBulkInsert50k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_MAIN();
