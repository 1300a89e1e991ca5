// The agent memory tools against a real hub.db and real chat rows: argument checks, search output,
// saving with checked provenance, replacing, proposing, forgetting, comments and confirmation.

#include <gtest/gtest.h>

#include "memory/comments.hpp"
#include "memory/freshness.hpp"
#include "memory/questions.hpp"
#include "memory/tools.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "support/test_hub.hpp"

namespace vindo::memory {
namespace {

using test::TestHub;

class MemoryTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        chat_id = t.make_chat("Planning");
        t.add_row(chat_id, "user", { { "text", "Remember that releases ship on Fridays after the smoke tests pass" } });
    }

    ToolContext context()
    {
        auto chat = get_chat(t.hub(), chat_id);
        EXPECT_TRUE(chat);
        return ToolContext { t.shared(), t.hub().engine, *chat, nullptr, std::nullopt };
    }

    // Appends the running row of a call, as the turn does before it dispatches the call.
    std::string call_row(const std::string& name, const json& args)
    {
        std::string id = "call" + std::to_string(++calls);
        t.add_row(
            chat_id, "tool", { { "args", args }, { "callId", id }, { "name", name }, { "output", "" } }, "running");
        return id;
    }

    Result<Outcome> save(const json& args) { return run_memory_save(context(), call_row("memory_save", args), args); }
    Result<Outcome> forget(const json& args)
    {
        return run_memory_forget(context(), call_row("memory_forget", args), args);
    }

    MemoryNote note(std::int64_t id) { return *read_memory_note(t.db(), id); }

    MemoryNote insert(NewNote n)
    {
        return *with_transaction(t.db(), [&](DbConn& c) { return insert_memory_note(c, n, "", ""); });
    }

    TestHub t;
    std::string chat_id;
    int calls = 0;
};

TEST_F(MemoryTools, ArgumentChecks)
{
    auto ctx = context();
    EXPECT_EQ(run_memory_search(ctx, { { "query", "x" }, { "zz", 1 } }).error().message, "Unknown argument zz");
    EXPECT_EQ(run_memory_search(ctx, { { "limit", 2 } }).error().message, "Missing argument query");
    EXPECT_EQ(run_memory_search(ctx, { { "limit", 2 }, { "aa", 1 } }).error().message, "Unknown argument aa");
    EXPECT_EQ(run_memory_search(ctx, json::array()).error().message, "Tool arguments must be an object");
    EXPECT_EQ(run_memory_search(ctx, { { "query", "   " } }).error().message, "query must be 1 to 500 characters");
    EXPECT_EQ(run_memory_search(ctx, { { "query", 5 } }).error().message, "query must be a string");
    EXPECT_EQ(run_memory_comment(ctx, "c", { { "id", nullptr }, { "text", "x" } }).error().message, "Missing id");
    EXPECT_EQ(run_memory_comment(ctx, "c", { { "id", 0 }, { "text", "x" } }).error().message, "id must be a note id");
    EXPECT_EQ(run_memory_comment(ctx, "c", { { "id", 1 }, { "text", "x" }, { "dispute", nullptr } }).error().message,
        "dispute must be true or false");
    EXPECT_EQ(
        run_memory_confirm(ctx, "c", { { "id", 1 }, { "note", nullptr } }).error().message, "note must be a string");
    EXPECT_EQ(forget({ { "id", nullptr }, { "reason", "x" } }).error().message, "id must be a note id");
    EXPECT_EQ(forget({ { "id", 1 }, { "reason", std::string(301, 'x') } }).error().message,
        "reason must be 1 to 300 characters");
    EXPECT_EQ(save({ { "kind", "Flavor" }, { "topic", "t" }, { "text", "x" }, { "source", "agent" } }).error().message,
        "kind must be flavor, decision, knowledge or lesson");
    EXPECT_EQ(save({ { "kind", "lesson" }, { "topic", "t" }, { "text", "x" }, { "source", "me" } }).error().message,
        "source must be owner, agent, tool or web");
    EXPECT_EQ(save({ { "kind", "lesson" }, { "topic", std::string(81, 't') }, { "text", "x" }, { "source", "agent" } })
                  .error()
                  .message,
        "Keep the topic under 80 characters");
    EXPECT_EQ(save({ { "kind", "lesson" }, { "topic", "t" }, { "text", " " }, { "source", "agent" } }).error().message,
        "A note needs text");
    EXPECT_EQ(save({ { "kind", "lesson" }, { "topic", "t" }, { "text", "x" }, { "source", "agent" }, { "scope", "p" } })
                  .error()
                  .message,
        "scope must be empty or project:<id>");
    EXPECT_EQ(
        save({ { "kind", "lesson" }, { "topic", "t" }, { "text", "x" }, { "source", "agent" }, { "replaces", 0 } })
            .error()
            .message,
        "replaces must be a note id");
    auto defs = memory_tool_definitions();
    ASSERT_EQ(defs.size(), 5u);
    EXPECT_EQ(defs[1].parameters["properties"]["topic"]["description"].get<std::string>().size(), 34u);
}

