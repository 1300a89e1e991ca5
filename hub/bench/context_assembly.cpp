// Assembling the model context of a chat of 10,000 rows: the pure conversion of rows into
// provider input items, and the same preceded by the context read from hub.db (what every model
// request of a turn pays).

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/context.hpp"
#include "store/context.hpp"
#include "store/db.hpp"
#include "store/rows.hpp"
#include "util/json.hpp"

namespace {

// Must stay a multiple of 4 for the mix to end on a whole group: 10,000 rows make 2,500 groups,
// and the last tool output (i = 9998) answers the call in row 9997.
constexpr int kRows = 10000;

// A realistic mix: user message, reply with a call, its tool output, a plain reply; repeated.
vindo::json body_for(int i, std::string& kind, std::string& status)
{
    status = "done";
    // Integer division gives the four rows of a group one id: i = 5 (the call) and i = 6 (its
    // output) both get "call_1", so the output names a call that stands just before it.
    const std::string id = "call_" + std::to_string(i / 4);
    switch (i % 4) {
    case 0:
        kind = "user";
        return { { "text", "Please look at file number " + std::to_string(i) + " and fix the failing test." } };
    case 1:
        // One call is written in two forms under the same id: as a function_call in `items`, after
        // a reasoning item, and as an entry in `calls`. Change both together.
        kind = "assistant";
        return { { "text", "" },
            { "items",
                vindo::json::array(
                    { { { "type", "reasoning" }, { "id", "rs_" + id }, { "encrypted_content", std::string(200, 'e') } },
                        { { "type", "function_call" }, { "call_id", id }, { "name", "read" },
                            { "arguments", R"({"path":"src/a.cpp"})" } } }) },
            { "calls",
                vindo::json::array(
                    { { { "id", id }, { "name", "read" }, { "arguments", R"({"path":"src/a.cpp"})" } } }) } };
    case 2:
        kind = "tool";
        return { { "callId", id }, { "output", std::string(400, 'x') } };
    default:
        kind = "assistant";
        return { { "text", "The test passes now; the off-by-one in the loop bound was the cause." },
            { "items",
                vindo::json::array({ { { "type", "message" }, { "role", "assistant" },
                    { "content", vindo::json::array({ { { "type", "output_text" }, { "text", "done" } } }) } } }) } };
    }
}

std::vector<vindo::Row> make_rows()
{
    std::vector<vindo::Row> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        vindo::Row r;
        r.chat_id = "bench";
        // Sequence numbers start at 1, so row i = 0 has seq 1 and the last has 10,000.
        r.seq = i + 1;
        r.body = body_for(i, r.kind, r.status);
        rows.push_back(std::move(r));
    }
    return rows;
}

void BM_RowsToInput(benchmark::State& state)
{
    // Built once, outside the timed loop, so the figure covers the conversion alone.
    auto rows = make_rows();
    for (auto _ : state) {
        auto input = vindo::engine::rows_to_input(rows);
        benchmark::DoNotOptimize(input.items.data());
    }
    // Counts rows, not conversions, so the reported rate is rows per second and compares directly
    // with BM_ReadAndAssemble.
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowsToInput)->Unit(benchmark::kMillisecond);

void BM_ReadAndAssemble(benchmark::State& state)
{
    std::string folder = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer;
    // `folder` then holds the real path.
    if (!mkdtemp(folder.data()))
        std::abort();
    auto db = vindo::open_database(folder + "/hub.db");
    if (!db)
        std::abort();
    // One transaction holds the chat and its 10,000 rows; the first failing insert leaves the
    // lambda with its error, and the benchmark aborts.
    auto seeded = vindo::with_transaction(**db, [](vindo::DbConn& tx) -> vindo::Result<void> {
        TRY(tx.exec("INSERT INTO chats(id, created_at, updated_at, activity_at) VALUES ('bench', 0, 0, 0)"));
        for (const auto& row : make_rows())
            TRY(vindo::insert_row(tx, row.chat_id, row.kind, row.status, row.body));
        return {};
    });
    if (!seeded)
        std::abort();
    for (auto _ : state) {
        // The read sits inside the timed loop, so the gap between this figure and BM_RowsToInput
        // is roughly what the read costs.
        auto rows = vindo::read_model_context(**db, "bench");
        if (!rows)
            std::abort();
        auto input = vindo::engine::rows_to_input(*rows);
        benchmark::DoNotOptimize(input.items.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    // Lets go of the database handle before the folder with its file is deleted.
    db->reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReadAndAssemble)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
