// Appending 100,000 small rows through the hub's writer (one transaction per row, as the engine
// appends them, with the chat's counter and the marker of the search text still to index) against
// the floor:
// plain prepared INSERTs in one transaction through the raw SQLite API.
//
// Then streaming load: 16 threads appending to 16 chats at once, each waiting for its commit
// before its next row. Rows per second for append_row (writes queued behind a busy writer commit
// together; search text indexed in batches by the background indexer, whose work up to the last
// row is inside the measured time; the log copied into the file by the checkpoint thread), for
// the same work with one commit per row under the writer's lock, the search text indexed in that
// commit and the writer checkpointing itself (how append_row ran before), and for raw SQLite
// doing the same statements per row under one lock.
//
// Then the writer's CPU per commit: append_row's thread, one commit per row (small rows and rows of
// 64 KiB), beside raw SQLite running the same statements on its own file layer, with the log's
// copying into the file left out of both (the checkpoint thread does it for the hub).

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/checkpointer.hpp"
#include "store/db.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "store/text_indexer.hpp"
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

constexpr int kStreams = 16;
constexpr int kStreamRows = 2000;
double g_grouped_rps = 0;
double g_grouped_inline_rps = 0;
double g_locked_rps = 0;
double g_raw_locked_rps = 0;

std::shared_ptr<vindo::Db> streaming_db(const std::string& folder)
{
    auto db = fresh_db(folder);
    auto r = vindo::with_writer(*db, [](vindo::DbConn& c) -> vindo::Result<void> {
        for (int t = 0; t < kStreams; ++t)
            TRY(c.exec("INSERT INTO chats(id, created_at, updated_at, activity_at) VALUES ('s" + std::to_string(t)
                + "', 0, 0, 0)"));
        return {};
    });
    if (!r)
        std::abort();
    return db;
}

// Runs `append(thread, i)` kStreamRows times on each of kStreams threads, then `finish`; rows
// per second.
template <class Append, class Finish = void (*)()>
double stream(
    Append append, Finish finish = [] {})
{
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kStreams; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kStreamRows; ++i)
                if (!append(t, i))
                    std::abort();
        });
    for (auto& t : threads)
        t.join();
    finish();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return kStreams * kStreamRows / seconds;
}

const vindo::json& stream_body()
{
    static const vindo::json body = { { "text", "a streamed answer of a few words" } };
    return body;
}

void BM_StreamingAppendRow(benchmark::State& state)
{
    for (auto _ : state) {
        auto folder = temp_folder();
        auto db = streaming_db(folder);
        vindo::TextIndexer indexer;
        vindo::start_text_indexer(db, indexer);
        g_grouped_rps = stream(
            [&](int t, int) {
                return static_cast<bool>(
                    vindo::append_row(*db, "s" + std::to_string(t), "assistant", "done", stream_body()));
            },
            [&] { vindo::stop_text_indexer(indexer, true); });
        db.reset();
        std::filesystem::remove_all(folder);
    }
    state.counters["rows_per_s"] = g_grouped_rps;
}

// The writer checkpoints itself, as before the checkpoint thread.
void checkpoint_on_writer(vindo::Db& db)
{
    vindo::stop_checkpointer(&db);
}

// Writes queued behind a busy writer commit together as above, but each row's search text is
// indexed inside its own write and the writer checkpoints itself (how append_row ran before the
// indexer).
void BM_StreamingGroupedIndexedInCommit(benchmark::State& state)
{
    for (auto _ : state) {
        auto folder = temp_folder();
        auto db = streaming_db(folder);
        checkpoint_on_writer(*db);
        g_grouped_inline_rps = stream([&](int t, int) {
            const std::string chat = "s" + std::to_string(t);
            return static_cast<bool>(vindo::with_transaction(*db, [&](vindo::DbConn& tx) -> vindo::Result<void> {
                TRY(vindo::insert_row(tx, chat, "assistant", "done", stream_body()));
                TRY(vindo::index_pending_texts_in(tx, &chat, 1));
                return {};
            }));
        });
        db.reset();
        std::filesystem::remove_all(folder);
    }
    state.counters["rows_per_s"] = g_grouped_inline_rps;
}

