// Knowledge calls of an outside agent against a real hub.db: the refusals, the argument readers, and
// the five operations acting with the agent's provenance.

#include <gtest/gtest.h>

#include "memory/comments.hpp"
#include "memory/freshness.hpp"
#include "memory/knowledge.hpp"
#include "store/hub.hpp"
#include "support/test_hub.hpp"

namespace vindo::memory {
namespace {

using test::TestHub;

// Calls handle_knowledge_call directly, with no child process or HTTP between. The fixture gives
// each test a fresh hub with one chat, one message in it and a live grant for "Coder"; call()
// sends requests with that grant's token, while insert() writes notes straight to the database, so
// that a test can start from notes the agent could not have made, such as the owner's. Replies are
// checked together with the stored rows. The recursive key search shows that a chat title appears
// at no depth of a reply.
bool has_key_anywhere(const json& value, const std::string& key)
{
    if (value.is_object()) {
        for (const auto& [k, v] : value.items())
            if (k == key || has_key_anywhere(v, key))
                return true;
    } else if (value.is_array()) {
        for (const auto& v : value)
            if (has_key_anywhere(v, key))
                return true;
    }
    // Numbers, strings, nulls and empty containers end up here, which is what stops the recursion.
    return false;
}

class Knowledge : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes the framework skip the test body, so the tests can rely on a
    // valid token.
    void SetUp() override
    {
        chat_id = t.make_chat("Private planning");
        // The chat's only row. The save test expects seq 1 in the source of the note it saves.
        t.add_row(chat_id, "user", { { "text", "hello" } });
        auto access = grant_knowledge_access(t.shared(), chat_id, "Coder", "http://127.0.0.1:47100");
        ASSERT_TRUE(access);
        token = access->server["env"][0]["value"].get<std::string>();
        // Moved into the fixture because access ends with this function; left there, the handle
        // would revoke the token before the test began.
        handle = std::move(access->handle);
    }

    Result<json> call(const std::string& name, const json& arguments)
    {
        return handle_knowledge_call(t.hub(), token, json { { "name", name }, { "arguments", arguments } });
    }

    // A success is written out with its whole reply, so a call that should have been refused shows
    // what it returned.
    std::string error(const Result<json>& r)
    {
        return r ? "ok: " + r->dump() : r.error().code + ": " + r.error().message;
    }

    // Needs no token and takes the source as given, so the caller decides who the note seems to
    // come from and may start it as retired.
    MemoryNote insert(const std::string& kind, const std::string& topic, const std::string& text, json source,
        const std::string& status = "active")
    {
        NewNote n { kind, topic, text, status, std::move(source), std::nullopt };
        return *with_transaction(t.db(), [&](DbConn& c) { return insert_memory_note(c, n, "", ""); });
    }

