/*
 * Checks, on a test hub, that the spend of a reply is stored with its chat and that a chat and its
 * sub-agents are summed as one family. Usage goes through price_reply and record_reply_spend and
 * is read back through get_chat and family_spend, whose result cost_limit_notice turns into a
 * text. Amounts are in micros, so 2'500'000 is $2.50.
 */
#include <gtest/gtest.h>

#include "engine/accounting.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

TEST(Spend, RecordsWithTheChatAndSumsTheFamily)
{
    test::TestHub th;
    const std::string root_id = th.make_chat("root");
    ASSERT_TRUE(update_chat(th.hub(), root_id, json { { "limitMicros", 2'500'000 } }));

    NewChat sub;
    sub.mode = "edit";
    sub.parent_id = root_id;
    auto child = create_chat(th.hub(), sub);
    ASSERT_TRUE(child) << child.error().message;

    json reported_usage = json::parse(R"({"input_tokens":10,"output_tokens":2,"cost":2.0})");
    auto reported = price_reply(json::object(), "gpt-5", &reported_usage, std::nullopt);
    ASSERT_TRUE(record_reply_spend(th.hub(), root_id, *reported));
    json estimated_usage = json::parse(R"({"input_tokens":400000,"output_tokens":0})");
    auto estimated = price_reply(json::object(), "gpt-5", &estimated_usage, std::nullopt);
    // No cost is reported here, so the amount is estimated from the tokens: 400'000 input tokens
    // at $1.25 per million.
    ASSERT_EQ(estimated->estimate_micros, 500'000);
    ASSERT_TRUE(record_reply_spend(th.hub(), child->id, *estimated));

    auto root = get_chat(th.hub(), root_id);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->spend_micros, 2'000'000);
    EXPECT_EQ(root->usage["reported"], 1);

    // From the sub-agent, the family is the same.
    auto family = family_spend(th.hub(), *get_chat(th.hub(), child->id));
    EXPECT_EQ(family.root_id, root_id);
    EXPECT_EQ(family.spend, 2'000'000);
    EXPECT_EQ(family.estimated, 500'000);
    EXPECT_EQ(family.sub_agents, 1u);
    // 2'000'000 reported plus 500'000 estimated just equals the limit, and that already gives a
    // notice.
    auto notice = cost_limit_notice(family);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["text"],
        "This chat and its agents have spent about $2.50 ($0.50 of it estimated) of the $2.50 "
        "cost limit. Raise the limit to continue.");

    EXPECT_EQ(record_reply_spend(th.hub(), "00000000000000000000a", *reported).error().code, "not_found");
}

} // namespace
