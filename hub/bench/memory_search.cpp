// Searching 100,000 memory notes the way an agent's memory_search does (ranked bm25 query, project
// first, each hit re-read with its freshness) and building the memory core, beside the floor: the
// raw FTS5 bm25 query over the same table through the SQLite API, in the same run.

#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "memory/core.hpp"
#include "memory/note.hpp"
#include "memory/search.hpp"
#include "open_hub.hpp"
#include "store/hub.hpp"

namespace {

constexpr int kNotes = 100000;
constexpr int kQueries = 20;
const char* const kQuery = "deploy release checklist";

std::string g_folder;
std::shared_ptr<vindo::Hub> g_hub;
double g_search_ms = 0, g_raw_ms = 0, g_core_ms = 0;

const char* const kWords[] = { "deploy", "release", "database", "editor", "checklist", "review", "budget", "backup",
    "server", "client", "schema", "tests", "friday", "style", "tabs", "logging" };

void build_fixture()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        std::abort();
    g_folder = tmpl;
    auto hub = vindo::open_hub(g_folder + "/home", { { "HOME", g_folder } }, {});
    if (!hub)
        std::abort();
    g_hub = *hub;
    auto filled = vindo::with_transaction(*g_hub->db, [](vindo::DbConn& conn) -> vindo::Result<void> {
        for (int i = 0; i < kNotes; ++i) {
            std::string topic = std::string(kWords[i % 16]) + " " + kWords[(i / 16) % 16];
            std::string text = "Note " + std::to_string(i) + " about " + kWords[(i * 7) % 16] + " and "
                + kWords[(i * 11) % 16] + " with " + kWords[(i * 13) % 16];
            const char* kind = i % 10 == 0 ? "decision" : i % 10 == 1 ? "flavor" : "knowledge";
            vindo::memory::NewNote note { kind, topic, text, "active", { { "from", "agent" } }, {} };
            TRY(vindo::memory::insert_memory_row(conn, note));
        }
        return {};
    });
    if (!filled)
        std::abort();
}

void BM_SearchMemoryNotes(benchmark::State& state)
{
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kQueries; ++i) {
            auto hits = vindo::memory::search_memory_notes(
                *g_hub, kQuery, std::nullopt, { "active", "review", "conflict" }, 8, std::nullopt);
            if (!hits || hits->size() != 8)
                state.SkipWithError("search failed");
        }
        g_search_ms
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kQueries;
    }
}

void BM_RawFtsQuery(benchmark::State& state)
{
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2((g_folder + "/home/hub.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_stmt* st = nullptr;
    const char* sql = "SELECT m.* FROM memories_fts JOIN memories m ON m.id = memories_fts.rowid WHERE memories_fts "
                      "MATCH ?1 ORDER BY bm25(memories_fts, 3.0, 1.0, 0.5) LIMIT 8";
    if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) != SQLITE_OK)
        std::abort();
    const std::string terms = "\"deploy\"* OR (\"release\"* OR \"relea\"*) OR (\"checklist\"* OR \"check\"*)";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kQueries; ++i) {
            sqlite3_bind_text(st, 1, terms.c_str(), -1, SQLITE_STATIC);
            int rows = 0;
            while (sqlite3_step(st) == SQLITE_ROW)
                ++rows;
            sqlite3_reset(st);
            if (rows != 8)
                state.SkipWithError("raw query failed");
        }
        g_raw_ms
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kQueries;
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

void BM_RebuildMemoryCore(benchmark::State& state)
{
    // The first write after filling the table also checkpoints the log; that is not the core's cost.
    if (!vindo::memory::rebuild_memory_core(*g_hub->db))
        std::abort();
    if (!vindo::with_writer(*g_hub->db, [](vindo::DbConn& c) { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }))
        std::abort();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto core = vindo::memory::rebuild_memory_core(*g_hub->db);
        if (!core)
            state.SkipWithError(core.error().message.c_str());
        g_core_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
}

} // namespace

BENCHMARK(BM_SearchMemoryNotes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFtsQuery)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildMemoryCore)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    build_fixture();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "search_memory_notes over %d notes: %.3f ms per query (8 hits, re-read with freshness)\n", kNotes, g_search_ms);
    std::printf("raw FTS5 bm25 query, same table and terms: %.3f ms per query\n", g_raw_ms);
    if (g_raw_ms > 0)
        std::printf("ratio (search / raw): %.2f\n", g_search_ms / g_raw_ms);
    std::printf("memory core rebuild (200 notes read, formatted, stored): %.3f ms\n", g_core_ms);
    g_hub.reset();
    std::filesystem::remove_all(g_folder);
    return 0;
}
