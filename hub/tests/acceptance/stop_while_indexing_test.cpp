// A stop (SIGTERM) while the search indexer works on a long reply, or just after it finished,
// leaves hub.db whole, and the next start reads the reply back, indexes what the stop left and
// finds it. A long backlog does not hold up the stop.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/rows.hpp"

namespace vindo::test {
namespace {

// Past what the writer's page cache holds once indexed.
constexpr std::size_t kReplyBytes = 3u << 19;

// Words that differ, so the reply's index is as large as its text and its transaction spills
// pages to the log before it commits; `marker` closes the reply.
std::string varied_text(std::size_t bytes, const std::string& marker)
{
    std::string text;
    text.reserve(bytes + 64);
    for (unsigned n = 0; text.size() < bytes; ++n) {
        std::string word = "w";
        for (unsigned v = n; v; v /= 26)
            word += static_cast<char>('a' + v % 26);
        text += word;
        text += n % 16 == 15 ? ".\n" : " ";
    }
    return text + marker + "\n";
}

// Stores finished replies of `texts` in `chat_id` (a new chat when empty) while no service runs;
// the chat's id and the replies' seqs, or an empty id.
std::pair<std::string, std::vector<std::int64_t>> seed_replies(
    const std::filesystem::path& home, std::string chat_id, const std::vector<std::string>& texts)
{
    auto hub = open_hub(home.string(), { { "HOME", home.string() } }, {});
    if (!hub)
        return {};
    if (chat_id.empty()) {
        NewChat input;
        input.mode = "edit";
        input.title = "Long replies";
        auto chat = create_chat(**hub, input);
        if (!chat)
            return {};
        chat_id = chat->id;
    }
    std::vector<std::int64_t> seqs;
    for (const auto& text : texts) {
        if (!append_row(*(*hub)->db, chat_id, "user", "done", json { { "text", "Write a lot." } }))
            return {};
        auto row = append_row(*(*hub)->db, chat_id, "assistant", "done",
            json { { "calls", json::array() }, { "model", "m" }, { "reasoning", "" }, { "text", text } });
        if (!row)
            return {};
        seqs.push_back(row->seq);
    }
    return { chat_id, seqs };
}

// What a fresh connection sees in the database the service left: the integrity check's first
// line and the rows still waiting for the index.
struct Left {
    std::string integrity;
    std::int64_t pending = -1;
};

Left inspect(const std::filesystem::path& db_path)
{
    Left left;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        left.integrity = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return left;
    }
    auto first = [&](const char* sql) -> std::string {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            out = sqlite3_errmsg(db);
        else if (int rc = sqlite3_step(stmt); rc == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        else
            out = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return out;
    };
    left.integrity = first("PRAGMA integrity_check");
    const std::string pending = first("SELECT count(*) FROM row_texts_pending");
    if (!pending.empty() && pending.find_first_not_of("0123456789") == std::string::npos)
        left.pending = std::stoll(pending);
    sqlite3_close(db);
    return left;
}

// Waits (up to 60 s) until the running service has indexed every marked row; what is left then.
// Waits as long as the index makes progress: a busy machine indexes slowly, only an indexer that
// stopped leaves replies marked for a whole minute.
Left wait_indexed(const std::filesystem::path& db_path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Left left = inspect(db_path);
    std::int64_t fewest = left.pending;
    while (left.pending != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = inspect(db_path);
        if (left.pending >= 0 && (fewest < 0 || left.pending < fewest)) {
            fewest = left.pending;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        }
    }
    return left;
}

TEST(StopWhileIndexing, AStopAtAnyMomentKeepsTheDatabaseAndTheNextStartIndexesTheReplies)
{
    // How long after the listening line each stop comes: the indexer starts on the stored reply
    // before that line, so the stops fall inside its work and after it, before any other write.
    const std::vector<int> stops_after_ms = { 0, 250, 700, 1500 };
    const std::vector<std::string> markers = { "kestrel", "plover", "avocet", "dunlin" };
    struct Seeded {
        std::string text;
        std::int64_t seq = 0;
    };
    std::vector<Seeded> replies;
    std::string chat_id;
    auto seed = [&](const std::filesystem::path& home) {
        Seeded reply { varied_text(kReplyBytes, markers[replies.size()]) };
        auto [id, seqs] = seed_replies(home, chat_id, { reply.text });
        chat_id = id;
        reply.seq = seqs.empty() ? 0 : seqs.front();
        replies.push_back(std::move(reply));
    };
    HubProcess hub({}, false, seed);
    ASSERT_FALSE(chat_id.empty());
    const auto db_path = hub.home().path() / "hub.db";
    for (std::size_t round = 0; round < stops_after_ms.size(); ++round) {
        if (round > 0) {
            seed(hub.home().path());
            ASSERT_FALSE(chat_id.empty());
            hub.start_again();
        }
        ASSERT_TRUE(hub.started()) << hub.diagnostics();
        std::this_thread::sleep_for(std::chrono::milliseconds(stops_after_ms[round]));
        ASSERT_EQ(hub.terminate(), 0) << hub.diagnostics();
        const Left left = inspect(db_path);
        EXPECT_EQ(left.integrity, "ok") << "stopped " << stops_after_ms[round] << " ms after the start";
        if (left.integrity != "ok")
            break;
    }

    hub.start_again();
    auto api = open_session(hub);
    ASSERT_TRUE(api);
    // What the stops left marked is indexed at this start.
    const Left indexed = wait_indexed(db_path);
    EXPECT_EQ(indexed.integrity, "ok");
    EXPECT_EQ(indexed.pending, 0);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        json page = api->call("chat.page", { { "chatId", chat_id }, { "before", replies[i].seq + 1 }, { "limit", 1 } });
        ASSERT_TRUE(page.is_object());
        ASSERT_EQ(page["rows"].size(), 1u);
        EXPECT_EQ(page["rows"][0]["seq"], replies[i].seq);
        EXPECT_TRUE(page["rows"][0]["body"]["text"] == replies[i].text) << "reply " << i << " is not whole";
        json hits = api->call("search.all", { { "query", markers[i] } });
        ASSERT_TRUE(hits.is_array());
        ASSERT_EQ(hits.size(), 1u) << hits.dump();
        EXPECT_EQ(hits[0]["seq"], replies[i].seq);
    }
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

// Thirty long replies wait for the index when the service starts, and it is stopped at once: it
// ends long before the desktop's supervisor would kill it (7 s), leaving the rest marked, and the
// next start indexes them.
TEST(StopWhileIndexing, ALongBacklogDoesNotHoldUpTheStop)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 30; ++i)
        texts.push_back(
            varied_text(1u << 20, "tern" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i)));
    std::string chat_id;
    std::vector<std::int64_t> seqs;
    HubProcess hub(
        {}, false, [&](const std::filesystem::path& home) { std::tie(chat_id, seqs) = seed_replies(home, "", texts); });
    ASSERT_EQ(seqs.size(), texts.size());
    ASSERT_TRUE(hub.started()) << hub.diagnostics();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(hub.terminate(), 0) << hub.diagnostics();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(7)) << hub.diagnostics();
    const auto db_path = hub.home().path() / "hub.db";
    const Left left = inspect(db_path);
    EXPECT_EQ(left.integrity, "ok");
    EXPECT_GT(left.pending, 0) << "the stop waited for the whole backlog";

    hub.start_again();
    ASSERT_TRUE(hub.started()) << hub.diagnostics();
    const Left indexed = wait_indexed(db_path);
    EXPECT_EQ(indexed.pending, 0);
    auto api = open_session(hub);
    ASSERT_TRUE(api);
    json hits = api->call("search.all", { { "query", "ternd29" } });
    ASSERT_TRUE(hits.is_array());
    ASSERT_EQ(hits.size(), 1u) << hits.dump();
    EXPECT_EQ(hits[0]["seq"], seqs.back());
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

} // namespace
} // namespace vindo::test
