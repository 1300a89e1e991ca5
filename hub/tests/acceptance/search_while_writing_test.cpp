// Searches through the running service while another connection holds hub.db for writing: a
// search reads what is committed, indexed or not, and never waits for the writer.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "acceptance/hub_process.hpp"
#include "acceptance/outside_connection.hpp"

namespace vindo::test {
namespace {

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

    OutsideConnection other(hub.home() / "hub.db");
    EXPECT_TRUE(other.exec("BEGIN IMMEDIATE;" + row_sql(id, 101, "user", "the platypus swims")
        + row_sql(id, 102, "assistant", "a platypus has a bill") + "COMMIT;"))
        << other.error();
    // Rows written by another connection, seqs past any the service wrote; its indexer takes them in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (other.number("SELECT count(*) FROM row_texts_pending").value_or(-1) != 0
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(other.number("SELECT count(*) FROM row_texts WHERE chat_id='" + id + "'").value_or(-1), 2)
        << hub.diagnostics();

    // A new row and an edit committed, not yet indexed, and then the writer held.
    EXPECT_TRUE(other.exec("BEGIN IMMEDIATE;" + row_sql(id, 103, "user", "platypus again, freshly")
        + "UPDATE rows SET body=json_object('text', 'no longer here') WHERE chat_id='" + id
        + "' AND seq=101; INSERT OR IGNORE INTO row_texts_pending(chat_id, seq) VALUES ('" + id + "', 101); COMMIT;"
        + "BEGIN IMMEDIATE;"))
        << other.error();

    const auto asked = std::chrono::steady_clock::now();
    json in_chat = api.request("chat.search", { { "chatId", id }, { "query", "platyp" } });
    json everywhere = api.request("search.all", { { "query", "platypus" } });
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(other.exec("ROLLBACK")) << other.error();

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
