// Appending 100,000 small rows through the hub's writer (one transaction per row, as the engine
// appends them, with the chat's counter and the search text kept in step) against the floor:
// plain prepared INSERTs in one transaction through the raw SQLite API.

#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/db.hpp"
#include "store/rows.hpp"
#include "util/json.hpp"

namespace {

constexpr int kRows = 100000;
double g_hub_ms = 0;
double g_raw_ms = 0;
double g_batch_ms = 0;

std::string temp_folder()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        std::abort();
    return tmpl;
}

std::shared_ptr<vindo::Db> fresh_db(const std::string& folder)
{
    auto db = vindo::open_database(folder + "/hub.db");
    if (!db)
        std::abort();
    auto r = vindo::with_writer(**db, [](vindo::DbConn& c) {
        return c.exec("INSERT INTO chats(id, created_at, updated_at, activity_at) VALUES ('bench', 0, 0, 0)");
    });
    if (!r)
        std::abort();
    return *db;
}

void BM_AppendThroughWriter(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = temp_folder();
        auto db = fresh_db(folder);
        const vindo::json body = { { "text", "a small message" } };
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRows; ++i) {
            auto row = vindo::append_row(*db, "bench", "user", "done", body);
            if (!row)
                state.SkipWithError(row.error().message.c_str());
        }
        g_hub_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        db.reset();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The same row work (counter, insert, search text) in one transaction: separates the cost of
// a commit per row from the cost of the row itself.
void BM_InsertRowOneTransaction(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = temp_folder();
        auto db = fresh_db(folder);
        const vindo::json body = { { "text", "a small message" } };
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto r = vindo::with_transaction(*db, [&](vindo::DbConn& tx) -> vindo::Result<void> {
            for (int i = 0; i < kRows; ++i)
                TRY(vindo::insert_row(tx, "bench", "user", "done", body));
            return {};
        });
        if (!r)
            state.SkipWithError(r.error().message.c_str());
        g_batch_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        db.reset();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawInsertsOneTransaction(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = temp_folder();
        fresh_db(folder).reset();
        sqlite3* raw = nullptr;
        sqlite3_open((folder + "/hub.db").c_str(), &raw);
        sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr,
            nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw,
            "INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) VALUES (?1, ?2, ?3, ?4, ?5, "
            "?5, ?6)",
            -1, &st, nullptr);
        const std::string body = R"({"text":"a small message"})";
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kRows; ++i) {
            sqlite3_bind_text(st, 1, "bench", -1, SQLITE_STATIC);
            sqlite3_bind_int64(st, 2, i + 1);
            sqlite3_bind_text(st, 3, "user", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 4, "done", -1, SQLITE_STATIC);
            sqlite3_bind_int64(st, 5, 0);
            sqlite3_bind_text(st, 6, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE)
                state.SkipWithError(sqlite3_errmsg(raw));
            sqlite3_reset(st);
        }
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        g_raw_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        sqlite3_finalize(st);
        sqlite3_close(raw);
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

} // namespace

BENCHMARK(BM_AppendThroughWriter)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRowOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertsOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_hub_ms > 0 && g_raw_ms > 0) {
        std::printf("append_row through the writer: %.1f ms for %d rows\n", g_hub_ms, kRows);
        std::printf("raw prepared INSERTs, one transaction: %.1f ms for %d rows\n", g_raw_ms, kRows);
        std::printf("ratio (writer / raw): %.2f\n", g_hub_ms / g_raw_ms);
        if (g_batch_ms > 0)
            std::printf("insert_row, all rows in one transaction: %.1f ms (ratio to raw %.2f)\n", g_batch_ms,
                g_batch_ms / g_raw_ms);
    }
    return 0;
}
