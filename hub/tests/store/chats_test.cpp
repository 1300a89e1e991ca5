/*
 * Runs the chat store against a test hub: creating chats, patching them, moving their title
 * through its states, listing them and adding up usage. Most tests make a change and then read the
 * chat again, so they check what was stored and not just what a call returned. Refusals are
 * compared as whole errors, code and message, because callers see both. Where a test needs damaged
 * data, it writes the column with SQL, past the store's own checks.
 */
#include <gtest/gtest.h>

#include "store/chats.hpp"
#include "store/lifecycle.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::TestHub;

namespace {

const ApiError kLimitError { "invalid", "A cost limit must be a positive amount of dollars, at most $1,000,000" };

// Reads the chat anew on each call, so the caller gets a copy that later changes do not touch. The
// chat must exist, since the result is dereferenced even after the expectation fails.
Chat chat_of(TestHub& t, const std::string& id)
{
    auto c = get_chat(t.hub(), id);
    EXPECT_TRUE(c);
    return *c;
}

} // namespace

TEST(Chats, CreateValidatesModeEngineAndParent)
{
    TestHub t;
    NewChat in;
    in.mode = "write";
    EXPECT_EQ(create_chat(t.hub(), in).error(), (ApiError { "invalid", "Mode must be read or edit" }));
    in.mode = "read";
    // In turn: no agent id, a space in it, an unknown engine, an upper-case prefix and an id of
    // 129 characters. The 128 characters accepted below mark the limit, which counts the id
    // without "acp:".
    for (std::string bad :
        std::vector<std::string> { "acp:", "acp:a b", "vindo2", "ACP:x", "acp:" + std::string(129, 'a') }) {
        in.engine = bad;
        EXPECT_EQ(create_chat(t.hub(), in).error(), (ApiError { "invalid", "Engine must be vindo or acp:<agent id>" }))
            << bad;
    }
    in.engine = "acp:" + std::string(128, 'a');
    auto acp = create_chat(t.hub(), in);
    ASSERT_TRUE(acp) << acp.error().message;

    NewChat sub;
    sub.mode = "edit";
    // The ban on sub-agents holds from both sides: here the parent is an ACP chat, further down
    // the child is one under an ordinary parent.
    sub.parent_id = acp->id;
    EXPECT_EQ(create_chat(t.hub(), sub).error(), (ApiError { "invalid", "ACP chats have no sub-agents" }));
    sub.parent_id = "missing";
    EXPECT_EQ(create_chat(t.hub(), sub).error(), (ApiError { "not_found", "That chat no longer exists" }));
    auto root = t.make_chat();
    sub.parent_id = root;
    sub.engine = "acp:x";
    EXPECT_EQ(create_chat(t.hub(), sub).error(), (ApiError { "invalid", "ACP chats have no sub-agents" }));
    sub.engine.reset();
    // An unknown connection has no message of its own, unlike an unknown parent. The failed write
    // surfaces as "internal", and no chat is returned.
    sub.connection_id = "no-such-connection";
    auto fk = create_chat(t.hub(), sub);
    ASSERT_FALSE(fk);
    EXPECT_EQ(fk.error().code, "internal");

    auto chat = chat_of(t, root);
    EXPECT_EQ(chat.status, "idle");
    EXPECT_EQ(chat.engine, "vindo");
    EXPECT_EQ(chat.created_at, chat.activity_at);
    EXPECT_EQ(get_chat(t.hub(), "nope").error(), (ApiError { "not_found", "That chat no longer exists" }));
}

TEST(Chats, CostLimitIsCheckedBeforeAnythingIsWritten)
{
    TestHub t;
    auto id = t.make_chat("old");
    // The amount is in millionths of a dollar: 1,000,000,000,000 / 1,000,000 = $1,000,000, the
    // highest limit allowed.
    auto ok = update_chat(t.hub(), id, { { "limitMicros", 1000000000000LL } });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->limit_micros, 1000000000000LL);
    // One over the top, zero, a negative, a fraction and two wrong types. Each patch also carries
    // a valid title and pin, and neither may be stored when the limit is refused.
    for (json bad : { json(1000000000001LL), json(0), json(-5), json(2.5), json("100"), json(true) }) {
        auto r = update_chat(t.hub(), id, { { "limitMicros", bad }, { "title", "new" }, { "pinned", true } });
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), kLimitError);
        auto c = chat_of(t, id);
        EXPECT_EQ(c.title, "old");
        EXPECT_FALSE(c.pinned);
        EXPECT_EQ(c.limit_micros, 1000000000000LL);
    }
    // Null removes the limit, while a key that is absent leaves it as it is.
    auto cleared = update_chat(t.hub(), id, { { "limitMicros", nullptr } });
    EXPECT_FALSE(cleared->limit_micros);
}

