// The note store on a real hub.db: inserting, versioned writes, the freshness marks a write sets,
// the version author and reason, use counts and settings; the note checks and the write rule.

#include <gtest/gtest.h>

#include "memory/note.hpp"
#include "memory/rules.hpp"
#include "store/projects.hpp"
#include "support/test_hub.hpp"

namespace vindo::memory {
namespace {

using test::TestHub;

// Inserts a note in a transaction of its own and hands back the note the store returned, so a test
// can compare against the id and times it was given. Body and scope default to empty because few
// tests need them.
MemoryNote insert_note(Db& db, NewNote note, std::string body = "", std::string scope = "")
{
    auto inserted = with_transaction(db, [&](DbConn& c) { return insert_memory_note(c, note, body, scope); });
    EXPECT_TRUE(inserted) << inserted.error().message;
    return *inserted;
}

// Takes a whole edited copy of a note, not a list of changes. The returned note shows what the
// write itself set, such as freshness, verified_at and review_at, which the tests compare with
// what they passed in.
MemoryNote write(Db& db, const MemoryNote& note)
{
    auto written = with_transaction(db, [&](DbConn& c) { return write_note_change(c, note, std::nullopt); });
    EXPECT_TRUE(written) << written.error().message;
    return *written;
}

// Reads the kept versions straight from the table, oldest first. Each pair holds the author, then
// the reason and the replaced text joined by a bar, as in "Edited note|old text". A failed read
// gives an empty list.
std::vector<std::pair<std::string, std::string>> versions(Db& db, std::int64_t id)
{
    // The return type is spelled out because the macros leave the lambda early with an error while
    // the last line returns a plain vector, and one type could not be deduced from both.
    auto rows = with_reader(db, [&](DbConn& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
        TRY_ASSIGN(
            Statement st, c.prepare("SELECT by, reason, text FROM memory_versions WHERE memory_id=?1 ORDER BY id"));
        st.bind(1, id);
        std::vector<std::pair<std::string, std::string>> out;
        for (;;) {
            TRY_ASSIGN(bool more, st.step());
            if (!more)
                break;
            out.emplace_back(st.text(0), st.text(1) + "|" + st.text(2));
        }
        return out;
    });
    return rows ? *rows : std::vector<std::pair<std::string, std::string>> {};
}

TEST(NoteStore, InsertSetsReviewDatesAndLoadsEveryField)
{
    TestHub t;
    // The leading fields are positional: kind, topic, text, status, then the source object.
    // Swapping two of the strings would still compile.
    auto knowledge = insert_note(t.db(), { "knowledge", "Build", "Uses ninja", "active", { { "from", "agent" } }, {} });
    // Creation counts as the first verification, so the review date of a knowledge note runs from
    // created_at.
    EXPECT_EQ(knowledge.review_at, knowledge.created_at + kKnowledgeReviewMs);
    EXPECT_EQ(knowledge.verified_at, knowledge.created_at);
    auto decision
        = insert_note(t.db(), { "decision", "Release", "Ship Fridays", "active", json::object(), {} }, "Long", "");
    // Unlike knowledge, a decision gets no review date at all.
    EXPECT_FALSE(decision.review_at);
    EXPECT_EQ(decision.body, "Long");
    json j = note_to_json(decision);
    // The size has to be checked before the lookups below: operator[] on a non-const json object
    // adds a missing key as null, which would raise the count. The fixed 17 makes this test fail
    // whenever a key is added to or dropped from the note's JSON.
    EXPECT_EQ(j.size(), 17u);
    EXPECT_TRUE(j["usedAt"].is_null());
    EXPECT_TRUE(j["question"].is_null());
    EXPECT_EQ(j["uses"], 0);

    // Only two notes were inserted, so id 999 matches no row. The load must report that as an
    // error with its code and message, not as an empty note.
    auto missing = with_reader(t.db(), [](DbConn& c) { return load_memory_note(c, 999); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (ApiError { "not_found", "Note #999 does not exist" }));
}

TEST(NoteStore, DamagedSourceAndQuestionStillLoad)
{
    TestHub t;
    auto note = insert_note(t.db(), { "lesson", "T", "x", "active", json::object(), {} });
    // The damage is planted with raw SQL, past the store's own writing code. It comes in two
    // forms: '[1]' is valid JSON but no object, and 'not json' does not parse at all.
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& c) {
        return c.exec("UPDATE memories SET source='[1]', question='not json' WHERE id=" + std::to_string(note.id));
    }));
    auto loaded = with_reader(t.db(), [&](DbConn& c) { return load_memory_note(c, note.id); });
    ASSERT_TRUE(loaded);
    // Damaged columns fall back to an empty source and no question, so one bad row does not make
    // its note unreadable.
    EXPECT_EQ(loaded->source, json::object());
    EXPECT_FALSE(loaded->question);
    // An empty source names no origin and gets trust 1, the same rank the rule tests below expect
    // for markers that are not recognised.
    EXPECT_EQ(source_trust(loaded->source), 1);
}

