/*
 * Checks which rows of a chat the model gets to read. A finished compaction hides the rows before
 * its keep point, and a seed row stands for the rows of another chat up to a given one, so a
 * context may run through several chats. The tests build such chats, reduce the context to short
 * texts and compare the lists. Several delete a source chat and expect the same list afterwards,
 * because a fork must not lose its history with its source.
 */
#include <gtest/gtest.h>

#include "store/chats.hpp"
#include "store/context.hpp"
#include "store/lifecycle.hpp"
#include "store/rows.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::TestHub;

namespace {

// Seeds and compactions appear by their kind and other rows by their text, so a seed that was not
// expanded shows up in the list. A failed read is reported and gives an empty list.
std::vector<std::string> context_of(TestHub& t, const std::string& chat)
{
    auto rows = read_model_context(t.db(), chat);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows)
        for (auto& r : *rows)
            out.push_back(r.kind == "seed" || r.kind == "compaction" ? r.kind : string_field(r.body, "text"));
    return out;
}

// A chat of ten rows whose row 8 is a compaction with the given body and status.
std::string compacted(TestHub& t, const json& compaction, const std::string& status = "done")
{
    auto chat = t.make_chat();
    // Each text equals the row's own number, so the expected lists can be read as row numbers.
    // Number 8 does not occur, as the compaction takes that place.
    for (int i = 1; i <= 10; ++i) {
        if (i == 8)
            t.add_row(chat, "compaction", compaction, status);
        else
            t.add_row(chat, "user", { { "text", std::to_string(i) } });
    }
    return chat;
}

using Texts = std::vector<std::string>;

} // namespace

TEST(Context, CompactionKeepPoint)
{
    TestHub t;
    // The finished checkpoint leads the list; the model reads the earlier history only there.
    EXPECT_EQ(context_of(t, compacted(t, { { "keepFrom", 5 } })), (Texts { "compaction", "5", "6", "7", "9", "10" }));
    // Without a usable keep point nothing before the compaction is kept. The same holds for 20,
    // which lies past row 8, and for 5.0, which is not an integer.
    EXPECT_EQ(context_of(t, compacted(t, json::object())), (Texts { "compaction", "9", "10" }));
    EXPECT_EQ(context_of(t, compacted(t, { { "keepFrom", 20 } })), (Texts { "compaction", "9", "10" }));
    EXPECT_EQ(context_of(t, compacted(t, { { "keepFrom", 5.0 } })), (Texts { "compaction", "9", "10" }));
    // A negative keep point lies before the first row, so all seven earlier rows stay.
    EXPECT_EQ(context_of(t, compacted(t, { { "keepFrom", -3 } })),
        (Texts { "compaction", "1", "2", "3", "4", "5", "6", "7", "9", "10" }));
    // A compaction still running hides nothing and is itself left out of the list.
    EXPECT_EQ(context_of(t, compacted(t, { { "keepFrom", 5 } }, "running")),
        (Texts { "1", "2", "3", "4", "5", "6", "7", "9", "10" }));
    // An unknown chat reads as an empty context, not as an error.
    EXPECT_TRUE(context_of(t, "no-such-chat").empty());
}

TEST(Context, ForkSeedStandsForTheSourceUpToItsRow)
{
    TestHub t;
    auto a = t.make_chat("A");
    for (int i = 1; i <= 8; ++i)
        t.add_row(a, "user", { { "text", "a" + std::to_string(i) } });
    auto source = get_chat(t.hub(), a);
    // The fork starts with one row, the seed, whatever the length of the source. Its own rows
    // therefore begin at number 2, hence the texts "f2" and "f3", while "a7" and "a8" lie past row
    // 6 and stay out.
    auto fork = fork_chat(t.hub(), *source, 6, "Fork");
    ASSERT_TRUE(fork) << fork.error().message;
    EXPECT_EQ(fork->title, "Fork");
    EXPECT_EQ(fork->last_seq, 1);
    t.add_row(fork->id, "user", { { "text", "f2" } });
    t.add_row(fork->id, "user", { { "text", "f3" } });
    const Texts expected { "a1", "a2", "a3", "a4", "a5", "a6", "f2", "f3" };
    EXPECT_EQ(context_of(t, fork->id), expected);
    auto seed = get_row(t.db(), fork->id, 1);
    // While the source exists the seed just refers to it and holds no copy of its rows.
    EXPECT_EQ(seed->body, (json { { "chatId", a }, { "fork", true }, { "fromTitle", "A" }, { "upTo", 6 } }));

    // Deleting the source copies its rows into the seed; the fork's context is unchanged.
    ASSERT_TRUE(delete_chat(t.hub(), a));
    EXPECT_FALSE(get_chat(t.hub(), a));
    EXPECT_EQ(context_of(t, fork->id), expected);
    EXPECT_TRUE(get_row(t.db(), fork->id, 1)->body.contains("rows"));
    // Deleting a chat that is already gone succeeds, so a repeated request does no harm.
    EXPECT_TRUE(delete_chat(t.hub(), a));
}

