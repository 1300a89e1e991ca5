// "chats.list" on a hub of 30,000 chats (each with the usage counters a few turns leave), timed as
// a client sees it: the built vindo-hub runs as a child process and a WebSocket client signed in
// to it sends the request and reads the whole reply. Beside it the peer: plain SQLite reading the
// same columns and nlohmann-json writing the same keys into a reply of the same shape, in this
// process (no socket). Rounds alternate the two (ROUNDS, default 11); the median and the 95th
// percentile of each are printed with the ratio of the medians (peer / ours, above 1 when ours is
// faster).
//   bench_chats_list

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "support/hub_process.hpp"
#include "support/rounds.hpp"
#include "util/json.hpp"

namespace {

using namespace vindo::bench;

using Clock = std::chrono::steady_clock;

constexpr int kChats = 30000;

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "bench_chats_list: %s\n", why.c_str());
    std::exit(1);
}

void fill(const std::string& home)
{
    auto opened = vindo::open_hub(home, { { "HOME", home } }, {});
    if (!opened)
        die(opened.error().message);
    auto hub = *opened;
    for (int i = 0; i < kChats; ++i) {
        vindo::NewChat input;
        input.mode = "edit";
        input.title = "A chat about topic number " + std::to_string(i);
        if (!vindo::create_chat(*hub, input))
            die("cannot create a chat");
    }
    auto usage = vindo::with_writer(*hub->db, [](vindo::DbConn& conn) {
        return conn.exec("UPDATE chats SET usage='{\"cachedInput\":1200,\"input\":45000,\"output\":3200,"
                         "\"reasoning\":800,\"reported\":12,\"requests\":12}'");
    });
    if (!usage)
        die(usage.error().message);
}

// The peer: one plain SQLite statement over the same file and nlohmann-json writing the same keys.
std::string plain_reply(sqlite3* db)
{
    static const char* sql = "SELECT activity_at, archived, connection_id, created_at, draft, effort, engine, id, "
                             "last_seq, limit_micros, mode, model, parent_id, pinned, project_id, read_seq, "
                             "spend_micros, status, task_name, title, title_state, updated_at, usage FROM chats "
                             "WHERE archived=0 ORDER BY pinned DESC, activity_at DESC";
    static const char* keys[] = { "activityAt", "archived", "connectionId", "createdAt", "draft", "effort", "engine",
        "id", "lastSeq", "limitMicros", "mode", "model", "parentId", "pinned", "projectId", "readSeq", "spendMicros",
        "status", "taskName", "title", "titleState", "updatedAt", "usage" };
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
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
        chat["running"] = false;
        chat["waiting"] = nullptr;
        list.push_back(std::move(chat));
    }
    sqlite3_finalize(stmt);
    vindo::ordered_json reply;
    reply["ok"] = true;
    reply["re"] = 1;
    reply["result"] = std::move(list);
    return reply.dump();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main()
{
    const std::string home
        = (std::filesystem::temp_directory_path() / ("vindo-bench-chats-" + std::to_string(::getpid()))).string();
    fill(home);
    {
        vindo::bench::HubProcess hub(VINDO_HUB_EXE, home);
        vindo::bench::ApiClient client(hub);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((home + "/hub.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            die("cannot open hub.db");
        std::size_t ours_bytes = 0, peer_bytes = 0;
        auto ours = [&] { ours_bytes = client.call_text("chats.list").size(); };
        auto peer = [&] { peer_bytes = plain_reply(db).size(); };
        // The first answers of each are cold (page caches, buffers); the figures are of the steady state.
        for (int i = 0; i < 3; ++i) {
            ours();
            peer();
        }
        const int rounds = env_int("ROUNDS", 11);
        std::vector<double> a, b;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            ours();
            a.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            start = Clock::now();
            peer();
            b.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        sqlite3_close(db);
        std::printf("chats.list of %d chats, %d alternating rounds\n", kChats, rounds);
        std::printf(
            "ours, through the API (request sent to whole reply read): median %.1f ms, p95 %.1f ms, %zu bytes\n",
            percentile(a, 0.5) * 1e3, percentile(a, 0.95) * 1e3, ours_bytes);
        std::printf(
            "peer, plain SQLite and nlohmann-json in process:          median %.1f ms, p95 %.1f ms, %zu bytes\n",
            percentile(b, 0.5) * 1e3, percentile(b, 0.95) * 1e3, peer_bytes);
        std::printf("ratio (peer / ours, medians): %.2f\n", percentile(b, 0.5) / percentile(a, 0.5));
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