TEST(Chats, PatchKeys)
{
    TestHub t;
    auto id = t.make_chat();
    // Ten rows bring the chat's last sequence number to 10, the ceiling for the read position
    // below.
    for (int i = 0; i < 10; ++i)
        t.add_row(id, "user", { { "text", "x" } });
    ASSERT_TRUE(update_chat(t.hub(), id, { { "model", "m1" }, { "effort", "high" }, { "readSeq", 3 } }));
    // Gives the title a state first, so that the rename below can be seen to reset it to empty.
    ASSERT_TRUE(swap_title_state(t.hub(), id, "", "generated", std::nullopt));
    // The title loses its surrounding space, including the wide U+3000, but the draft keeps its
    // own. "write" is taken as edit here, although creating a chat refuses it. A read position of
    // 50 is cut to 10. The number given as connection and the unknown key do not make the patch
    // fail.
    auto c = update_chat(t.hub(), id,
        { { "title", "  Trimmed\u3000" }, { "mode", "write" }, { "model", nullptr }, { "draft", " d " },
            { "archived", true }, { "readSeq", 50 }, { "connectionId", 5 }, { "ignored", 1 } });
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->title, "Trimmed");
    EXPECT_EQ(c->title_state, "");
    EXPECT_EQ(c->mode, "edit");
    EXPECT_FALSE(c->model);
    EXPECT_EQ(c->effort, "high");
    EXPECT_EQ(c->draft, " d ");
    EXPECT_TRUE(c->archived);
    EXPECT_EQ(c->read_seq, 10);
    // The read position does not move back through "readSeq": 2 leaves it at 10. A null title is
    // ignored, whereas a null model was cleared above.
    c = update_chat(t.hub(), id, { { "readSeq", 2 }, { "title", nullptr }, { "mode", "read" } });
    EXPECT_EQ(c->read_seq, 10);
    EXPECT_EQ(c->title, "Trimmed");
    EXPECT_EQ(c->mode, "read");
    // Marking unread is the one way back shown here: it sets the position just before the last
    // row, 10 - 1 = 9.
    c = update_chat(t.hub(), id, { { "unread", true } });
    EXPECT_EQ(c->read_seq, 9);
    c = update_chat(t.hub(), id, { { "readSeq", 2.5 }, { "unread", false } });
    EXPECT_EQ(c->read_seq, 9);
    auto empty = t.make_chat();
    // With no rows there is nothing to step back from, so the position stays 0 instead of becoming
    // -1.
    EXPECT_EQ(update_chat(t.hub(), empty, { { "unread", true } })->read_seq, 0);
    EXPECT_EQ(update_chat(t.hub(), "gone", { { "title", "x" } }).error(),
        (ApiError { "not_found", "That chat no longer exists" }));
    // A patch that is not an object changes nothing and still returns the chat.
    EXPECT_EQ(update_chat(t.hub(), id, json::array())->id, id);
}

TEST(Chats, StatusAndTitleStates)
{
    TestHub t;
    auto id = t.make_chat();
    ASSERT_TRUE(update_chat_status(t.hub(), id, "running"));
    // A missing chat is no error for a status change, unlike for a patch.
    ASSERT_TRUE(update_chat_status(t.hub(), "gone", "running"));
    EXPECT_EQ(chat_of(t, id).status, "running");
    auto placed = set_placeholder_title(t.hub(), id, "First line");
    ASSERT_TRUE(placed);
    ASSERT_TRUE(placed->has_value());
    EXPECT_EQ((*placed)->title_state, "placeholder");
    // The outer result tells whether the call worked, the inner one whether a title was placed. A
    // second placeholder is no failure, but it leaves the first title alone.
    auto again = set_placeholder_title(t.hub(), id, "Other");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    // The swap happens only if the stored state equals the expected one, and the returned flag
    // says whether it did.
    EXPECT_TRUE(*swap_title_state(t.hub(), id, "placeholder", "asking", std::nullopt));
    EXPECT_TRUE(*swap_title_state(t.hub(), id, "asking", "failed", std::nullopt));
    // The state is "failed" by now, so this late answer finds no match and its title is dropped
    // together with the state.
    EXPECT_FALSE(*swap_title_state(t.hub(), id, "asking", "generated", std::string("Nope")));
    EXPECT_EQ(chat_of(t, id).title, "First line");
    ASSERT_TRUE(swap_title_state(t.hub(), id, "failed", "asking", std::nullopt));
    EXPECT_TRUE(*swap_title_state(t.hub(), id, "asking", "generated", std::string("Model title")));
    auto c = chat_of(t, id);
    EXPECT_EQ(c.title, "Model title");
    EXPECT_EQ(c.title_state, "generated");
}

