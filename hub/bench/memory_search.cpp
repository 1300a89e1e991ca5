// The Memory page's listing ("memory.list", list_memory_notes as the operation runs it) over
// 10,000 notes (some retired, some waiting for the owner), beside the peer: the same statements
// (the total and the page, the full-text ones for a query) run bare through the SQLite API on a
// connection of their own. Cases: a 40-note page without a query, a query with many hits and a
// query with one hit. The page without a query is also listed over 1,000 notes, to show whether
// its cost grows with the notes. Then the agents' search (search_memory_notes) beside its bare
// bm25 statement. Last, the listings over 10,000 notes through the API as a client asks them: the
// built vindo-hub as a child process on the same home, "memory.list" over a WebSocket, with the
// hub's CPU time per listing read from outside, beside the same bare statements. Rounds alternate
// ours and the peer (ROUNDS, default 7); the medians of each round's mean are printed with their
// ratio (peer / ours, above 1 when ours is faster).
//   bench_memory_search

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "memory/listing.hpp"
#include "memory/note.hpp"
#include "memory/search.hpp"
#include "open_hub.hpp"
#include "store/hub.hpp"
#include "support/hub_process.hpp"
#include "support/rounds.hpp"

namespace {

using namespace vindo::bench;

using vindo::json;

const char* const kWords[] = { "deploy", "release", "database", "editor", "checklist", "review", "budget", "backup",
    "server", "client", "schema", "tests", "friday", "style", "tabs", "logging" };

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "bench_memory_search: %s\n", why.c_str());
    std::exit(1);
}

// A hub of `count` notes: one in 50 retired, five waiting for the owner with a question,
// and one (the last) about zanzibar, which no other note mentions.
struct Memory {
    std::string folder;
    std::shared_ptr<vindo::Hub> hub;
    sqlite3* raw = nullptr;

