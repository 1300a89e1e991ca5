#include <gtest/gtest.h>

#include "store/chats.hpp"
#include "store/context.hpp"
#include "store/context_cache.hpp"
#include "store/lifecycle.hpp"
#include "store/rows.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::TestHub;

namespace {

std::vector<std::string> wire(const std::vector<Row>& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(dump_json(serialize_row(r)));
    return out;
}

// The kept context equals a fresh read of the file, row for row and field for field.
void expect_same_as_fresh(TestHub& t, const std::string& chat, const char* after)
{
    auto kept = read_model_context_cached(t.db(), chat);
    ASSERT_TRUE(kept) << kept.error().message;
    auto fresh = read_model_context(t.db(), chat);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(wire(**kept), wire(*fresh)) << "after " << after;
}

json text(const std::string& s)
{
    return json { { "text", s } };
}

} // namespace

TEST(ContextCache, EqualsAFreshReadAfterEachKindOfChange)
{
    TestHub t;
    auto chat = t.make_chat();
    expect_same_as_fresh(t, chat, "nothing");
    for (int i = 1; i <= 4; ++i)
        t.add_row(chat, "user", text("u" + std::to_string(i)));
    expect_same_as_fresh(t, chat, "the first rows");
    auto tool = t.add_row(chat, "tool", { { "output", "" } }, "running");
    auto reply = t.add_row(chat, "assistant", text("partial"), "streaming");
    expect_same_as_fresh(t, chat, "open rows");
    ASSERT_TRUE(update_row(t.db(), chat, reply, "done", text("whole answer")));
    ASSERT_TRUE(update_row(t.db(), chat, tool, "done", { { "output", "ok" } }));
    expect_same_as_fresh(t, chat, "rows finished out of order");
    ASSERT_TRUE(update_row(t.db(), chat, 2, "done", text("edited")));
    t.add_row(chat, "user", text("u7"));
    expect_same_as_fresh(t, chat, "an edit in the middle and an append");
    ASSERT_TRUE(delete_row(t.db(), chat, 3));
    ASSERT_TRUE(delete_row(t.db(), chat, 7));
    expect_same_as_fresh(t, chat, "removals in the middle and at the end");

    // A checkpoint moves the keep point: while it runs nothing changes, once done the rows before
    // its keep point leave the list.
    auto compaction = t.add_row(chat, "compaction", json::object(), "running");
    expect_same_as_fresh(t, chat, "a running compaction");
    ASSERT_TRUE(update_row(t.db(), chat, compaction, "done", { { "summary", "s" }, { "keepFrom", 5 } }));
    t.add_row(chat, "user", text("after"));
    expect_same_as_fresh(t, chat, "a finished compaction");
    t.add_row(chat, "compaction", { { "summary", "t" }, { "keepFrom", 9 } });
    expect_same_as_fresh(t, chat, "a compaction appended finished");
    ASSERT_TRUE(delete_row(t.db(), chat, compaction + 2));
    expect_same_as_fresh(t, chat, "the checkpoint removed");
}

TEST(ContextCache, FollowsTheChatsASeedStandsFor)
{
    TestHub t;
    auto a = t.make_chat("A");
    for (int i = 1; i <= 4; ++i)
        t.add_row(a, "user", text("a" + std::to_string(i)));
    auto fork = fork_chat(t.hub(), *get_chat(t.hub(), a), 3, "Fork");
    ASSERT_TRUE(fork);
    t.add_row(fork->id, "user", text("f2"));
    expect_same_as_fresh(t, fork->id, "a fork");
    ASSERT_TRUE(update_row(t.db(), a, 2, "done", text("a2 edited")));
    expect_same_as_fresh(t, fork->id, "an edit in the source");
    ASSERT_TRUE(delete_row(t.db(), a, 1));
    expect_same_as_fresh(t, fork->id, "a removal in the source");
    ASSERT_TRUE(delete_chat(t.hub(), a));
    t.add_row(fork->id, "user", text("f3"));
    expect_same_as_fresh(t, fork->id, "the source removed");
}

TEST(ContextCache, AListHandedOutStaysAsItWas)
{
    TestHub t;
    auto chat = t.make_chat();
    t.add_row(chat, "user", text("one"));
    auto first = read_model_context_cached(t.db(), chat);
    ASSERT_TRUE(first);
    ASSERT_TRUE(update_row(t.db(), chat, 1, "done", text("changed")));
    t.add_row(chat, "user", text("two"));
    auto second = read_model_context_cached(t.db(), chat);
    ASSERT_TRUE(second);
    ASSERT_EQ((*first)->size(), 1u);
    EXPECT_EQ((*first)->front().body, text("one"));
    ASSERT_EQ((*second)->size(), 2u);
    EXPECT_EQ((*second)->front().body, text("changed"));
}

// What the kept lists hold is bounded in bytes, whatever the number of chats: past the bound the
// lists of chats whose run ended go first, then the least recently read; the list just read stays.
TEST(ContextCache, KeptListsStayWithinTheirBytesAndIdleChatsGoFirst)
{
    TestHub t;
    std::vector<std::string> chats;
    for (int c = 0; c < 4; ++c) {
        chats.push_back(t.make_chat("c" + std::to_string(c)));
        for (int i = 0; i < 20; ++i)
            t.add_row(chats.back(), "user", text(std::string(1000, static_cast<char>('a' + c))));
    }
    ASSERT_TRUE(read_model_context_cached(t.db(), chats[0]));
    const std::size_t one = kept_context_bytes(t.db());
    // About what the rows hold: their text and what parsing them costs, not a count of chats.
    EXPECT_GT(one, 20u * 1000);
    EXPECT_LT(one, 20u * 1000 * 4);
    set_kept_context_limit(t.db(), one * 5 / 2);
    for (const auto& chat : chats)
        ASSERT_TRUE(read_model_context_cached(t.db(), chat));
    EXPECT_LE(kept_context_bytes(t.db()), one * 5 / 2);
    EXPECT_FALSE(context_kept(t.db(), chats[0]));
    EXPECT_FALSE(context_kept(t.db(), chats[1]));
    EXPECT_TRUE(context_kept(t.db(), chats[2]));
    EXPECT_TRUE(context_kept(t.db(), chats[3]));

    // Chat 2's run ends: when room is needed, its list goes before chat 3's, read earlier.
    release_context(t.db(), chats[2]);
    ASSERT_TRUE(read_model_context_cached(t.db(), chats[0]));
    EXPECT_TRUE(context_kept(t.db(), chats[0]));
    EXPECT_FALSE(context_kept(t.db(), chats[2]));
    EXPECT_TRUE(context_kept(t.db(), chats[3]));
    // A limit smaller than one list keeps none of the idle ones.
    release_context(t.db(), chats[0]);
    release_context(t.db(), chats[3]);
    set_kept_context_limit(t.db(), 0);
    EXPECT_EQ(kept_context_bytes(t.db()), 0u);
    expect_same_as_fresh(t, chats[1], "lists were let go");
}
