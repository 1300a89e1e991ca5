// The newest page of a chat of 1,000,000 rows against one of 1,000 rows: paging must cost the
// same however long the chat is.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/db.hpp"
#include "store/rows.hpp"

namespace {

// Fills a throwaway database with two chats, "small" and "large", and times how long page_rows
// takes to return the newest 50 rows of each. The registered benchmarks and the plain loops of
// mean_us share one Fixture, which fixture() builds on first use. main builds it before any
// benchmark runs, then measures both chats again by hand to print their ratio.
struct Fixture {
    std::string folder;
    std::shared_ptr<vindo::Db> db;

    Fixture()
    {
        // mkdtemp writes the chosen name over the X characters in place, so it needs this writable
        // buffer, and folder is copied only afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        folder = tmpl;
        auto opened = vindo::open_database(folder + "/hub.db");
        if (!opened)
            std::abort();
        db = *opened;
        fill("small", 1000);
        fill("large", 1000000);
    }
    ~Fixture()
    {
        // Members outlive the destructor's body, so this handle is dropped here, before the folder
        // holding the database file goes.
        db.reset();
        std::filesystem::remove_all(folder);
    }

    void fill(const std::string& chat, int n)
    {
        auto r = vindo::with_transaction(*db, [&](vindo::DbConn& c) -> vindo::Result<void> {
            TRY_ASSIGN(vindo::Statement chat_row,
                c.prepare(
                    "INSERT INTO chats(id, created_at, updated_at, activity_at, last_seq) VALUES (?1, 0, 0, 0, ?2)"));
            // last_seq is n because the insert below numbers its rows 1 to n.
            chat_row.bind(1, chat).bind(2, static_cast<std::int64_t>(n));
            TRY(chat_row.run());
            // The recursion starts at 1 and adds a row while i < n: 1000 gives seq 1 to 1000, but
            // 0 would still give one row.
            TRY_ASSIGN(vindo::Statement rows,
                c.prepare("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?2) "
                          "INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) "
                          "SELECT ?1, i, 'user', 'done', 0, 0, json_object('text', 'message number ' || i) FROM s"));
            rows.bind(1, chat).bind(2, static_cast<std::int64_t>(n));
            return rows.run();
        });
        if (!r)
            std::abort();
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void page_end(benchmark::State& state, const char* chat)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto page = vindo::page_rows(*f.db, chat, std::nullopt, std::nullopt, 50, 4194304);
        // Both chats hold more than 50 rows, so a shorter page is a failure.
        if (!page || page->rows.size() != 50)
            state.SkipWithError("paging failed");
        benchmark::DoNotOptimize(page);
    }
}

void BM_PageEndOf1kRows(benchmark::State& state)
{
    page_end(state, "small");
}
void BM_PageEndOf1MRows(benchmark::State& state)
{
    page_end(state, "large");
}

double mean_us(const char* chat, int n)
{
    auto& f = fixture();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        (void)vindo::page_rows(*f.db, chat, std::nullopt, std::nullopt, 50, 4194304);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

} // namespace

BENCHMARK(BM_PageEndOf1kRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageEndOf1MRows)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double small = mean_us("small", 500);
    const double large = mean_us("large", 500);
    std::printf("page_rows, newest 50 of 1,000 rows: %.1f us\n", small);
    std::printf("page_rows, newest 50 of 1,000,000 rows: %.1f us\n", large);
    // Near 1 means length costs nothing; 20 us against 25 us prints 1.25.
    std::printf("ratio (1,000,000 / 1,000): %.2f\n", large / small);
    return 0;
}
