// "chat.search" in one chat of 10,000 rows and in one of 30,000, in a hub whose 50 other chats of
// 200 rows talk about the same things and about some the searched chats never mention; every row
// of the searched chats says "status", one says "statuette". For each typed text, the operation
// two ways: in process (op_chat_search: the chat's key, the query, the hits as the reply's JSON)
// and through the API as a client asks it (the built vindo-hub as a child process, "chat.search"
// over a WebSocket, with the hub's CPU time per search read from outside), each beside the peer:
// the hub's own ranged statement (the chat's stretch of the index) run bare through the SQLite API
// on a connection of its own, with the query already made. Rounds alternate ours and the peer
// (ROUNDS, default 7); the medians of each round's mean are printed with their ratio (peer / ours,
// above 1 when ours is faster).
//   bench_chat_search          (CASE=<part of a name> runs only the cases whose name holds it)

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/operations.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "support/hub_process.hpp"
#include "support/rounds.hpp"
#include "util/json.hpp"

namespace {

using namespace vindo::bench;

constexpr int kRows[] = { 10000, 30000 };
constexpr int kOtherChats = 50;
constexpr int kOtherRows = 200;
// What the bare statement read, kept so that reading it is not optimised away.
volatile std::size_t g_sink = 0;

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "bench_chat_search: %s\n", why.c_str());
    std::exit(1);
}

struct Fixture {
    std::string folder;
    std::shared_ptr<vindo::Hub> hub;
    // The searched chats (10,000 and 30,000 rows) and their keys.
    std::string targets[2];
    std::int64_t keys[2] = { 0, 0 };

    Fixture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            die("no temporary folder");
        folder = tmpl;
        auto opened = vindo::open_hub(folder, {}, {});
        if (!opened)
            die(opened.error().message);
        hub = *opened;
        for (int t = 0; t < 2; ++t)
            targets[t] = fill(true, kRows[t], 0);
        for (int c = 0; c < kOtherChats; ++c)
            fill(false, kOtherRows, c + 1);
        if (!vindo::index_pending_texts(*hub->db))
            die("indexing failed");
        for (int t = 0; t < 2; ++t) {
            auto found = vindo::with_reader(*hub->db, [&](vindo::DbConn& conn) -> vindo::Result<std::int64_t> {
                TRY_ASSIGN(auto stmt, conn.cached("SELECT key FROM chat_keys WHERE chat_id=?1"));
                stmt.bind(1, targets[t]);
                TRY(stmt.step_row());
                return stmt.int64(0);
            });
            if (!found)
                die(found.error().message);
            keys[t] = *found;
        }
    }
    ~Fixture()
    {
        hub.reset();
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }

    // The searched chats and the others share words; only the others speak of kubernetes, and one row
    // in the middle of each searched chat of a statuette.
    std::string fill(bool searched, int rows, int number)
    {
        vindo::NewChat input;
        input.mode = "edit";
        input.title = "chat " + std::to_string(number);
        auto chat = vindo::create_chat(*hub, input);
        if (!chat)
            die(chat.error().message);
        auto written = vindo::with_transaction(*hub->db, [&](vindo::DbConn& tx) -> vindo::Result<void> {
            for (int r = 0; r < rows; ++r) {
                const char* tail = !searched ? " on kubernetes" : (r == rows / 2 ? " and a statuette" : "");
                std::string text = "deploy the server " + std::to_string(r) + " and check the status of build "
                    + std::to_string(number * rows + r) + " before the release" + tail;
                TRY(vindo::insert_row(
                    tx, chat->id, r % 2 ? "assistant" : "user", "done", vindo::json { { "text", text } }));
            }
            return {};
        });
        if (!written)
            die(written.error().message);
        return chat->id;
    }
};

struct Case {
    const char* name;
    const char* typed;
};

// The bare ranged statement on a read-only connection of its own, prepared once.
struct Bare {
    sqlite3* raw = nullptr;
    sqlite3_stmt* stmt = nullptr;

    explicit Bare(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            die("cannot open hub.db");
        const std::string statement(vindo::chat_search_statement());
        if (sqlite3_prepare_v2(raw, statement.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(raw));
    }
    ~Bare()
    {
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
    }
    std::size_t run(const std::string& query, std::int64_t key)
    {
        sqlite3_bind_text(stmt, 1, query.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, key << 32);
        sqlite3_bind_int64(stmt, 3, (key << 32) | 0xFFFFFFFF);
        sqlite3_bind_int64(stmt, 4, 2000);
        std::size_t n = 0, bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++n;
            bytes += static_cast<std::size_t>(
                sqlite3_column_bytes(stmt, 0) + sqlite3_column_bytes(stmt, 2) + sqlite3_column_bytes(stmt, 3));
        }
        sqlite3_reset(stmt);
        g_sink = g_sink + bytes;
        return n;
    }
};

