// "chat.search" in one chat of a hub where every chat talks about the same things: 300 chats of
// 200 rows. The statement the hub runs (the chat's stretch of the index) beside the one it ran
// before (every match in the hub, then the chat's rows kept), for a whole word and for the
// partial last word every typed search ends with.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "util/json.hpp"

namespace {

constexpr int kChats = 300;
constexpr int kRows = 200;

const char* const kEarlier = "SELECT t.chat_id, t.seq, t.kind, snippet(rows_fts, 0, char(1), char(2), '…', 16) "
                             "FROM rows_fts JOIN row_texts t ON t.id = rows_fts.rowid "
                             "WHERE rows_fts MATCH ?1 AND +t.chat_id = ?2 ORDER BY t.seq LIMIT ?3";

struct Fixture {
    std::string folder;
    std::shared_ptr<vindo::Hub> hub;
    std::string target;
    std::int64_t key = 0;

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
        for (int c = 0; c < kChats; ++c) {
            vindo::NewChat input;
            input.mode = "edit";
            input.title = "chat " + std::to_string(c);
            auto chat = vindo::create_chat(*hub, input);
            if (!chat)
                std::abort();
            if (c == kChats / 2)
                target = chat->id;
            auto written = vindo::with_transaction(*hub->db, [&](vindo::DbConn& tx) -> vindo::Result<void> {
                for (int r = 0; r < kRows; ++r) {
                    std::string text = "deploy the server " + std::to_string(r) + " and check the status of build "
                        + std::to_string(c * kRows + r) + " before the release";
                    TRY(vindo::insert_row(
                        tx, chat->id, r % 2 ? "assistant" : "user", "done", vindo::json { { "text", text } }));
                }
                return {};
            });
            if (!written)
                std::abort();
        }
        if (!vindo::index_pending_texts(*hub->db))
            std::abort();
        auto found = vindo::with_reader(*hub->db, [&](vindo::DbConn& conn) -> vindo::Result<std::int64_t> {
            TRY_ASSIGN(auto stmt, conn.prepare("SELECT key FROM chat_keys WHERE chat_id=?1"));
            stmt.bind(1, target);
            TRY(stmt.step_row());
            return stmt.int64(0);
        });
        if (!found)
            std::abort();
        key = *found;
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

void run(benchmark::State& state, bool ranged, const char* match)
{
    auto& f = fixture();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = vindo::with_reader(*f.hub->db, [&](vindo::DbConn& conn) -> vindo::Result<std::size_t> {
            TRY_ASSIGN(auto stmt, conn.cached(ranged ? std::string(vindo::chat_search_statement()) : kEarlier));
            if (ranged)
                stmt.bind(1, match).bind(2, f.key << 32).bind(3, (f.key << 32) | 0xFFFFFFFF).bind(4, 2000);
            else
                stmt.bind(1, match).bind(2, f.target).bind(3, 2000);
            std::size_t n = 0;
            for (;;) {
                TRY_ASSIGN(bool has, stmt.step());
                if (!has)
                    return n;
                ++n;
            }
        });
        if (!found) {
            state.SkipWithError(found.error().message.c_str());
            return;
        }
        hits = *found;
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_WholeWordChatsStretch(benchmark::State& s)
{
    run(s, true, "\"deploy\" \"release\"");
}
void BM_WholeWordEveryMatch(benchmark::State& s)
{
    run(s, false, "\"deploy\" \"release\"");
}
void BM_PartialWordChatsStretch(benchmark::State& s)
{
    run(s, true, "\"deploy\" \"rel\"*");
}
void BM_PartialWordEveryMatch(benchmark::State& s)
{
    run(s, false, "\"deploy\" \"rel\"*");
}
BENCHMARK(BM_WholeWordChatsStretch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeWordEveryMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialWordChatsStretch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialWordEveryMatch)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