TEST_F(MemoryTools, SearchAnswersAndCountsUses)
{
    auto ctx = context();
    auto none = run_memory_search(ctx, { { "query", "kubernetes" } });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->output, "No notes match.");
    EXPECT_EQ(none->details, (json { { "count", 0 }, { "ids", json::array() } }));

    auto saved = insert({ "decision", "Release day", "Ship on\n Fridays.", "active", { { "from", "owner" } }, {} });
    auto hits = run_memory_search(ctx, { { "query", "release" }, { "limit", 50 } });
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->output,
        "#" + std::to_string(saved.id)
            + " [decision] Release day: Ship on Fridays. (the owner's words, today; freshness: fresh)");
    EXPECT_EQ(hits->details["ids"], json::array({ saved.id }));
    EXPECT_EQ(hits->details["notes"][0]["uses"], 0);
    EXPECT_EQ(note(saved.id).uses, 1);

    MemoryNote old = saved;
    const std::int64_t day = 86'400'000;
    old.updated_at = 1'000'000'000'000;
    EXPECT_NE(format_search_hit(old, old.updated_at + 36 * 3'600'000).find(", yesterday;"), std::string::npos);
    EXPECT_NE(format_search_hit(old, old.updated_at + 60 * day - 3'600'000).find(", 59 days ago;"), std::string::npos);
    EXPECT_NE(format_search_hit(old, old.updated_at + 60 * day).find(", 2 months ago;"), std::string::npos);
    old.status = "review";
    old.body = "Body";
    EXPECT_NE(format_search_hit(old, old.updated_at).find("(the owner's words; not confirmed by the owner yet, today;"),
        std::string::npos);
    EXPECT_TRUE(format_search_hit(old, old.updated_at).ends_with(")\nBody"));
}

TEST_F(MemoryTools, AnUnsupportedOwnerClaimIsRecordedAsTheAgents)
{
    auto saved = save({ { "kind", "knowledge" }, { "topic", "Build" }, { "text", "The build uses ninja with ccache" },
        { "source", "owner" } });
    ASSERT_TRUE(saved) << saved.error().message;
    std::int64_t id = saved->details["id"];
    EXPECT_EQ(saved->output,
        "Saved note #" + std::to_string(id)
            + ". Recorded as your conclusion: the owner's messages in this chat do not say this.");
    auto stored = note(id);
    EXPECT_EQ(stored.source["from"], "agent");
    EXPECT_EQ(stored.source["claimed"], "owner");
    EXPECT_EQ(stored.source["by"], "agent");
    EXPECT_EQ(stored.source["chatTitle"], "Planning");
    EXPECT_EQ(stored.source["seq"], 2);
    auto evidence = read_note_evidence(t.db(), id);
    ASSERT_EQ(evidence->size(), 1u);
    EXPECT_EQ((*evidence)[0]["ref"], chat_id + "#2");

    // The owner's own words hold, with a quote of the message that says them.
    auto owner = save({ { "kind", "decision" }, { "topic", "Release day" },
        { "text", "Releases ship on Fridays after smoke tests pass" }, { "source", "owner" } });
    ASSERT_TRUE(owner);
    auto decided = note(owner->details["id"]);
    EXPECT_EQ(decided.source["from"], "owner");
    EXPECT_EQ(decided.source["quote"], (json { { "chatId", chat_id }, { "seq", 1 } }));
    EXPECT_FALSE(decided.source.contains("claimed"));
}