TEST(NoteStore, VersionsKeepReplacedContentWithAuthorAndReason)
{
    // One note goes through five writes: unchanged, question added, text edited, confirmed and
    // retired. Only the last three may keep a version, each holding the text as it was before that
    // write.
    TestHub t;
    auto note = insert_note(t.db(), { "knowledge", "Topic", "old text", "active", { { "from", "agent" } }, {} });
    auto same = write(t.db(), note);
    EXPECT_TRUE(versions(t.db(), note.id).empty()) << "an unchanged write keeps no version";
    // Greater or equal, because both writes can fall within the same millisecond.
    EXPECT_GE(same.updated_at, note.updated_at);

    auto q = same;
    q.question = json { { "by", "review" } };
    auto with_question = write(t.db(), q);
    EXPECT_TRUE(versions(t.db(), note.id).empty()) << "a question alone keeps no version";
    EXPECT_EQ(with_question.freshness, "fresh") << "a review question is no dispute";

    // The text change and the removal of the question travel in one write and give one version
    // between them.
    auto edited = with_question;
    edited.text = "new text";
    edited.question.reset();
    write(t.db(), edited);
    // Confirming changes nothing but the source, yet it keeps a version. That version's author is
    // the owner even though source["from"] still says agent.
    auto confirmed = edited;
    confirmed.source["confirmed"] = true;
    confirmed.source["confirmedAt"] = 5;
    write(t.db(), confirmed);
    // Retiring carries its own author and reason inside source["retired"], and the version takes
    // both from there.
    auto retired = confirmed;
    retired.status = "retired";
    retired.source["retired"] = json { { "by", "agent" }, { "reason", "Wrong now" } };
    write(t.db(), retired);
    auto v = versions(t.db(), note.id);
    ASSERT_EQ(v.size(), 3u);
    // Traced through: the edit replaced "old text" and gave no reason, so the version says "Edited
    // note" with the agent from the source as author. The retirement replaced "new text" with the
    // reason "Wrong now".
    EXPECT_EQ(v[0], std::make_pair(std::string("agent"), std::string("Edited note|old text")));
    EXPECT_EQ(v[1].first, "owner");
    EXPECT_EQ(v[2], std::make_pair(std::string("agent"), std::string("Wrong now|new text")));
}

TEST(NoteStore, ConflictDisputesAndSettlingReverifies)
{
    // Follows a lesson into a dispute and out again. The note stays disputed while either the
    // conflict status or the open question remains, and becomes fresh when the question is
    // settled.
    TestHub t;
    auto lesson = insert_note(t.db(), { "lesson", "T", "text", "active", json::object(), {} });
    auto conflict = lesson;
    conflict.status = "conflict";
    conflict.text = "changed words";
    auto disputed = write(t.db(), conflict);
    EXPECT_EQ(disputed.freshness, "disputed");
    EXPECT_EQ(disputed.freshness_reason, "An open question needs the owner's call");

    // The status goes back to active, but an agent's question is now open, so the dispute outlives
    // the conflict status.
    auto asked = disputed;
    asked.status = "active";
    asked.question = json { { "qid", "q1" }, { "by", "agent" } };
    auto with_open = write(t.db(), asked);
    EXPECT_EQ(with_open.freshness, "disputed");
    // Removing the question is the only change here, and that alone settles the note.
    auto settled = with_open;
    settled.question.reset();
    auto fresh = write(t.db(), settled);
    EXPECT_EQ(fresh.freshness, "fresh");
    // The review clock restarts at the new verified_at and uses the lesson interval. An empty
    // review_at would fail as well, since an empty optional never equals a value.
    EXPECT_EQ(fresh.review_at, *fresh.verified_at + kLessonReviewMs);
}