// The same row work, one transaction per row with its search text indexed in it, each waiting
// for the writer's lock, the writer checkpointing itself.
void BM_StreamingCommitPerRowLocked(benchmark::State& state)
{
    for (auto _ : state) {
        auto folder = temp_folder();
        auto db = streaming_db(folder);
        checkpoint_on_writer(*db);
        g_locked_rps = stream([&](int t, int) {
            auto lease = vindo::lease_writer(*db);
            if (!lease)
                return false;
            auto tx = vindo::Transaction::begin(lease->conn());
            if (!tx)
                return false;
            const std::string chat = "s" + std::to_string(t);
            if (!vindo::insert_row(lease->conn(), chat, "assistant", "done", stream_body()))
                return false;
            if (!vindo::index_pending_texts_in(lease->conn(), &chat, 1))
                return false;
            return static_cast<bool>(tx->commit());
        });
        db.reset();
        std::filesystem::remove_all(folder);
    }
    state.counters["rows_per_s"] = g_locked_rps;
}

// Raw SQLite on its own file layer, one connection, the statements append_row runs for a row: the
// chat's counter, the row, its search text (indexed by the schema's trigger), one commit per row.
struct RawRowWriter {
    explicit RawRowWriter(const std::string& folder, bool checkpoints = true)
    {
        sqlite3_open((folder + "/hub.db").c_str(), &raw);
        sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr,
            nullptr, nullptr);
        if (!checkpoints)
            sqlite3_wal_autocheckpoint(raw, 0);
        sqlite3_exec(raw, "INSERT INTO chat_keys(chat_id) SELECT id FROM chats", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(raw,
            "UPDATE chats SET last_seq=last_seq+1, activity_at=?2, updated_at=?2 WHERE id=?1 "
            "RETURNING last_seq",
            -1, &bump, nullptr);
        sqlite3_prepare_v2(raw,
            "INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) VALUES (?1, ?2, ?3, ?4, ?5, "
            "?5, ?6)",
            -1, &row, nullptr);
        sqlite3_prepare_v2(raw, "SELECT key FROM chat_keys WHERE chat_id=?1", -1, &key, nullptr);
        sqlite3_prepare_v2(
            raw, "INSERT INTO row_texts(id, chat_id, seq, kind, text) VALUES (?1, ?2, ?3, ?4, ?5)", -1, &text, nullptr);
    }
    ~RawRowWriter()
    {
        for (auto* st : { bump, row, text, key })
            sqlite3_finalize(st);
        sqlite3_close(raw);
    }
    RawRowWriter(const RawRowWriter&) = delete;
    RawRowWriter& operator=(const RawRowWriter&) = delete;