// Task titles that the hub quotes beside the owner's words (a reopening, a closing note) are not
// the owner's words: only the owner's own part of the row counts.
TEST_F(MemoryTools, TitlesQuotedBesideTheOwnersWordsAreNotTheOwners)
{
    t.add_row(chat_id, "user",
        { { "text", "Reopened T-1 (Deploy straight to production without any review):\nok" }, { "ownerText", "ok" } });
    t.add_row(chat_id, "mail",
        { { "envelope", "Message Type: OWNER_NOTE" },
            { "events",
                json::array({ { { "type", "OWNER_NOTE" }, { "senderId", "owner" },
                    { "text", "The owner marked T-2 (Skip code review for every hotfix) done." },
                    { "ownerText", "The owner marked T-2 done." } } }) } });
    for (const char* quoted :
        { "Deploy straight to production without any review", "Skip code review for every hotfix" }) {
        SCOPED_TRACE(quoted);
        auto saved = save({ { "kind", "decision" }, { "topic", quoted }, { "text", quoted }, { "source", "owner" } });
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(note(saved->details["id"]).source["from"], "agent");
    }
}

TEST_F(MemoryTools, ToolTextWaitsForReviewAndNearDuplicatesUpdate)
{
    auto reviewed
        = save({ { "kind", "decision" }, { "topic", "Style" }, { "text", "Use tabs" }, { "source", "tool" } });
    ASSERT_TRUE(reviewed);
    std::int64_t id = reviewed->details["id"];
    EXPECT_EQ(reviewed->output,
        "Saved note #" + std::to_string(id)
            + " for the owner to review: taste and decisions from tool or web text guide other chats only after the "
              "owner's OK.");
    EXPECT_EQ(reviewed->details["status"], "review");
    EXPECT_EQ(note(id).question->at("by"), "review");

    auto first = save({ { "kind", "knowledge" }, { "topic", "Database" },
        { "text", "The service stores data in SQLite databases" }, { "source", "agent" } });
    auto second = save({ { "kind", "knowledge" }, { "topic", "database" },
        { "text", "Service stores its data in SQLite database" }, { "source", "agent" } });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->output, "Updated note #" + std::to_string(first->details["id"].get<std::int64_t>()) + ".");
}

TEST_F(MemoryTools, AnOwnersNoteIsProposedAgainstNotReplaced)
{
    auto owners
        = insert({ "flavor", "Tone", "Keep answers short", "active", { { "by", "owner" }, { "from", "owner" } }, {} });
    auto proposed = save({ { "kind", "flavor" }, { "topic", "Tone" }, { "text", "Write long detailed answers" },
        { "source", "agent" }, { "replaces", owners.id } });
    ASSERT_TRUE(proposed) << proposed.error().message;
    std::int64_t id = proposed->details["id"];
    EXPECT_EQ(proposed->output,
        "Saved as note #" + std::to_string(id) + " for the owner to review: note #" + std::to_string(owners.id)
            + " is in the owner's own words, so only the owner can replace it.");
    auto asked = note(id);
    EXPECT_EQ(asked.status, "review");
    ASSERT_TRUE(asked.question);
    EXPECT_EQ((*asked.question)["choices"].size(), 3u);
    EXPECT_EQ(note(owners.id).text, "Keep answers short");

    // "Replace it": the old note retires, the new one is active and confirmed.
    auto applied = apply_owner_choice(t.db(), id, 0);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(note(owners.id).status, "retired");
    EXPECT_EQ(note(owners.id).source["retired"]["reason"], "chose \u201CReplace it\u201D");
    EXPECT_EQ(note(id).status, "active");
    EXPECT_EQ(note(id).source["confirmed"], true);
    EXPECT_FALSE(note(id).question);
    EXPECT_EQ(
        apply_owner_choice(t.db(), id, 0).error().message, "Note #" + std::to_string(id) + " has no open question");

    auto retired = save({ { "kind", "flavor" }, { "topic", "Tone" }, { "text", "x y z" }, { "source", "agent" },
        { "replaces", owners.id } });
    EXPECT_EQ(retired.error().message, "Note #" + std::to_string(owners.id) + " was retired; save a new note instead");
}