const Case kCases[] = {
    { "no hit, a word found nowhere", "deploy xylophone" },
    { "no hit, a word of other chats", "deploy kubernetes" },
    { "no hit, a partial word of three characters", "deploy kub" },
    { "one hit, a word over three characters", "statuette" },
    { "2,000 hits (the limit)", "deploy release" },
};

bool chosen(const Case& c)
{
    const char* only = std::getenv("CASE");
    return !only || std::string(c.name).find(only) != std::string::npos;
}

void print(const std::string& name, double ours, double peer, std::size_t ours_hits, std::size_t bare_hits,
    const std::string& extra = "")
{
    if (ours_hits != bare_hits)
        std::printf("note: %zu hits against the bare statement's %zu\n", ours_hits, bare_hits);
    std::printf("%-58s ours %8.4f ms | bare statement %8.4f ms | ratio %6.2f  (%zu hits)%s\n", name.c_str(), ours * 1e3,
        peer * 1e3, peer / ours, ours_hits, extra.c_str());
}

} // namespace

int main()
{
    const int rounds = env_int("ROUNDS", 7);
    std::string folder;
    std::string targets[2];
    std::int64_t keys[2] = { 0, 0 };
    {
        Fixture f;
        Bare bare(f.folder + "/hub.db");
        std::printf("chat.search in chats of %d and %d rows (%d other chats of %d rows); %d alternating rounds, "
                    "medians\nIn process: ours the chat.search operation; peer its ranged statement run bare\n",
            kRows[0], kRows[1], kOtherChats, kOtherRows, rounds);
        for (const auto& c : kCases) {
            if (!chosen(c))
                continue;
            const std::string query = *vindo::fts_query(c.typed);
            for (int t = 0; t < 2; ++t) {
                std::size_t ours_hits = 0, bare_hits = 0;
                auto run_ours = [&] {
                    auto hits = vindo::server::op_chat_search(
                        f.hub, vindo::json { { "chatId", f.targets[t] }, { "query", c.typed } });
                    if (!hits)
                        die(hits.error().message);
                    ours_hits = hits->size();
                };
                auto run_bare = [&] { bare_hits = bare.run(query, f.keys[t]); };
                const auto [ours, peer] = alternate(run_ours, run_bare, rounds);
                print(
                    std::string(c.name) + ", " + std::to_string(kRows[t]) + " rows", ours, peer, ours_hits, bare_hits);
            }
        }
        // The hub is kept: the API part runs the built vindo-hub on it.
        f.hub.reset();
        folder = f.folder;
        f.folder.clear();
        for (int t = 0; t < 2; ++t) {
            targets[t] = f.targets[t];
            keys[t] = f.keys[t];
        }
    }
    {
        vindo::bench::HubProcess hub(VINDO_HUB_EXE, folder);
        vindo::bench::ApiClient client(hub);
        Bare bare(folder + "/hub.db");
        std::printf("Through the API: ours chat.search over a WebSocket to the built vindo-hub (the hub's CPU per "
                    "search in brackets); peer the bare statement\n");
        for (const auto& c : kCases) {
            if (!chosen(c))
                continue;
            const std::string query = *vindo::fts_query(c.typed);
            for (int t = 0; t < 2; ++t) {
                std::size_t ours_hits = 0, bare_hits = 0;
                long calls = 0;
                double hub_cpu = 0;
                auto run_ours = [&] {
                    const double cpu0 = hub.cpu_seconds();
                    auto hits
                        = client.call("chat.search", vindo::json { { "chatId", targets[t] }, { "query", c.typed } });
                    hub_cpu += hub.cpu_seconds() - cpu0;
                    ++calls;
                    ours_hits = hits.size();
                };
                auto run_bare = [&] { bare_hits = bare.run(query, keys[t]); };
                const auto [ours, peer] = alternate(run_ours, run_bare, rounds);
                char cpu[64];
                std::snprintf(
                    cpu, sizeof cpu, "  [hub CPU %.4f ms]", calls ? hub_cpu / static_cast<double>(calls) * 1e3 : 0.0);
                print(std::string(c.name) + ", " + std::to_string(kRows[t]) + " rows", ours, peer, ours_hits, bare_hits,
                    cpu);
            }
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