TEST(Context, ChainsOfForksExpandToTheDepthLimit)
{
    TestHub t;
    auto first = t.make_chat();
    t.add_row(first, "user", { { "text", "root" } });
    std::string prev = first;
    // In each chat row 1 is the seed and row 2 the text, so "upTo" 2 takes in both and the chain
    // carries on through the seed.
    for (int i = 1; i <= 20; ++i) {
        auto chat = t.make_chat();
        t.add_row(chat, "seed", { { "chatId", prev }, { "upTo", 2 } });
        t.add_row(chat, "user", { { "text", "c" + std::to_string(i) } });
        prev = chat;
    }
    auto ctx = context_of(t, prev);
    // Chats 20 down to 5 are expanded (16 seeds); chat 4's seed stays as an ordinary row.
    Texts expected { "seed" };
    // That gives 17 texts, "c4" to "c20". "root" and "c1" to "c3" lie behind the seed that was not
    // expanded.
    for (int i = 4; i <= 20; ++i)
        expected.push_back("c" + std::to_string(i));
    EXPECT_EQ(ctx, expected);
}

TEST(Context, DeletingTheMiddleOfAForkChainAndThenTheFirst)
{
    TestHub t;
    auto first = t.make_chat("first");
    t.add_row(first, "user", { { "text", "1a" } });
    t.add_row(first, "user", { { "text", "1b" } });
    auto middle = fork_chat(t.hub(), *get_chat(t.hub(), first), 2, "middle");
    t.add_row(middle->id, "user", { { "text", "2a" } });
    // Row 1 of the middle chat is itself a seed, so the last chat reaches the first one through
    // two seeds.
    auto last = fork_chat(t.hub(), *get_chat(t.hub(), middle->id), 2, "last");
    t.add_row(last->id, "user", { { "text", "3a" } });
    const Texts expected { "1a", "1b", "2a", "3a" };
    EXPECT_EQ(context_of(t, last->id), expected);
    // The rows handed over here include the middle chat's own seed, which still refers to the
    // first chat. The deletion after this one must find that inner reference too, or "1a" and "1b"
    // would be lost.
    ASSERT_TRUE(delete_chat(t.hub(), middle->id));
    EXPECT_EQ(context_of(t, last->id), expected);
    ASSERT_TRUE(delete_chat(t.hub(), first));
    EXPECT_EQ(context_of(t, last->id), expected);
}

TEST(Context, DeletingAParentRemovesItsTreeAndKeepsOutsideForks)
{
    TestHub t;
    auto root = t.make_chat("root");
    NewChat sub;
    sub.mode = "edit";
    sub.parent_id = root;
    sub.task_name = "helper";
    auto child = create_chat(t.hub(), sub);
    ASSERT_TRUE(child) << child.error().message;
    t.add_row(child->id, "user", { { "text", "child work" } });
    // Keeps everything from row 1, so "child work" stays readable behind the checkpoint.
    t.add_row(child->id, "compaction", { { "keepFrom", 1 } }, "done");
    t.add_row(child->id, "user", { { "text", "after" } });
    auto other = t.make_chat("other");
    // This chat lies outside the tree being deleted but depends on a sub-agent inside it.
    t.add_row(other, "seed", { { "chatId", child->id }, { "upTo", 3 } });
    t.add_row(other, "user", { { "text", "mine" } });
    // Deleting the root takes its child and the child's rows along, so the child's history has to
    // reach the outside seed first.
    ASSERT_TRUE(delete_chat(t.hub(), root));
    EXPECT_FALSE(get_chat(t.hub(), child->id));
    auto left = get_row(t.db(), child->id, 1);
    EXPECT_FALSE(left);
    // The child's own compaction is applied within the seed: it leads the rows taken over, before
    // "child work", although it was written after it.
    EXPECT_EQ(context_of(t, other), (Texts { "compaction", "child work", "after", "mine" }));
}

TEST(Context, ForkOfAnOutsideAgentChatIsRefused)
{
    TestHub t;
    NewChat in;
    in.mode = "read";
    in.engine = "acp:claude";
    auto chat = create_chat(t.hub(), in);
    ASSERT_TRUE(chat);
    // The refusal comes from the chat's engine; the chat has no rows, and the error does not
    // mention that.
    auto fork = fork_chat(t.hub(), *chat, 1, "x");
    ASSERT_FALSE(fork);
    EXPECT_EQ(fork.error(), (ApiError { "invalid", "ACP agents can't fork a conversation yet" }));
}