TEST(NoteStore, TopicLookupFoldsAsciiCaseAndSkipsRetired)
{
    // The three notes cover one rule each: a topic that differs only in ASCII case is found, a
    // retired one is skipped, and one beginning with an accented capital is matched only without
    // folding that letter.
    TestHub t;
    insert_note(t.db(), { "knowledge", "Editor", "a", "active", json::object(), {} });
    insert_note(t.db(), { "knowledge", "editor", "b", "retired", json::object(), {} });
    insert_note(t.db(), { "knowledge", "\u00c9diteur", "c", "active", json::object(), {} });
    auto found = notes_with_topic(t.db(), "EDITOR");
    ASSERT_TRUE(found);
    // "EDITOR" folds to both "Editor" and "editor", but the second is retired, so one note is
    // left.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].text, "a");
    // The lookup uses the small accented letter against the stored capital. Folding stops at
    // ASCII, so the two stay different and nothing is found.
    EXPECT_TRUE(notes_with_topic(t.db(), "\u00e9diteur")->empty());
}

TEST(NoteStore, UsesAndSettings)
{
    TestHub t;
    auto note = insert_note(t.db(), { "knowledge", "T", "x", "active", json::object(), {} });
    // Id 4242 belongs to no note; the call still succeeds and counts the use of the real one.
    ASSERT_TRUE(mark_notes_used(t.db(), { note.id, 4242 }));
    // An empty list is accepted and adds no use, which the count of 1 below confirms.
    ASSERT_TRUE(mark_notes_used(t.db(), {}));
    auto used = with_reader(t.db(), [&](DbConn& c) { return load_memory_note(c, note.id); });
    EXPECT_EQ(used->uses, 1);
    EXPECT_TRUE(used->used_at);
    // A use must not look like a change, so updated_at stays as it was.
    EXPECT_EQ(used->updated_at, note.updated_at);

    ASSERT_TRUE(put_memory_setting(t.db(), "memory.core", "plain \"text\""));
    // The arrow opens the Result and value() opens the optional inside it. The quotes in the text
    // check that a setting comes back exactly as it was put.
    EXPECT_EQ(read_memory_setting(t.db(), "memory.core")->value(), "plain \"text\"");
    ASSERT_TRUE(delete_memory_setting(t.db(), "memory.core"));
    // Deleting a setting that is already gone succeeds too.
    ASSERT_TRUE(delete_memory_setting(t.db(), "memory.core"));
    // A missing setting is a successful read with an empty optional, not an error.
    EXPECT_FALSE(*read_memory_setting(t.db(), "memory.core"));
}

TEST(NoteRules, ChecksCleanAndRefuseWithTheirMessages)
{
    TestHub t;
    // Runs of spaces, tabs and line breaks become one space and the ends are trimmed.
    EXPECT_EQ(*check_note_topic("  Release \n  day\t "), "Release day");
    EXPECT_TRUE(check_note_topic(std::string(80, 'x')));
    std::string wide;
    // Eighty accented letters take 160 bytes in UTF-8 but count as 80 characters, so they pass.
    // One more letter makes 81 and is refused: the limit counts characters, not bytes.
    for (int i = 0; i < 80; ++i)
        wide += "\u00e9";
    EXPECT_TRUE(check_note_topic(wide));
    EXPECT_EQ(check_note_topic(wide + "e").error().message, "Keep the topic under 80 characters");
    EXPECT_EQ(check_note_topic(" \n").error().message, "A note needs a topic");
    EXPECT_EQ(check_note_text(" \n\r\n ").error().message, "A note needs text");
    // Text keeps its line breaks, unlike a topic: CR LF becomes LF, a lone CR stays, and only the
    // ends are trimmed.
    EXPECT_EQ(*check_note_text(" a\r\nb\rc "), "a\nb\rc");
    EXPECT_TRUE(check_note_text(std::string(1200, 'x')));
    EXPECT_EQ(check_note_text(std::string(1201, 'x')).error().message,
        "Keep a note under 1200 characters: one fact, preference or decision");
    // A body may be empty, whereas text may not.
    EXPECT_EQ(*check_note_body(""), "");
    EXPECT_EQ(check_note_body(std::string(32001, 'x')).error().message, "Keep the article under 32000 characters");
    // Text that looks like a credential is refused under a code of its own, "secret".
    EXPECT_EQ(check_note_text("password=hunter2!").error().code, "secret");
    EXPECT_EQ(parse_note_kind("Flavor").error().message, "kind must be flavor, decision, knowledge or lesson");
    EXPECT_EQ(*parse_note_kind("lesson"), "lesson");

    const std::string bad = "scope must be empty or project:<id>";
    // The shapes refused are a missing id, a prefix in the wrong case, a leading space, which is
    // not trimmed away, and an id of 65 characters.
    for (std::string scope :
        std::vector<std::string> { "project:", "Project:abc", " project:abc", "project:" + std::string(65, 'a') })
        EXPECT_EQ(check_note_scope(t.hub(), scope).error().message, bad) << scope;
    // With 64 characters the shape is right, so the check goes on to look the project up and fails
    // with a different code.
    EXPECT_EQ(check_note_scope(t.hub(), "project:" + std::string(64, 'a')).error().code, "not_found");
    EXPECT_EQ(*check_note_scope(t.hub(), ""), "");
    test::TempHome folder;
    auto project = create_project(t.hub(), folder.str(), std::nullopt);
    ASSERT_TRUE(project);
    EXPECT_TRUE(check_note_scope(t.hub(), "project:" + project->id));
}

