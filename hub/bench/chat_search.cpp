// "chat.search" in one chat of 10,000 rows, in a hub whose 50 other chats of 200 rows talk about
// the same things and about some the searched chat never mentions. For each typed text, the
// "chat.search" operation (op_chat_search: the marked texts indexed first, the chat's key, the
// query, the hits as the reply's JSON; without the frame around it) beside
// the peer: the hub's own ranged statement (the chat's stretch of the index) run bare through the
// SQLite API on a connection of its own, with the query already made. Rounds alternate the two
// (ROUNDS, default 7); the medians of each round's mean are printed with their ratio (peer / ours,
// above 1 when ours is faster).
//   bench_chat_search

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
#include "support/rounds.hpp"
#include "util/json.hpp"

namespace {

using namespace vindo::bench;

constexpr int kRows = 10000;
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
    std::string target;
    std::int64_t key = 0;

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
        fill(true, kRows, 0);
        for (int c = 0; c < kOtherChats; ++c)
            fill(false, kOtherRows, c + 1);
        if (!vindo::index_pending_texts(*hub->db))
            die("indexing failed");
        auto found = vindo::with_reader(*hub->db, [&](vindo::DbConn& conn) -> vindo::Result<std::int64_t> {
            TRY_ASSIGN(auto stmt, conn.cached("SELECT key FROM chat_keys WHERE chat_id=?1"));
            stmt.bind(1, target);
            TRY(stmt.step_row());
            return stmt.int64(0);
        });
        if (!found)
            die(found.error().message);
        key = *found;
    }
    ~Fixture()
    {
        hub.reset();
        std::filesystem::remove_all(folder);
    }

    // The searched chat and the others share words; only the others speak of kubernetes.
    void fill(bool searched, int rows, int number)
    {
        vindo::NewChat input;
        input.mode = "edit";
        input.title = "chat " + std::to_string(number);
        auto chat = vindo::create_chat(*hub, input);
        if (!chat)
            die(chat.error().message);
        if (searched)
            target = chat->id;
        auto written = vindo::with_transaction(*hub->db, [&](vindo::DbConn& tx) -> vindo::Result<void> {
            for (int r = 0; r < rows; ++r) {
                std::string text = "deploy the server " + std::to_string(r) + " and check the status of build "
                    + std::to_string(number * rows + r) + " before the release"
                    + (searched ? std::string() : " on kubernetes");
                TRY(vindo::insert_row(
                    tx, chat->id, r % 2 ? "assistant" : "user", "done", vindo::json { { "text", text } }));
            }
            return {};
        });
        if (!written)
            die(written.error().message);
    }
};

struct Case {
    const char* name;
    const char* typed;
};

} // namespace

int main()
{
    Fixture f;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2((f.folder + "/hub.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        die("cannot open hub.db");
    sqlite3_stmt* bare = nullptr;
    const std::string statement(vindo::chat_search_statement());
    if (sqlite3_prepare_v2(raw, statement.c_str(), -1, &bare, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(raw));
    const int rounds = env_int("ROUNDS", 7);
    const Case cases[] = {
        { "no hit, a word found nowhere", "deploy xylophone" },
        { "no hit, a word of other chats", "deploy kubernetes" },
        { "no hit, a partial word of three characters", "deploy kub" },
        { "2,000 hits (the limit)", "deploy release" },
    };
    std::printf("chat.search in a chat of %d rows (%d other chats of %d rows); %d alternating rounds, medians; %s\n",
        kRows, kOtherChats, kOtherRows, rounds, "ours: the chat.search operation; peer: its ranged statement run bare");
    // CASE=<part of a name> runs only the cases whose name holds it (for profiling one).
    const char* only = std::getenv("CASE");
    for (const auto& c : cases) {
        if (only && std::string(c.name).find(only) == std::string::npos)
            continue;
        const std::string query = *vindo::fts_query(c.typed);
        std::size_t ours_hits = 0, bare_hits = 0;
        auto run_ours = [&] {
            auto hits
                = vindo::server::op_chat_search(f.hub, vindo::json { { "chatId", f.target }, { "query", c.typed } });
            if (!hits)
                die(hits.error().message);
            ours_hits = hits->size();
        };
        auto run_bare = [&] {
            sqlite3_bind_text(bare, 1, query.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(bare, 2, f.key << 32);
            sqlite3_bind_int64(bare, 3, (f.key << 32) | 0xFFFFFFFF);
            sqlite3_bind_int64(bare, 4, 2000);
            std::size_t n = 0, bytes = 0;
            while (sqlite3_step(bare) == SQLITE_ROW) {
                ++n;
                bytes += static_cast<std::size_t>(
                    sqlite3_column_bytes(bare, 0) + sqlite3_column_bytes(bare, 2) + sqlite3_column_bytes(bare, 3));
            }
            sqlite3_reset(bare);
            bare_hits = n;
            g_sink = g_sink + bytes;
        };
        const auto [ours, peer] = alternate(run_ours, run_bare, rounds);
        if (ours_hits != bare_hits)
            std::printf("note: %zu hits against the bare statement's %zu\n", ours_hits, bare_hits);
        std::printf("%-44s ours %8.4f ms | bare statement %8.4f ms | ratio %.2f  (%zu hits)\n", c.name, ours * 1e3,
            peer * 1e3, peer / ours, ours_hits);
    }
    sqlite3_finalize(bare);
    sqlite3_close(raw);
    return 0;
}