TEST(Chats, ListsAndJson)
{
    TestHub t;
    auto a = t.make_chat("a");
    auto b = t.make_chat("b");
    auto c = t.make_chat("c");
    auto d = t.make_chat("d");
    ASSERT_TRUE(update_chat(t.hub(), b, { { "pinned", true } }));
    ASSERT_TRUE(update_chat(t.hub(), d, { { "archived", true } }));
    // A new row counts as activity and lifts "a" above "c", which was created later. The pinned
    // "b" still comes first, and the archived "d" is left for the other list.
    t.add_row(a, "user", { { "text", "newest activity" } });
    auto list = list_chats(t.hub(), false);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (auto& ch : *list)
        ids.push_back(ch.id);
    EXPECT_EQ(ids, (std::vector<std::string> { b, a, c }));
    EXPECT_EQ(list_chats(t.hub(), true)->size(), 1u);

    NewChat sub;
    sub.mode = "edit";
    sub.parent_id = a;
    auto s1 = create_chat(t.hub(), sub);
    auto s2 = create_chat(t.hub(), sub);
    auto subs = list_sub_agents(t.hub(), a);
    ASSERT_EQ(subs->size(), 2u);
    EXPECT_EQ((*subs)[0].id, s1->id);
    EXPECT_EQ((*subs)[1].id, s2->id);

    ASSERT_TRUE(with_writer(
        t.db(), [&](DbConn& conn) { return conn.exec("UPDATE chats SET usage='not json' WHERE id='" + c + "'"); }));
    auto j = chat_to_json(chat_of(t, c));
    EXPECT_EQ(j["usage"], json::object());
    // The JSON object iterates its keys in sorted order, so this compares the exact set: a key
    // added or removed anywhere changes the list.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
        (std::vector<std::string> { "activityAt", "archived", "connectionId", "createdAt", "draft", "effort", "engine",
            "id", "lastSeq", "limitMicros", "mode", "model", "parentId", "pinned", "projectId", "readSeq",
            "spendMicros", "status", "taskName", "title", "titleState", "updatedAt", "usage" }));
    // Unset values are sent as null and not left out, so a reader finds every key.
    EXPECT_TRUE(j["model"].is_null());
    EXPECT_TRUE(j["limitMicros"].is_null());
    EXPECT_EQ(j["archived"], false);
}

TEST(Usage, TotalsAndSpend)
{
    TestHub t;
    auto id = t.make_chat();
    json tokens = { { "input", 10 }, { "cachedInput", 2 }, { "output", 5 }, { "reasoning", -4 }, { "other", 9 } };
    // The cost counts because it is marked as reported, and the estimate beside it is then not
    // recorded. Negative token counts become 0, and unknown kinds such as "other" are dropped.
    ASSERT_TRUE(add_chat_usage(t.hub(), id, tokens, true, 500, true, 300));
    auto c = chat_of(t, id);
    EXPECT_EQ(c.usage,
        (json { { "input", 10 }, { "cachedInput", 2 }, { "output", 5 }, { "reasoning", 0 }, { "requests", 1 },
            { "reported", 1 } }));
    EXPECT_EQ(c.spend_micros, 500);
    // Without a reported cost the 999 is ignored and the estimate of 300 goes into the usage.
    // Spend stays at 500, since estimates are kept apart from it.
    ASSERT_TRUE(add_chat_usage(t.hub(), id, tokens, false, 999, true, 300));
    c = chat_of(t, id);
    EXPECT_EQ(c.usage["estimated"], 1);
    EXPECT_EQ(c.usage["estimateMicros"], 300);
    EXPECT_EQ(c.usage["requests"], 2);
    EXPECT_EQ(c.usage["input"], 20);
    EXPECT_EQ(c.spend_micros, 500);
    // A negative cost must not lower the spend already counted.
    ASSERT_TRUE(add_chat_usage(t.hub(), id, json::object(), true, -50, false, 0));
    EXPECT_EQ(chat_of(t, id).spend_micros, 500);

    // The closing brace is missing on purpose, so the stored text does not parse.
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& conn) {
        return conn.exec(
            "UPDATE chats SET usage='{\"input\":9223372036854775807,\"keep\":\"me\"' WHERE id='" + id + "'");
    }));
    ASSERT_TRUE(add_chat_usage(t.hub(), id, tokens, false, 0, false, 0));
    c = chat_of(t, id);
    // The damaged text starts a fresh object.
    EXPECT_EQ(c.usage["requests"], 1);
    EXPECT_EQ(c.usage["input"], 10);
    // Now the text is valid and already holds the largest 64-bit number. Adding 10 must stop there
    // instead of wrapping round to a negative, and the unknown key "keep" has to survive the
    // update.
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& conn) {
        return conn.exec(
            "UPDATE chats SET usage='{\"input\":9223372036854775807,\"keep\":\"me\"}' WHERE id='" + id + "'");
    }));
    ASSERT_TRUE(add_chat_usage(t.hub(), id, tokens, false, 0, false, 0));
    c = chat_of(t, id);
    EXPECT_EQ(c.usage["input"], 9223372036854775807LL);
    EXPECT_EQ(c.usage["keep"], "me");
    EXPECT_EQ(
        add_chat_usage(t.hub(), "gone", tokens, false, 0, false, 0).error(), (ApiError { "not_found", "Not found" }));
}