TEST(NoteRules, WriteRuleAndInitialStatus)
{
    // Builds a note in memory only, because the write rule looks at nothing but the note and the
    // writer's trust.
    auto note = [](std::string kind, json source) {
        MemoryNote n;
        n.kind = std::move(kind);
        n.source = std::move(source);
        return n;
    };
    auto agent_decision = note("decision", { { "from", "agent" } });
    // A writer needs at least the trust of the note's source: 2 may change the agent's note and 1
    // may not, while the web note accepts 1.
    EXPECT_TRUE(writer_may_change_note(agent_decision, 2));
    EXPECT_FALSE(writer_may_change_note(agent_decision, 1));
    EXPECT_TRUE(writer_may_change_note(note("knowledge", { { "from", "web" } }), 1));
    // Confirmation raises even a web note to 3, so a writer of trust 2 is now refused.
    auto confirmed = note("knowledge", { { "from", "web" }, { "confirmed", true } });
    EXPECT_FALSE(writer_may_change_note(confirmed, 2));
    EXPECT_TRUE(writer_may_change_note(confirmed, 3));
    auto reviewed = agent_decision;
    reviewed.question = json { { "by", "review" } };
    EXPECT_TRUE(writer_may_change_note(reviewed, 2));
    // A question that is no object has no "by" field and so cannot pass for a review question. It
    // blocks even trust 3, as a conflict does below.
    reviewed.question = json("open");
    EXPECT_FALSE(writer_may_change_note(reviewed, 3));
    auto conflict = agent_decision;
    conflict.status = "conflict";
    EXPECT_FALSE(writer_may_change_note(conflict, 3));

    // The kind matters as well as the source: from the web, a flavor note waits for review while a
    // knowledge note starts active.
    EXPECT_EQ(initial_note_status("flavor", { { "from", "web" } }), "review");
    EXPECT_EQ(initial_note_status("knowledge", { { "from", "web" } }), "active");
    // "by" the owner outranks "from" the agent. The two lines below show that "confirmed" must be
    // a real boolean and that the owner's name is case-sensitive.
    EXPECT_EQ(source_trust({ { "from", "agent" }, { "by", "owner" } }), 3);
    EXPECT_EQ(source_trust({ { "confirmed", "true" } }), 1);
    EXPECT_EQ(source_trust({ { "from", "Owner" } }), 1);
}

