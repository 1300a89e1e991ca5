// "chats.list" on a hub of 30,000 chats (each with the usage counters a few turns leave): reading
// them and making the WebSocket reply's text. Prints the median and the 95th percentile of the
// whole answer for the path the dispatcher runs (text written straight from the columns), for the
// document-per-chat path it replaced, and for a peer: plain SQLite reading the same columns with
// nlohmann-json writing the same keys.

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/operations.hpp"
#include "open_hub.hpp"
#include "server/ws_request.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "util/json.hpp"
#include "util/text_buffers.hpp"

namespace {

constexpr int kChats = 30000;

struct Fixture {
    std::string folder;
    std::shared_ptr<vindo::Hub> hub;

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
        for (int i = 0; i < kChats; ++i) {
            vindo::NewChat input;
            input.mode = "edit";
            input.title = "A chat about topic number " + std::to_string(i);
            if (!vindo::create_chat(*hub, input))
                std::abort();
        }
        auto usage = vindo::with_writer(*hub->db, [](vindo::DbConn& conn) {
            return conn.exec("UPDATE chats SET usage='{\"cachedInput\":1200,\"input\":45000,\"output\":3200,"
                             "\"reasoning\":800,\"reported\":12,\"requests\":12}'");
        });
        if (!usage)
            std::abort();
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

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void no_send(std::string&&) { }

// Each answer's time and the page faults it took, printed on one line per benchmark: a slow
// answer with thousands of faults was written into fresh memory.
struct AnswerLog {
    std::string line;
    ~AnswerLog()
    {
        if (!line.empty())
            std::printf("%s\n", line.c_str());
    }
};

long minor_faults()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// `sent(text)` runs once the answer is timed, as the reply's frame is let go of after its write.
template <class Answer, class Sent = void (*)(std::string&&)>
void answer_repeatedly(benchmark::State& state, const char* name, Answer answer, Sent sent = no_send)
{
    // The first answers of a process are cold (no size known yet, then fresh pages for the sized
    // buffer, which is kept from then on; each reader connection's first use fills its page
    // cache); a hub answers the list again and again on readers in use, so the figures are of the
    // steady state. The cold first answer is printed apart.
    static bool warmed = false;
    static AnswerLog log;
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!warmed) {
            warmed = true;
            state.PauseTiming();
            auto start = std::chrono::steady_clock::now();
            sent(answer());
            std::printf("%s: first answer %.0f ms\n", name,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            for (std::size_t i = 1; i < vindo::kReaderCount; ++i)
                sent(answer());
            log.line = std::string(name) + ": each answer (ms / page faults):";
            state.ResumeTiming();
        }
        const long faults = minor_faults();
        const auto start = std::chrono::steady_clock::now();
        auto text = answer();
        if (text.empty()) {
            state.SkipWithError("no answer");
            return;
        }
        bytes = text.size();
        benchmark::DoNotOptimize(text);
        sent(std::move(text));
        char entry[64];
        std::snprintf(entry, sizeof entry, " %.0f/%ld",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            minor_faults() - faults);
        log.line += entry;
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

std::string reply_text(vindo::ordered_json result)
{
    vindo::ordered_json reply;
    reply["ok"] = true;
    reply["re"] = 1;
    reply["result"] = std::move(result);
    return vindo::dump_json(reply);
}

// What the dispatcher runs: the list written as text, then the reply's head put before it; the
// buffer is kept once the reply is sent, as the WebSocket frame does.
void BM_ChatsList30k(benchmark::State& state)
{
    auto& f = fixture();
    answer_repeatedly(
        state, "text from the columns",
        [&] {
            auto list = vindo::server::op_chats_list_text(*f.hub, vindo::json::object());
            return list ? vindo::server::reply_success_text(1, std::move(*list)) : std::string();
        },
        [](std::string&& text) { vindo::give_back_text_buffer(std::move(text)); });
}

// The path it replaced: a document per chat, converted to the ordered reply and serialised.
void BM_ChatsList30kDocuments(benchmark::State& state)
{
    auto& f = fixture();
    answer_repeatedly(state, "documents", [&] {
        auto list = vindo::server::op_chats_list(*f.hub, vindo::json::object());
        return list ? reply_text(vindo::ordered_json(std::move(*list))) : std::string();
    });
}

// The peer: one plain SQLite statement over the same file and nlohmann-json writing the same
// keys, without the hub's types in between.
void BM_ChatsList30kPlainSqlite(benchmark::State& state)
{
    auto& f = fixture();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((f.folder + "/hub.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open hub.db");
        sqlite3_close(db);
        return;
    }
    const char* sql = "SELECT activity_at, archived, connection_id, created_at, draft, effort, engine, id, last_seq, "
                      "limit_micros, mode, model, parent_id, pinned, project_id, read_seq, spend_micros, status, "
                      "task_name, title, title_state, updated_at, usage FROM chats WHERE archived=0 "
                      "ORDER BY pinned DESC, activity_at DESC";
    static const char* keys[] = { "activityAt", "archived", "connectionId", "createdAt", "draft", "effort", "engine",
        "id", "lastSeq", "limitMicros", "mode", "model", "parentId", "pinned", "projectId", "readSeq", "spendMicros",
        "status", "taskName", "title", "titleState", "updatedAt", "usage" };
    answer_repeatedly(state, "plain SQLite", [&] {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            return std::string();
        vindo::ordered_json list = vindo::ordered_json::array();
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            vindo::ordered_json chat = vindo::ordered_json::object();
            for (int i = 0; i < 23; ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_INTEGER:
                    chat[keys[i]] = sqlite3_column_int64(stmt, i);
                    break;
                case SQLITE_NULL:
                    chat[keys[i]] = nullptr;
                    break;
                default:
                    chat[keys[i]] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                }
            }
            chat["usage"] = vindo::ordered_json::parse(chat["usage"].get<std::string>());
            list.push_back(std::move(chat));
        }
        sqlite3_finalize(stmt);
        return reply_text(std::move(list));
    });
    sqlite3_close(db);
}

void with_percentiles(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(21)
        ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
        ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
        ->ReportAggregatesOnly(true);
}
BENCHMARK(BM_ChatsList30k)->Apply(with_percentiles);
BENCHMARK(BM_ChatsList30kDocuments)->Apply(with_percentiles);
BENCHMARK(BM_ChatsList30kPlainSqlite)->Apply(with_percentiles);

} // namespace

BENCHMARK_MAIN();