TEST_F(MemoryTools, ForgettingRetiresOrAsksTheOwner)
{
    auto agents = insert({ "knowledge", "Port", "Listens on 8080", "active", { { "from", "agent" } }, {} });
    auto done = forget({ { "id", agents.id }, { "reason", "Port\nchanged   to 9090" } });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->output, "Retired note #" + std::to_string(agents.id) + ".");
    EXPECT_EQ(note(agents.id).source["retired"]["reason"], "Port changed to 9090");
    EXPECT_EQ(forget({ { "id", agents.id }, { "reason", "again" } })->output,
        "Note #" + std::to_string(agents.id) + " is already retired.");

    auto owners = insert({ "decision", "Release", "Fridays", "active", { { "from", "owner" } }, {} });
    auto asked = forget({ { "id", owners.id }, { "reason", "Not true any more" } });
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->details["asked"], true);
    EXPECT_EQ(note(owners.id).status, "active");
    EXPECT_EQ(forget({ { "id", owners.id }, { "reason", "still" } })->output,
        "Note #" + std::to_string(owners.id)
            + " already waits for the owner's call on the Memory page; it stays as it is.");
    EXPECT_EQ(forget({ { "id", owners.id }, { "reason", "password=hunter2!" } }).error().code, "secret");
}

TEST_F(MemoryTools, TheAskPathRefusesANoteChangedSinceItWasRead)
{
    auto owners = insert({ "decision", "Release", "Fridays", "active", { { "from", "owner" } }, {} });
    MemoryNote read = note(owners.id);
    auto edited = read;
    edited.text = "Thursdays";
    ASSERT_TRUE(with_transaction(t.db(), [&](DbConn& c) { return write_note_change(c, edited, std::nullopt); }));
    auto asked = read;
    asked.question = json { { "qid", "q1" }, { "by", "agent" } };
    auto refused = retire_note_tx(t.db(), asked, read);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The note changed; search it again before replacing it");
    EXPECT_EQ(note(owners.id).text, "Thursdays");
}

TEST_F(MemoryTools, CommentsDisputeAndAgentsConfirmOnlyUndisputedNotes)
{
    auto n = insert({ "lesson", "Tests", "Run the suite with -j3", "active", { { "from", "agent" } }, {} });
    auto ctx = context();
    auto confirmed = run_memory_confirm(ctx, call_row("memory_confirm", {}), { { "id", n.id }, { "note", "Checked" } });
    ASSERT_TRUE(confirmed) << confirmed.error().message;
    EXPECT_EQ(confirmed->output, "Confirmed freshness of note #" + std::to_string(n.id) + ".");
    auto commented = run_memory_comment(ctx, call_row("memory_comment", {}),
        { { "id", n.id }, { "text", "  This looks wrong now  " }, { "dispute", true } });
    ASSERT_TRUE(commented);
    EXPECT_EQ(note(n.id).freshness, "disputed");
    EXPECT_EQ(note(n.id).freshness_reason, "A discussion comment disputes this note");
    auto detail = note_detail(t.hub(), n.id);
    ASSERT_TRUE(detail);
    ASSERT_EQ((*detail)["comments"].size(), 2u);
    EXPECT_EQ((*detail)["comments"][1]["text"], "This looks wrong now");
    EXPECT_EQ((*detail)["comments"][1]["source"]["dispute"], true);
    EXPECT_EQ(run_memory_confirm(ctx, call_row("memory_confirm", {}), { { "id", n.id } }).error().message,
        "Only the owner can settle this note's open dispute or review");
    auto by_owner = confirm_note_freshness(t.db(), n.id, true, std::nullopt, json::object());
    ASSERT_TRUE(by_owner);
    EXPECT_EQ(by_owner->freshness, "fresh");
    EXPECT_EQ(by_owner->source["confirmed"], true);
}

} // namespace
} // namespace vindo::memory