// The figures kept as notes change equal a count of the notes after every kind of change: each
// predicate's every branch, changes that move a note in and out of each figure, changes of other
// columns only, and deletion.
TEST(NoteStore, KeptCountsEqualCountingTheNotes)
{
    TestHub t;
    // ASSERT_TRUE returns from the function around it, so on failure it ends this lambda and not
    // the test. The message includes the SQL because many statements pass through here.
    auto exec = [&](const std::string& sql) {
        auto done = with_writer(t.db(), [&](DbConn& c) { return c.exec(sql); });
        ASSERT_TRUE(done) << done.error().message << "\n" << sql;
    };
    auto scalar = [&](const std::string& sql) -> std::int64_t {
        auto n = with_reader(t.db(), [&](DbConn& c) -> Result<std::int64_t> {
            TRY_ASSIGN(Statement st, c.prepare(sql));
            TRY(st.step_row());
            return st.int64(0);
        });
        EXPECT_TRUE(n) << n.error().message;
        // No count can be -1, so a failed read stands out in the comparison.
        return n ? *n : -1;
    };
    auto kept = [&](NoteCount which) {
        auto n = with_reader(t.db(), [&](DbConn& c) { return read_note_count(c, which); });
        EXPECT_TRUE(n) << n.error().message;
        return n ? *n : -1;
    };
    // Compares each kept figure with a fresh count of the table. The text in `after` names the
    // change that was just made.
    auto expect_counts = [&](const std::string& after) {
        EXPECT_EQ(kept(NoteCount::Live), scalar("SELECT count(*) FROM memories WHERE status!='retired'")) << after;
        // A retired note never needs review, whatever its other columns say, so the alternatives
        // are bracketed behind the status test.
        EXPECT_EQ(kept(NoteCount::NeedingReview),
            scalar("SELECT count(*) FROM memories WHERE status!='retired' AND (freshness!='fresh' OR status IN "
                   "('review','conflict') OR question IS NOT NULL)"))
            << after;
        EXPECT_EQ(kept(NoteCount::Uncurated),
            scalar("SELECT count(*) FROM memories WHERE curated=0 AND status='active' AND question IS NULL"))
            << after;
    };
    // Every combination of the columns the figures read.
    int n = 0;
    // Four statuses, four freshness values, two questions and two curated flags give 64 notes. Of
    // these 48 are live, 46 need review (all live ones but the two active, fresh notes without a
    // question) and 4 are uncurated.
    for (const char* status : { "active", "review", "conflict", "retired" })
        for (const char* freshness : { "fresh", "due", "changed", "disputed" })
            for (const char* question : { "NULL", "'{\"qid\":\"q1\"}'" })
                for (int curated : { 0, 1 }) {
                    // The question is pasted in as SQL, which is why its JSON value brings its own
                    // quotes and NULL has none.
                    exec("INSERT INTO memories(kind, topic, text, status, freshness, question, curated, created_at, "
                         "updated_at) VALUES ('knowledge', 't', 'note "
                        + std::to_string(++n) + "', '" + status + "', '" + freshness + "', " + question + ", "
                        + std::to_string(curated) + ", 1, 1)");
                }
    expect_counts("inserting every combination");
    // The order matters, since each statement works on what the earlier ones left. The differing
    // moduli pick overlapping sets of notes, so notes cross the figures' borders in both
    // directions. Setting columns to their own values, or touching only text, uses and updated_at,
    // must leave the figures alone. The last statement empties the table and must bring them to
    // zero.
    const std::string changes[] = {
        "UPDATE memories SET status='retired' WHERE id % 3 = 0",
        "UPDATE memories SET status='active' WHERE id % 5 = 0",
        "UPDATE memories SET freshness='fresh' WHERE id % 2 = 0",
        "UPDATE memories SET freshness='due', curated=0 WHERE id % 7 = 1",
        "UPDATE memories SET question=NULL WHERE id % 4 = 1",
        "UPDATE memories SET question='{\"qid\":\"q2\"}' WHERE id % 6 = 2",
        "UPDATE memories SET curated=1 WHERE id % 3 = 1",
        "UPDATE memories SET curated=curated, status=status",
        "UPDATE memories SET text=text || ' again', uses=uses+1, updated_at=2",
        "UPDATE memories SET status='conflict', freshness='fresh', question=NULL, curated=0 WHERE id % 9 = 4",
        "DELETE FROM memories WHERE id % 4 = 3",
        "DELETE FROM memories WHERE status='retired' AND id % 2 = 0",
        "DELETE FROM memories",
    };
    // Comparing after every statement ties a drifting figure to the change that caused it.
    for (const auto& change : changes) {
        exec(change);
        expect_counts(change);
    }
}

} // namespace
} // namespace vindo::memory
