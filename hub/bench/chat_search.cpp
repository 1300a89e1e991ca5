// "chat.search" in one chat of a hub where every chat talks about the same things: 300 chats of
// 200 rows (VINDO_BENCH_CHATS changes the number of chats). The statement the hub runs (the chat's stretch of the
// index) beside the one it ran before (every match in the hub, then the chat's rows kept), for a whole word and for the
// partial last word every typed search ends with; and the chat's stretch on an index without
// the prefix terms of the first three characters. Then "chat.search" itself from typed text.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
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

// VINDO_BENCH_CHATS sets another number of chats, to see which statements grow with the hub.
int chat_count()
{
    const char* set = std::getenv("VINDO_BENCH_CHATS");
    int n = set ? std::atoi(set) : 0;
    return n > 0 ? n : 300;
}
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
        const int chats = chat_count();
        for (int c = 0; c < chats; ++c) {
            vindo::NewChat input;
            input.mode = "edit";
            input.title = "chat " + std::to_string(c);
            auto chat = vindo::create_chat(*hub, input);
            if (!chat)
                std::abort();
            if (c == chats / 2)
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
        // The same texts in an index without prefix terms, for the statement as it ran on one.
        auto plain = vindo::with_writer(*hub->db, [](vindo::DbConn& conn) {
            return conn.exec("CREATE VIRTUAL TABLE rows_fts_plain USING fts5(text, content='row_texts', "
                             "content_rowid='id', tokenize='unicode61 remove_diacritics 2'); "
                             "INSERT INTO rows_fts_plain(rows_fts_plain) VALUES ('rebuild');");
        });
        if (!plain)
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

std::string without_prefix_terms(std::string sql)
{
    for (std::size_t at = 0; (at = sql.find("rows_fts", at)) != std::string::npos; at += 14)
        sql.replace(at, 8, "rows_fts_plain");
    return sql;
}

void run(benchmark::State& state, bool ranged, const char* match, bool plain = false)
{
    auto& f = fixture();
    std::size_t hits = 0;
    const std::string statement = ranged ? std::string(vindo::chat_search_statement()) : kEarlier;
    for (auto _ : state) {
        auto found = vindo::with_reader(*f.hub->db, [&](vindo::DbConn& conn) -> vindo::Result<std::size_t> {
            TRY_ASSIGN(auto stmt, conn.cached(plain ? without_prefix_terms(statement) : statement));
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
// The chat's stretch on an index without prefix terms: the partial word's matches are gathered
// from the whole hub first.
void BM_PartialWordChatsStretchNoPrefixTerms(benchmark::State& s)
{
    run(s, true, "\"deploy\" \"rel\"*", true);
}
// Five characters: longer than the prefix terms, gathered from the whole hub either way.
void BM_LongPartialWordChatsStretch(benchmark::State& s)
{
    run(s, true, "\"deploy\" \"relea\"*");
}
void BM_LongPartialWordChatsStretchNoPrefixTerms(benchmark::State& s)
{
    run(s, true, "\"deploy\" \"relea\"*", true);
}
// "chat.search" as the hub runs it, from the typed text: a partial last word of up to three
// characters is read through the index's prefix terms; a longer one through its first three
// characters, its chat's candidates then matched in a scratch index.
void typed(benchmark::State& state, const char* text)
{
    auto& f = fixture();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = vindo::search_chat_rows(*f.hub->db, f.target, text, 2000);
        if (!found) {
            state.SkipWithError(found.error().message.c_str());
            return;
        }
        hits = found->size();
    }
    state.counters["hits"] = static_cast<double>(hits);
}
void BM_TypedThreeCharacters(benchmark::State& s)
{
    typed(s, "deploy rel");
}
void BM_TypedFiveCharacters(benchmark::State& s)
{
    typed(s, "deploy relea");
}
void BM_TypedWholeWord(benchmark::State& s)
{
    typed(s, "deploy release");
}
void BM_TypedLongerThanAnyWord(benchmark::State& s)
{
    typed(s, "deploy releasing");
}
BENCHMARK(BM_WholeWordChatsStretch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeWordEveryMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialWordChatsStretch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialWordEveryMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialWordChatsStretchNoPrefixTerms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongPartialWordChatsStretch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongPartialWordChatsStretchNoPrefixTerms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedThreeCharacters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedFiveCharacters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedWholeWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedLongerThanAnyWord)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
