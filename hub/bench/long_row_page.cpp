// "chat.page" of a chat whose newest row is a reply of 32 MB, timed as a client sees it: the built
// vindo-hub runs as a child process and a WebSocket client signed in to it sends the request and
// reads the whole reply. Beside it the baseline: that row's body read from hub.db bare, one plain
// SQLite statement in this process. Rounds alternate the two (ROUNDS, default 7); the medians are
// printed with their ratio (ours / bare; the goal is 3 or less). The hub's resident memory after
// the rounds is printed beside the reply's size.
//   bench_long_row_page

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/hub_process.hpp"
#include "support/rounds.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplyBytes = 32u << 20;

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "bench_long_row_page: %s\n", why.c_str());
    std::exit(1);
}

// A chat of a question and a finished reply of kReplyBytes of text in lines of about 1 KB; its id.
std::string fill(const std::string& home)
{
    auto opened = vindo::open_hub(home, { { "HOME", home } }, {});
    if (!opened)
        die(opened.error().message);
    auto hub = *opened;
    vindo::NewChat input;
    input.mode = "edit";
    input.title = "A long reply";
    auto chat = vindo::create_chat(*hub, input);
    if (!chat)
        die("cannot create a chat");
    std::string line;
    while (line.size() < 1000)
        line += "A line of the reply as a model writes it, word after word. ";
    line += "\n";
    std::string text;
    text.reserve(kReplyBytes);
    while (text.size() + line.size() <= kReplyBytes)
        text += line;
    text.resize(kReplyBytes, 'x');
    if (!vindo::append_row(*hub->db, chat->id, "user", "done", vindo::json { { "text", "Write a lot." } }))
        die("cannot add the question");
    vindo::json body { { "calls", vindo::json::array() }, { "model", "m" }, { "reasoning", "" },
        { "text", std::move(text) } };
    if (!vindo::append_row(*hub->db, chat->id, "assistant", "done", body))
        die("cannot add the reply");
    return chat->id;
}

// The baseline: the row's body read bare, its bytes looked at once.
std::size_t bare_read(sqlite3* db, const std::string& chat_id)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT body FROM rows WHERE chat_id=?1 ORDER BY seq DESC LIMIT 1", -1, &stmt, nullptr)
        != SQLITE_OK)
        die(sqlite3_errmsg(db));
    sqlite3_bind_text(stmt, 1, chat_id.c_str(), -1, SQLITE_TRANSIENT);
    std::size_t n = 0;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
        n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
        std::size_t lines = 0;
        for (std::size_t i = 0; i < n; ++i)
            lines += text[i] == ',';
        if (lines == 0)
            n = 0;
    }
    sqlite3_finalize(stmt);
    return n;
}

void wait_for_indexing(sqlite3* db)
{
    for (int tries = 0; tries < 600; ++tries) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM row_texts_pending", -1, &stmt, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(db));
        const bool pending = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) > 0;
        sqlite3_finalize(stmt);
        if (!pending)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    die("the hub did not index the reply's text within a minute");
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main()
{
    const std::string home
        = (std::filesystem::temp_directory_path() / ("vindo-bench-long-row-" + std::to_string(::getpid()))).string();
    const std::string chat_id = fill(home);
    {
        vindo::bench::HubProcess hub(VINDO_HUB_EXE, home);
        vindo::bench::ApiClient client(hub);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((home + "/hub.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            die("cannot open hub.db");
        // The hub indexes the new reply's search text shortly after it starts: the rounds begin
        // once that is done, so they time the page and not the indexing beside it.
        wait_for_indexing(db);
        const long idle_kib = hub.resident_kib();
        std::size_t ours_bytes = 0, bare_bytes = 0;
        auto ours = [&] {
            ours_bytes = client.call_text("chat.page", vindo::json { { "chatId", chat_id }, { "limit", 50 } }).size();
        };
        auto bare = [&] { bare_bytes = bare_read(db, chat_id); };
        ours();
        bare();
        if (ours_bytes < kReplyBytes || bare_bytes < kReplyBytes)
            die("the page or the bare read came back short");
        const int rounds = vindo::bench::env_int("ROUNDS", 7);
        std::vector<double> a, b;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            ours();
            a.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            start = Clock::now();
            bare();
            b.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        sqlite3_close(db);
        std::printf(
            "chat.page of a chat with a reply row of %zu MB, %d alternating rounds\n", kReplyBytes >> 20, rounds);
        std::printf("ours, through the API (request sent to whole reply read): median %.1f ms, %zu bytes\n",
            median(a) * 1e3, ours_bytes);
        std::printf("bare, the row's body read from hub.db in this process:     median %.1f ms, %zu bytes\n",
            median(b) * 1e3, bare_bytes);
        std::printf("ratio (ours / bare, medians): %.2f\n", median(a) / median(b));
        std::printf("hub resident memory: %.0f MB idle, %.0f MB after the pages (the reply is %zu MB)\n",
            static_cast<double>(idle_kib) / 1024.0, static_cast<double>(hub.resident_kib()) / 1024.0,
            kReplyBytes >> 20);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
