// The outcome ledger on a real hub.db: its stored form, settling, reconciliation against the
// tool rows, and how unreadable text is treated.
#include <gtest/gtest.h>

#include "mcp/mcp.hpp"
#include "mcp/outcomes.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::mcp;

namespace {

class Ledger : public ::testing::Test {
protected:
    Marker marker(const std::string& workspace, const std::string& call_id, std::int64_t run = 0)
    {
        return Marker { workspace, "srv", "tool", chat, call_id, 1000, run ? run : hub().started_at, std::nullopt };
    }
    Hub& hub() { return th.hub(); }
    std::string stored()
    {
        auto v = get_setting(hub(), kOutcomesKey);
        return v && *v ? dump_json(**v) : "";
    }
    void put_raw(const std::string& text)
    {
        auto r = with_writer(*hub().db, [&](DbConn& c) -> Result<void> {
            TRY_ASSIGN(Statement s, c.prepare("INSERT OR REPLACE INTO settings(key, value) VALUES (?1, ?2)"));
            s.bind(1, kOutcomesKey).bind(2, text);
            return s.run();
        });
        ASSERT_TRUE(r);
    }
    void tool_row(const std::string& call_id, const std::string& status)
    {
        th.add_row(chat, "tool", json { { "callId", call_id }, { "name", "mcp" } }, status);
    }

    test::TestHub th;
    std::string chat = th.make_chat();
};

TEST_F(Ledger, StoredFormAndSettling)
{
    auto empty = read_mcp_outcomes(hub());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->calls.empty() && empty->unknown.empty());

    Marker m = marker("/w", "c1");
    m.at = -5;
    ASSERT_TRUE(record_mcp_invocation(hub(), m));
    auto row = with_reader(*hub().db, [](DbConn& c) -> Result<std::string> {
        TRY_ASSIGN(Statement s, c.prepare("SELECT value FROM settings WHERE key='mcp.outcomes'"));
        TRY(s.step_row());
        return s.text(0);
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(*row,
        "{\"calls\":{\"" + chat + "/c1\":{\"workspace\":\"/w\",\"server\":\"srv\",\"tool\":\"tool\",\"chatId\":\""
            + chat + "\",\"callId\":\"c1\",\"at\":-5,\"run\":" + std::to_string(hub().started_at)
            + "}},\"unknown\":{}}");

    // Completed leaves the marker; NotRun removes it.
    ASSERT_TRUE(settle_mcp_marker(hub(), m, Settlement::Completed));
    EXPECT_EQ(read_mcp_outcomes(hub())->calls.size(), 1u);
    ASSERT_TRUE(settle_mcp_marker(hub(), m, Settlement::NotRun));
    EXPECT_TRUE(read_mcp_outcomes(hub())->calls.empty());

    // A second unknown outcome of a workspace keeps the first.
    Marker a = marker("/w", "a"), b = marker("/w", "b");
    ASSERT_TRUE(record_mcp_invocation(hub(), a));
    ASSERT_TRUE(record_mcp_invocation(hub(), b));
    ASSERT_TRUE(settle_mcp_marker(hub(), a, Settlement::Unknown, "first"));
    ASSERT_TRUE(settle_mcp_marker(hub(), b, Settlement::Unknown, "second"));
    auto after = read_mcp_outcomes(hub());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->calls.empty());
    ASSERT_EQ(after->unknown.size(), 1u);
    EXPECT_EQ(after->unknown.at("/w").call_id, "a");
    EXPECT_EQ(after->unknown.at("/w").reason, std::optional<std::string>("first"));

    // Clearing compares workspaces as exact text and leaves running markers alone.
    ASSERT_TRUE(record_mcp_invocation(hub(), marker("/w", "c")));
    EXPECT_EQ(clear_unknown_outcome(hub(), "/w/").value(), false);
    EXPECT_EQ(clear_unknown_outcome(hub(), "/w").value(), true);
    EXPECT_TRUE(read_mcp_outcomes(hub())->unknown.empty());
    EXPECT_EQ(read_mcp_outcomes(hub())->calls.size(), 1u);
}

TEST_F(Ledger, UnreadableTextIsAnEmptyLedger)
{
    const std::string m = "{\"workspace\":\"/w\",\"server\":\"s\",\"tool\":\"t\",\"chatId\":\"c\",\"callId\":\"k\",";
    struct Case {
        std::string text;
        bool readable;
    } cases[] = {
        { "not json", false },
        { "{\"calls\":{\"c/k\":" + m + "\"at\":1}}}", false }, // no run
        { "{\"calls\":{\"c/k\":" + m + "\"at\":1.5,\"run\":2}}}", false },
        { "{\"calls\":{\"c/k\":" + m + "\"at\":9223372036854775808,\"run\":2}}}", false },
        { "{\"calls\":{},\"calls\":{}}", false },
        { "{\"calls\":{\"c/k\":" + m + "\"at\":1,\"run\":2,\"run\":3}}}", false },
        { "{\"calls\":{}} x", false },
        { "{\"calls\":{\"c/k\":" + m + "\"at\":1,\"run\":2,\"reason\":null,\"extra\":1}},\"other\":{\"a\":1,\"a\":2}}",
            true },
        { "{}", true },
    };
    for (const auto& c : cases) {
        auto parsed = parse_saved(c.text);
        EXPECT_EQ(parsed.has_value(), c.readable) << c.text;
    }
    auto kept = parse_saved(cases[7].text);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->calls.at("c/k").reason);
    EXPECT_EQ(saved_json(*kept).find("reason"), std::string::npos);

    put_raw("not json");
    auto read = read_mcp_outcomes(hub());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->calls.empty());
    ASSERT_TRUE(record_mcp_invocation(hub(), marker("/w", "c1")));
    EXPECT_EQ(read_mcp_outcomes(hub())->calls.size(), 1u);
}

TEST_F(Ledger, ReconciliationFollowsTheToolRows)
{
    auto earlier = hub().started_at - 1;
    tool_row("done", "done");
    tool_row("error", "error");
    tool_row("mine", "running");
    tool_row("theirs", "running");
    tool_row("live", "running");
    for (auto [call, run] : std::vector<std::pair<std::string, std::int64_t>> {
             { "done", 0 }, { "error", 0 }, { "gone", 0 }, { "mine", 0 }, { "theirs", earlier }, { "live", earlier } })
        ASSERT_TRUE(record_mcp_invocation(hub(), marker("/w", call, run)));
    {
        std::lock_guard lock(hub().mcp->running_m);
        hub().mcp->running_invocations[chat + "/live"] = "/w";
    }
    ASSERT_TRUE(reconcile_mcp_outcomes(hub(), *hub().mcp));
    auto s = read_mcp_outcomes(hub());
    ASSERT_TRUE(s);
    std::vector<std::string> left;
    for (auto& [k, m] : s->calls)
        left.push_back(m.call_id);
    EXPECT_EQ(left, (std::vector<std::string> { "live", "mine" }));
    ASSERT_EQ(s->unknown.size(), 1u);
    EXPECT_EQ(s->unknown.at("/w").call_id, "theirs");
    EXPECT_EQ(s->unknown.at("/w").reason, std::optional<std::string>(kOrphanReason));
    EXPECT_EQ(std::string(kOrphanReason).size(), 70u);
}

} // namespace