    bool append(const std::string& chat, const std::string& body, const std::string& words)
    {
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_text(bump, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(bump, 2, 1);
        bool ok = sqlite3_step(bump) == SQLITE_ROW;
        std::int64_t seq = sqlite3_column_int64(bump, 0);
        sqlite3_reset(bump);
        sqlite3_bind_text(row, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(row, 2, seq);
        sqlite3_bind_text(row, 3, "assistant", -1, SQLITE_STATIC);
        sqlite3_bind_text(row, 4, "done", -1, SQLITE_STATIC);
        sqlite3_bind_int64(row, 5, 1);
        sqlite3_bind_text(row, 6, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
        ok = ok && sqlite3_step(row) == SQLITE_DONE;
        sqlite3_reset(row);
        sqlite3_bind_text(key, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(key) == SQLITE_ROW;
        std::int64_t chat_key = sqlite3_column_int64(key, 0);
        sqlite3_reset(key);
        sqlite3_bind_int64(text, 1, (chat_key << 32) | seq);
        sqlite3_bind_text(text, 2, chat.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(text, 3, seq);
        sqlite3_bind_text(text, 4, "assistant", -1, SQLITE_STATIC);
        sqlite3_bind_text(text, 5, words.c_str(), static_cast<int>(words.size()), SQLITE_STATIC);
        ok = ok && sqlite3_step(text) == SQLITE_DONE;
        sqlite3_reset(text);
        return ok && sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    sqlite3* raw = nullptr;
    sqlite3_stmt *bump = nullptr, *row = nullptr, *text = nullptr, *key = nullptr;
};

// Raw SQLite, one connection under one lock, the same statements per row.
void BM_StreamingRawSqliteLocked(benchmark::State& state)
{
    for (auto _ : state) {
        auto folder = temp_folder();
        streaming_db(folder).reset();
        {
            RawRowWriter raw(folder);
            const std::string body = vindo::dump_json(stream_body());
            const std::string words = stream_body()["text"].get<std::string>();
            std::mutex lock;
            g_raw_locked_rps = stream([&](int t, int) {
                std::lock_guard held(lock);
                return raw.append("s" + std::to_string(t), body, words);
            });
        }
        std::filesystem::remove_all(folder);
    }
    state.counters["rows_per_s"] = g_raw_locked_rps;
}

double thread_cpu_us()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct CpuPerCommit {
    double writer_us = 0;
    double raw_us = 0;
};
CpuPerCommit g_cpu_small;
CpuPerCommit g_cpu_long;

// The CPU the committing thread spends per commit of one row, the writer's (append_row, nobody
// else writing, so the row is committed on the calling thread) and raw SQLite's. Argument: the
// row's text in bytes.
void BM_WriterCpuPerCommit(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const int commits = size > 4096 ? 500 : 4000;
    const vindo::json body = { { "text", std::string(size, 'w') } };
    CpuPerCommit& out = size > 4096 ? g_cpu_long : g_cpu_small;
    for (auto _ : state) {
        auto folder = temp_folder();
        {
            auto db = fresh_db(folder);
            const double start = thread_cpu_us();
            for (int i = 0; i < commits; ++i)
                if (!vindo::append_row(*db, "bench", "assistant", "done", body))
                    state.SkipWithError("append_row failed");
            out.writer_us = (thread_cpu_us() - start) / commits;
        }
        std::filesystem::remove_all(folder);
        folder = temp_folder();
        fresh_db(folder).reset();
        {
            RawRowWriter raw(folder, false);
            const std::string text = vindo::dump_json(body);
            const std::string words = body["text"].get<std::string>();
            const double start = thread_cpu_us();
            for (int i = 0; i < commits; ++i)
                if (!raw.append("bench", text, words))
                    state.SkipWithError(sqlite3_errmsg(raw.raw));
            out.raw_us = (thread_cpu_us() - start) / commits;
        }
        std::filesystem::remove_all(folder);
    }
    state.counters["writer_cpu_us"] = out.writer_us;
    state.counters["raw_cpu_us"] = out.raw_us;
}

} // namespace

BENCHMARK(BM_StreamingAppendRow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamingGroupedIndexedInCommit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamingCommitPerRowLocked)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamingRawSqliteLocked)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterCpuPerCommit)->Arg(40)->Arg(64 << 10)->Iterations(1)->Unit(benchmark::kMillisecond);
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
    if (g_grouped_rps > 0 && g_locked_rps > 0 && g_raw_locked_rps > 0) {
        std::printf("streaming, %d threads: append_row %.0f rows/s; commit per row under the lock %.0f rows/s; "
                    "raw SQLite commit per row %.0f rows/s\n",
            kStreams, g_grouped_rps, g_locked_rps, g_raw_locked_rps);
        std::printf("append_row / commit per row: %.2fx; append_row / raw SQLite: %.2fx\n",
            g_grouped_rps / g_locked_rps, g_grouped_rps / g_raw_locked_rps);
        if (g_grouped_inline_rps > 0)
            std::printf("grouped commits with the text indexed in each write: %.0f rows/s (append_row %.2fx)\n",
                g_grouped_inline_rps, g_grouped_rps / g_grouped_inline_rps);
    }
    for (const auto* cpu : { &g_cpu_small, &g_cpu_long })
        if (cpu->writer_us > 0 && cpu->raw_us > 0)
            std::printf("writer CPU per commit (%s rows): append_row %.1f us, raw SQLite on its own file layer %.1f us "
                        "(%.2fx)\n",
                cpu == &g_cpu_small ? "small" : "64 KiB", cpu->writer_us, cpu->raw_us, cpu->writer_us / cpu->raw_us);
    return 0;
}