    // Members are destroyed in reverse order, so the handle declared below ends its grant while
    // this hub still exists.
    TestHub t;
    std::string chat_id;
    std::string token;
    KnowledgeGrantHandle handle;
};

TEST_F(Knowledge, RefusedCalls)
{
    // The hub holds no notes here, so the table also shows the order of the checks. Ids 1 and 3 do
    // not exist, yet those calls are refused for their arguments; only id 99, in a call that is
    // otherwise correct, gets as far as "not_found". A request that is an array, or whose name is
    // a number, gets the same refusal as an unknown operation. A query of 501 characters is one
    // over the limit.
    struct Case {
        json request;
        std::string expected;
    } cases[] = {
        { json { { "name", "memory_forget" }, { "arguments", { { "id", 1 } } } },
            "invalid: This token allows only knowledge search, read, save, confirm and comment" },
        { json { { "name", 3 }, { "arguments", json::object() } },
            "invalid: This token allows only knowledge search, read, save, confirm and comment" },
        { json::array(), "invalid: This token allows only knowledge search, read, save, confirm and comment" },
        { json { { "name", "memory_read" } }, "invalid: Arguments must be an object" },
        { json { { "name", "memory_read" }, { "arguments", json::array() } }, "invalid: Arguments must be an object" },
        // The unknown key is refused before the id is read.
        { json { { "name", "memory_read" }, { "arguments", { { "id", 3 }, { "full", true } } } },
            "invalid: Unknown knowledge argument" },
        { json { { "name", "memory_comment" }, { "arguments", { { "id", 3 } } } },
            "invalid: Missing knowledge argument" },
        { json { { "name", "memory_read" }, { "arguments", { { "id", 0 } } } }, "invalid: id must be a note id" },
        { json { { "name", "memory_read" }, { "arguments", { { "id", -2 } } } }, "invalid: id must be a note id" },
        { json { { "name", "memory_read" }, { "arguments", { { "id", 1.5 } } } }, "invalid: id must be a note id" },
        { json { { "name", "memory_read" }, { "arguments", { { "id", "1" } } } }, "invalid: id must be a note id" },
        { json { { "name", "memory_read" }, { "arguments", { { "id", 99 } } } }, "not_found: Note #99 does not exist" },
        { json { { "name", "memory_search" }, { "arguments", { { "query", 5 } } } }, "invalid: query must be text" },
        { json { { "name", "memory_search" }, { "arguments", { { "query", "" } } } },
            "invalid: query needs 1 to 500 characters" },
        { json { { "name", "memory_search" }, { "arguments", { { "query", std::string(501, 'q') } } } },
            "invalid: query needs 1 to 500 characters" },
        { json {
              { "name", "memory_comment" }, { "arguments", { { "id", 1 }, { "text", "x" }, { "dispute", "yes" } } } },
            "invalid: dispute must be true or false" },
        { json { { "name", "memory_save" },
              { "arguments", { { "kind", "knowledge" }, { "topic", "T" }, { "text", "x" }, { "scope", 7 } } } },
            "invalid: scope must be text" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(handle_knowledge_call(t.hub(), token, c.request)), c.expected) << c.request.dump();
    // 0 and 21 lie just outside the range. An explicit null is refused too, so it is not the same
    // as leaving the limit out.
    for (const json& limit : { json(0), json(21), json(2.5), json(nullptr), json("3") })
        EXPECT_EQ(error(call("memory_search", { { "query", "release" }, { "limit", limit } })),
            "invalid: limit must be 1 to 20")
            << limit.dump();

    // This request has no name and would be refused for that alone; the answer shows that the
    // token is checked first.
    EXPECT_EQ(error(handle_knowledge_call(t.hub(), std::string(64, 'a'), json::object())),
        "unauthorized: Invalid or revoked knowledge token");
}

TEST_F(Knowledge, SessionSecretsNeverReachTheMemory)
{
    // Attached to the grant that already exists, so it applies to the calls below made with the
    // same token.
    set_grant_redactor(handle.digest(), acp::make_secret_list({ "hunter2-secret" }));
    // A real note, so the comment and confirm calls below cannot fail merely because the id is
    // unknown.
    auto note = insert("knowledge", "Deploys", "Deploys run from the main branch", json { { "from", "agent" } });
    const std::string refused = "invalid: Knowledge cannot contain an agent credential";
    EXPECT_EQ(error(call("memory_save",
                  { { "kind", "knowledge" }, { "topic", "Key" }, { "text", "the key is hunter2-secret" } })),
        refused);
    EXPECT_EQ(error(call("memory_comment", { { "id", note.id }, { "text", "see hunter2-secret" } })), refused);
    // The secret sits inside a longer word, so it must be searched for as a substring and not as a
    // whole word. The note of a confirmation is checked like any other text.
    EXPECT_EQ(error(call("memory_confirm", { { "id", note.id }, { "note", "xhunter2-secretx" } })), refused);
    // Searching for it changes nothing, so it is not refused.
    EXPECT_TRUE(call("memory_search", { { "query", "hunter2-secret" } }));
}

TEST_F(Knowledge, SearchLimitsAndCountsUses)
{
    // Ten matching notes, more than the eight a search returns when no limit is given, so the
    // default can be seen to cut the list.
    for (int i = 0; i < 10; ++i)
        insert("knowledge", "Release " + std::to_string(i), "Release train number " + std::to_string(i),
            json { { "from", "agent" } });
    auto found = call("memory_search", { { "query", "release" } });
    ASSERT_TRUE(found) << error(found);
    ASSERT_EQ((*found)["notes"].size(), 8u);
    auto two = call("memory_search", { { "query", "release" }, { "limit", 2 } });
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)["notes"].size(), 2u);
    for (const auto& n : (*found)["notes"]) {
        auto stored = read_memory_note(t.db(), n["id"].get<std::int64_t>());
        ASSERT_TRUE(stored);
        // At least one, not exactly one: the second search may return some of the same notes and
        // count them again.
        EXPECT_GE(stored->uses, 1);
    }
}