    explicit Memory(int count)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            die("no temporary folder");
        folder = tmpl;
        auto opened = vindo::open_hub(folder + "/home", { { "HOME", folder } }, {});
        if (!opened)
            die(opened.error().message);
        hub = *opened;
        auto filled = vindo::with_transaction(*hub->db, [&](vindo::DbConn& conn) -> vindo::Result<void> {
            for (int i = 0; i < count; ++i) {
                std::string topic = std::string(kWords[i % 16]) + " " + kWords[(i / 16) % 16];
                std::string text = "Note " + std::to_string(i) + " about " + kWords[(i * 7) % 16] + " and "
                    + kWords[(i * 11) % 16] + " with " + kWords[(i * 13) % 16];
                if (i == count - 1)
                    text += " in zanzibar";
                const char* kind = i % 10 == 0 ? "decision" : i % 10 == 1 ? "flavor" : "knowledge";
                vindo::memory::NewNote note { kind, topic, text, i % 50 == 7 ? "retired" : "active",
                    { { "from", "agent" } }, {} };
                if (i % (count / 5) == 3)
                    note.question = json { { "qid", "q" + std::to_string(i) }, { "text", "Keep it?" },
                        { "choices", json::array() }, { "ids", { i + 1 } }, { "by", "agent" }, { "at", 1 } };
                TRY(vindo::memory::insert_memory_row(conn, note));
            }
            return {};
        });
        if (!filled)
            die(filled.error().message);
        if (sqlite3_open_v2((folder + "/home/hub.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            die("cannot open hub.db");
    }
    ~Memory()
    {
        sqlite3_close(raw);
        hub.reset();
        std::filesystem::remove_all(folder);
    }
};

// Prepared statements kept across calls, as the hub keeps its own.
struct BareStatements {
    sqlite3* raw;
    std::vector<std::pair<sqlite3_stmt*, std::vector<json>>> statements;

    BareStatements(sqlite3* db, const std::vector<std::pair<std::string, std::vector<json>>>& list)
        : raw(db)
    {
        for (const auto& [sql, parameters] : list) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v3(raw, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
                die(std::string(sqlite3_errmsg(raw)) + "\n" + sql);
            statements.emplace_back(st, parameters);
        }
    }
    ~BareStatements()
    {
        for (auto& s : statements)
            sqlite3_finalize(s.first);
    }
    std::size_t run()
    {
        std::size_t rows = 0;
        for (auto& [st, parameters] : statements) {
            for (std::size_t i = 0; i < parameters.size(); ++i) {
                if (parameters[i].is_string())
                    sqlite3_bind_text(st, static_cast<int>(i + 1), parameters[i].get_ref<const std::string&>().c_str(),
                        -1, SQLITE_STATIC);
                else
                    sqlite3_bind_int64(st, static_cast<int>(i + 1), parameters[i].get<std::int64_t>());
            }
            while (sqlite3_step(st) == SQLITE_ROW) {
                ++rows;
                for (int c = 0; c < sqlite3_column_count(st); ++c)
                    sqlite3_column_text(st, c);
            }
            sqlite3_reset(st);
        }
        return rows;
    }
};

// The built vindo-hub on a benchmark's home and a client of its API.
struct ApiSide {
    vindo::bench::HubProcess hub;
    vindo::bench::ApiClient client;

    explicit ApiSide(const std::string& home)
        : hub(VINDO_HUB_EXE, home)
        , client(hub)
    {
    }
};

// Alternating rounds of ours and the peer; the medians of each round's mean time per call.
std::pair<double, double> alternate(const std::function<void()>& ours, const std::function<void()>& peer)
{
    return vindo::bench::alternate(ours, peer, env_int("ROUNDS", 7));
}

void print(const std::string& name, std::pair<double, double> t, const std::string& note)
{
    std::printf("%-52s ours %8.3f ms | bare statements %8.3f ms | ratio %.2f  %s\n", name.c_str(), t.first * 1e3,
        t.second * 1e3, t.second / t.first, note.c_str());
}

// memory.list with `args` beside the statements it runs; through `api` when given, else in process.
void list_case(const char* name, Memory& m, const json& args,
    const std::vector<std::pair<std::string, std::vector<json>>>& statements, ApiSide* api = nullptr)
{
    // CASE=<part of a name> runs only the listings whose name holds it (for profiling one).
    if (const char* only = std::getenv("CASE"); only && std::string(name).find(only) == std::string::npos)
        return;
    BareStatements bare(m.raw, statements);
    std::size_t notes = 0;
    std::int64_t total = 0;
    long calls = 0;
    double hub_cpu = 0;
    auto ours = [&] {
        json listed;
        if (api) {
            const double cpu0 = api->hub.cpu_seconds();
            listed = api->client.call("memory.list", args);
            hub_cpu += api->hub.cpu_seconds() - cpu0;
            ++calls;
        } else {
            auto in_process = vindo::memory::list_memory_notes(*m.hub, args);
            if (!in_process)
                die(in_process.error().message);
            listed = std::move(*in_process);
        }
        notes = listed["notes"].size();
        total = listed["total"].get<std::int64_t>();
    };
    auto peer = [&] { bare.run(); };
    const auto times = alternate(ours, peer);
    std::string note = "(" + std::to_string(notes) + " notes of " + std::to_string(total) + ")";
    if (api) {
        char cpu[64];
        std::snprintf(cpu, sizeof cpu, " [hub CPU %.3f ms]", calls ? hub_cpu / static_cast<double>(calls) * 1e3 : 0.0);
        note += cpu;
    }
    print(api ? std::string(name) + ", through the API" : std::string(name), times, note);
}

} // namespace

int main()
{
    Memory small(1000);
    Memory m(10000);
    const std::string columns = vindo::memory::list_select_columns();
    const std::string live = "FROM memories m  WHERE m.status!='retired'";
    const std::string page
        = "SELECT " + columns + ",NULL,NULL " + live + " ORDER BY m.updated_at DESC,m.id DESC LIMIT ?1 OFFSET ?2";
    const std::vector<std::pair<std::string, std::vector<json>>> plain_page
        = { { "SELECT count(*) " + live, {} }, { page, { 40, 0 } } };
    std::printf("memory.list, %d alternating rounds, medians; the peer runs the listing's statements bare\n",
        env_int("ROUNDS", 7));
    list_case("no query, 40-note page, 1,000 notes", small, json { { "limit", 40 } }, plain_page);
    list_case("no query, 40-note page, 10,000 notes", m, json { { "limit", 40 } }, plain_page);

    // The total's statement is chosen by how many notes are retired, as the listing chooses it.
    const bool few_retired = [&] {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(m.raw, "SELECT count(*) FROM memories WHERE status='retired'", -1, &st, nullptr);
        sqlite3_step(st);
        const bool few = sqlite3_column_int64(st, 0) < 128;
        sqlite3_finalize(st);
        return few;
    }();
    auto query_statements = [&](const std::string& terms) {
        const std::string from = "FROM memories m JOIN memories_fts ON memories_fts.rowid=m.id WHERE "
                                 "m.status!='retired' AND memories_fts MATCH ?1 AND rank MATCH 'bm25(3.0,1.0,0.5)'";
        return std::vector<std::pair<std::string, std::vector<json>>> {
            { "SELECT count(*) FROM memories WHERE status='retired'", {} },
            { few_retired ? "SELECT (SELECT count(*) FROM memories_fts WHERE memories_fts MATCH ?1) - (SELECT count(*) "
                            "FROM memories m INDEXED BY memories_status CROSS JOIN memories_fts ON "
                            "memories_fts.rowid=m.id WHERE m.status='retired' AND memories_fts MATCH ?1)"
                          : "SELECT count(*) FROM memories_fts JOIN memories m ON m.id=memories_fts.rowid WHERE "
                            "memories_fts MATCH ?1 AND m.status!='retired'",
                { terms } },
            { "SELECT " + columns
                    + ",highlight(memories_fts,0,char(1),char(2)),highlight(memories_fts,1,char(1),char(2)) " + from
                    + " ORDER BY rank LIMIT ?2 OFFSET ?3",
                { terms, 40, 0 } },
        };
    };
    for (const auto& [name, query] :
        { std::pair<const char*, const char*> { "query with many hits", "deploy release checklist" },
            { "query with one hit", "zanzibar" } }) {
        auto terms = vindo::memory::search_terms(query);
        if (!terms)
            die("no terms");
        list_case(name, m, json { { "query", query } }, query_statements(*terms));
    }

    // The agents' search: eight notes, ranked, each re-read with its freshness.
    {
        const std::string terms = *vindo::memory::search_terms("deploy release checklist");
        BareStatements bare(m.raw,
            { { "SELECT m.* FROM memories_fts JOIN memories m ON m.id = memories_fts.rowid WHERE memories_fts MATCH ?1 "
                "AND rank MATCH 'bm25(3.0,1.0,0.5)' ORDER BY rank LIMIT 8",
                { terms } } });
        auto ours = [&] {
            auto hits = vindo::memory::search_memory_notes(
                *m.hub, "deploy release checklist", std::nullopt, { "active", "review", "conflict" }, 8, std::nullopt);
            if (!hits || hits->size() != 8)
                die("search failed");
        };
        print("memory_search (agents), 8 hits", alternate(ours, [&] { bare.run(); }), "");
    }

    // The same listings through the API, the hub in its own process on the same home.
    m.hub.reset();
    {
        ApiSide api(m.folder + "/home");
        std::printf("memory.list through the API: ours over a WebSocket to the built vindo-hub (its CPU per listing "
                    "in brackets); peer the bare statements\n");
        list_case("no query, 40-note page, 10,000 notes", m, json { { "limit", 40 } }, plain_page, &api);
        for (const auto& [name, query] :
            { std::pair<const char*, const char*> { "query with many hits", "deploy release checklist" },
                { "query with one hit", "zanzibar" } })
            list_case(
                name, m, json { { "query", query } }, query_statements(*vindo::memory::search_terms(query)), &api);
    }
    return 0;
}
