// Searches through the running service while another connection holds hub.db for writing: a
// search reads what is committed, indexed or not, and never waits for the writer.

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "acceptance/hub_process.hpp"

namespace vindo::test {
namespace {

class HubDbConnection {
public:
    explicit HubDbConnection(const std::filesystem::path& path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 10000);
    }
    ~HubDbConnection() { sqlite3_close(db_); }
    HubDbConnection(const HubDbConnection&) = delete;
    HubDbConnection& operator=(const HubDbConnection&) = delete;

    void exec(const std::string& sql)
    {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }
    long long count(const std::string& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return n;
    }

private:
    sqlite3* db_ = nullptr;
};

std::string row_sql(const std::string& chat, int seq, const char* kind, const std::string& text)
{
    return "INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) VALUES ('" + chat + "', "
        + std::to_string(seq) + ", '" + kind + "', 'done', 1, 1, json_object('text', '" + text
        + "')); INSERT OR IGNORE INTO row_texts_pending(chat_id, seq) VALUES ('" + chat + "', " + std::to_string(seq)
        + ");";
}

// "seq snippet" of each hit, in order.
std::vector<std::string> hit_list(const json& hits)
{
    std::vector<std::string> out;
    for (const auto& h : hits)
        out.push_back(std::to_string(h["seq"].get<long long>()) + " " + h["snippet"].get<std::string>());
    return out;
}

TEST(SearchWhileWriting, ASearchAnswersWhileAnotherConnectionHoldsTheWriter)
{
    HubProcess hub;
    auto session = open_session(hub);
    ASSERT_TRUE(session);
    ApiSession& api = *session;
    json chat = api.call("chat.create", { { "title", "Platypus notes" } });
    ASSERT_TRUE(chat.is_object());
    const std::string id = chat["id"];

    HubDbConnection other(hub.home() / "hub.db");
    other.exec("BEGIN IMMEDIATE;" + row_sql(id, 101, "user", "the platypus swims")
        + row_sql(id, 102, "assistant", "a platypus has a bill") + "COMMIT;");
    // Rows written by another connection, seqs past any the service wrote; its indexer takes them in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (other.count("SELECT count(*) FROM row_texts_pending") != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(other.count("SELECT count(*) FROM row_texts WHERE chat_id='" + id + "'"), 2) << hub.diagnostics();

    // A new row and an edit committed, not yet indexed, and then the writer held.
    other.exec("BEGIN IMMEDIATE;" + row_sql(id, 103, "user", "platypus again, freshly")
        + "UPDATE rows SET body=json_object('text', 'no longer here') WHERE chat_id='" + id
        + "' AND seq=101; INSERT OR IGNORE INTO row_texts_pending(chat_id, seq) VALUES ('" + id + "', 101); COMMIT;"
        + "BEGIN IMMEDIATE;");

    const auto asked = std::chrono::steady_clock::now();
    json in_chat = api.request("chat.search", { { "chatId", id }, { "query", "platyp" } });
    json everywhere = api.request("search.all", { { "query", "platypus" } });
    const auto took = std::chrono::steady_clock::now() - asked;
    other.exec("ROLLBACK");

    ASSERT_EQ(in_chat["ok"], true) << in_chat.dump();
    EXPECT_EQ(hit_list(in_chat["result"]),
        (std::vector<std::string> { "102 a \x01platypus\x02 has a bill", "103 \x01platypus\x02 again, freshly" }));
    ASSERT_EQ(everywhere["ok"], true) << everywhere.dump();
    EXPECT_EQ(everywhere["result"].size(), 2u) << everywhere.dump();
    for (const auto& h : everywhere["result"])
        EXPECT_NE(h["seq"], 101) << everywhere.dump();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

} // namespace
} // namespace vindo::test