TEST_F(Knowledge, SaveInsertsUpdatesAndProposes)
{
    auto saved = call("memory_save",
        { { "kind", "knowledge" }, { "topic", "Builds" }, { "text", "Builds use ninja with three jobs" } });
    ASSERT_TRUE(saved) << error(saved);
    const json& note = (*saved)["note"];
    EXPECT_EQ(note["status"], "active");
    // The request had only a kind, a topic and a text, so the source is filled in by the hub from
    // the grant. An agent does not get to choose whose name is on a note.
    const json& source = note["source"];
    EXPECT_EQ(source["agent"], "ACP agent Coder");
    EXPECT_EQ(source["by"], "agent");
    EXPECT_EQ(source["from"], "agent");
    EXPECT_EQ(source["chatId"], chat_id);
    EXPECT_EQ(source["seq"], 1);
    // The chat is called "Private planning"; the agent gets the chat's id back but not its title.
    EXPECT_FALSE(has_key_anywhere(*saved, "chatTitle"));
    std::int64_t id = note["id"].get<std::int64_t>();

    // A near repeat on the same topic updates the agent's note in place.
    auto again = call("memory_save",
        { { "kind", "knowledge" }, { "topic", "Builds" }, { "text", "Builds use ninja with three parallel jobs" } });
    ASSERT_TRUE(again) << error(again);
    // The same id means the row was changed in place and no second note was made.
    EXPECT_EQ((*again)["note"]["id"], id);
    EXPECT_EQ((*again)["note"]["status"], "active");
    EXPECT_EQ((*again)["note"]["text"], "Builds use ninja with three parallel jobs");

    // Inserted as already retired, to show that "replaces" cannot bring such a note back.
    auto retired = insert("knowledge", "Old", "An old fact", json { { "from", "agent" } }, "retired");
    EXPECT_EQ(
        error(call("memory_save",
            { { "kind", "knowledge" }, { "topic", "Old" }, { "text", "A new fact" }, { "replaces", retired.id } })),
        "invalid: Save a new note rather than replacing a retired note");

    // The owner's note is the contrast to the one above: the agent's new text becomes a separate
    // note in review, with a question attached, and does not take effect by itself.
    auto owners = insert("decision", "Style", "Use tabs", json { { "by", "owner" } });
    auto proposed = call("memory_save",
        { { "kind", "decision" }, { "topic", "Style" }, { "text", "Use spaces" }, { "replaces", owners.id } });
    ASSERT_TRUE(proposed) << error(proposed);
    EXPECT_NE((*proposed)["note"]["id"], owners.id);
    EXPECT_EQ((*proposed)["note"]["status"], "review");
    EXPECT_TRUE((*proposed)["note"]["question"].is_object());
    // Read again from the database, because the reply describes the proposal and says nothing
    // about whether the owner's row was left alone.
    auto kept = read_memory_note(t.db(), owners.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "Use tabs");
    EXPECT_EQ(kept->status, "active");
}

TEST_F(Knowledge, CommentConfirmAndReadWithoutChatTitles)
{
    // The title is put into the source on purpose, so that its absence from the reply further down
    // shows it was removed and not merely never stored.
    auto note = insert("knowledge", "Ports", "The hub listens on 47100",
        json { { "from", "agent" }, { "chatId", chat_id }, { "chatTitle", "Private planning" } });
    auto plain = call("memory_comment", { { "id", note.id }, { "text", "Still true on my machine" } });
    ASSERT_TRUE(plain) << error(plain);
    EXPECT_TRUE((*plain)["commentId"].is_number_integer());
    // A comment without "dispute" leaves the freshness alone; the one further down, with dispute
    // set to true, changes it.
    EXPECT_EQ(read_memory_note(t.db(), note.id)->freshness, "fresh");

    auto confirmed = call("memory_confirm", { { "id", note.id }, { "note", "Checked the config" } });
    ASSERT_TRUE(confirmed) << error(confirmed);
    EXPECT_EQ((*confirmed)["id"], note.id);
    EXPECT_TRUE((*confirmed)["verifiedAt"].is_number_integer()) << confirmed->dump();

    auto disputed = call("memory_comment", { { "id", note.id }, { "text", "It moved to 47200" }, { "dispute", true } });
    ASSERT_TRUE(disputed) << error(disputed);
    EXPECT_EQ(read_memory_note(t.db(), note.id)->freshness, "disputed");

    auto detail = call("memory_read", { { "id", note.id } });
    ASSERT_TRUE(detail) << error(detail);
    EXPECT_EQ((*detail)["note"]["id"], note.id);
    // Three comments from three calls: the plain one, the note given with the confirmation, and
    // the dispute.
    EXPECT_EQ((*detail)["comments"].size(), 3u) << detail->dump();
    EXPECT_FALSE(has_key_anywhere(*detail, "chatTitle")) << detail->dump();
    EXPECT_EQ((*detail)["comments"][0]["source"]["agent"], "ACP agent Coder");
}

TEST_F(Knowledge, ADeletedChatEndsEveryCall)
{
    // The chat row is deleted directly while the handle is still held, so the grant itself is not
    // dropped.
    ASSERT_TRUE(with_transaction(t.db(), [&](DbConn& c) -> Result<void> {
        // TRY_ASSIGN and TRY return early with an error, which is why the lambda spells out
        // Result<void> as its return type.
        TRY_ASSIGN(Statement st, c.cached("DELETE FROM chats WHERE id=?1"));
        st.bind(1, chat_id);
        TRY(st.step());
        return {};
    }));
    // The answer is "not_found" and not "unauthorized": the token still matches its grant, and it
    // is the chat behind it that is looked up again during the call.
    EXPECT_EQ(error(call("memory_search", { { "query", "x" } })), "not_found: That chat no longer exists");
}

} // namespace
} // namespace vindo::memory
