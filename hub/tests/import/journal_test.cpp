/*
 * Checks the journal reader on files written to a temporary home: either the exact refusal, or the
 * index it builds. Most texts come from JournalText, which chains each record to the one before;
 * `raw` lines and `after` break or mend that chain by hand. Refusals are a table run through one
 * parameterised test. The tests after it read sound journals and compare the shown and kept ids,
 * the byte positions, the binding, the origin and the run state. The last ones deal with size:
 * re-reading single records, the line limit and progress reports.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "import/journal.hpp"
#include "import/journal_fixture.hpp"
#include "support/temp_home.hpp"
#include "util/util.hpp"

using namespace vindo;
using namespace vindo::import;
using vindo::test::entry_ids;
using vindo::test::JournalText;

namespace {

using Ids = std::vector<std::string>;

// Writes the text to s.jsonl and reads it without a progress callback. The default session matches
// the id in kJournalHeader. The file name is the same each time, so within one home an index
// describes the file only until the next call.
Result<JournalIndex> read_text(const test::TempHome& home, const std::string& text, const std::string& session = "s")
{
    auto path = home / "s.jsonl";
    test::write_file(path, text);
    return read_journal(path.string(), session, {});
}

struct FailureCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // A std::string with its own length, because one case holds a NUL byte in the middle.
    std::string text;
    const char* code;
    std::string message; // the message, or its beginning
};

// Adds the newline as well as the braces: without it the header would count as an unfinished line
// and the case would fail with "The conversation file is empty" instead of its own message.
std::string header_with(const std::string& fields)
{
    return "{" + fields + "}\n";
}

// One row per refusal, from the header through the chain and single records to compactions, edits,
// fork contexts and run state. Where two rules are broken at once the row fixes which is reported:
// ChainCheckedBeforeIdLength has both a wrong parent and an id of 4097 characters, and the chain
// comes first.
std::vector<FailureCase> failure_cases()
{
    // The header with its newline, for rows that write their first record by hand. JournalText
    // cannot produce those: it gives a first record no parent and puts an id into every record it
    // builds.
    const std::string h = test::kJournalHeader + "\n";
    // What follows this prefix is the parser's description. Some rows give it in full and others
    // stop at the prefix, where only the kind of failure matters.
    const std::string bad_head = "A journal record cannot be read: ";
    // A header field of the wrong type is a parse error, while a readable header with another type
    // or version is simply not a conversation file. Run-state rows have their own message because
    // those records are read from their tail, where the id has to be found. In TextAfterNul the
    // length 13 is spelt out, as the literal would otherwise end at the NUL: 11 bytes of JSON, the
    // NUL at index 11, then an x. DeepBinding opens 100000 arrays and must be stopped at 256
    // levels.
    return {
        { "HeaderVersionAsString", header_with(R"("type":"session","version":"3","id":"s")"), "journal_damaged",
            R"(The session header cannot be read: invalid type: string, expected a number for "version")" },
        { "HeaderTypeCapitalised", header_with(R"("type":"Session","version":3,"id":"s")"), "journal_damaged",
            "This is not a Vindo Agent conversation file" },
        { "HeaderOtherVersion", header_with(R"("type":"session","version":2,"id":"s")"), "journal_damaged",
            "This is not a Vindo Agent conversation file" },
        { "HeaderWithoutVersion", header_with(R"("type":"session","id":"s")"), "journal_damaged",
            "This is not a Vindo Agent conversation file" },
        { "HeaderWithoutId", header_with(R"("type":"session","version":3)"), "journal_damaged",
            "The conversation file belongs to another chat" },
        { "HeaderDuplicateKey", header_with(R"("type":"session","version":3,"id":"s","id":"s")"), "journal_damaged",
            R"(The session header cannot be read: duplicate field "id")" },
        { "HeaderOnlySpaces", "   \n", "journal_damaged", "The session header cannot be read: " },
        { "HeaderTrailingText", test::kJournalHeader + " x\n", "journal_damaged",
            "The session header cannot be read: " },
        { "OnlyEmptyLines", "\n\n\n", "journal_damaged", "The conversation file is empty" },
        { "HeaderWithoutNewline", test::kJournalHeader, "journal_damaged", "The conversation file is empty" },
        { "FirstRecordWithParent",
            h
                + R"({"type":"message","message":{},"id":"m1","parentId":"x"})"
                  "\n",
            "journal_damaged", "The journal is not one unbroken chain of records" },
        { "LaterRecordWithoutParent",
            JournalText().message("m1").raw(R"({"type":"message","message":{},"id":"m2"})").str(), "journal_damaged",
            "The journal is not one unbroken chain of records" },
        { "ParentIsAnEarlierRecord", JournalText().message("m1").message("m2").after("m1").message("m3").str(),
            "journal_damaged", "The journal is not one unbroken chain of records" },
        { "NullParentOnLaterRecord",
            JournalText().message("m1").raw(R"({"type":"message","message":{},"id":"m2","parentId":null})").str(),
            "journal_damaged", "The journal is not one unbroken chain of records" },
        { "RecordWithoutId",
            h
                + R"({"type":"message","message":{}})"
                  "\n",
            "journal_damaged", "A journal record has no id" },
        { "RecordWithEmptyId", JournalText().message("").str(), "journal_damaged", "A journal record has no id" },
        { "DuplicateKey", JournalText().add("m1", R"("type":"message","type":"message","message":{})").str(),
            "journal_damaged", bad_head + R"(duplicate field "type")" },
        { "DuplicateKeyInUnlistedObject",
            JournalText().add("m1", R"("type":"message","message":{"role":"user","extra":{"a":1,"a":2}})").str(),
            "journal_damaged", bad_head + R"(duplicate field "a")" },
        { "ReplayEligibleAsString", JournalText().message("m1", R"(,"nativeReplayEligible":"no")").str(),
            "journal_damaged", bad_head + "invalid type: string, expected a boolean" },
        { "ParentIdAsNumber",
            h
                + R"({"type":"message","message":{},"id":"m1","parentId":7})"
                  "\n",
            "journal_damaged", bad_head + "invalid type: number, expected a string" },
        { "RecordIsAnArray", h + "[1]\n", "journal_damaged", bad_head + "invalid type: array" },
        { "RecordOfSpaces", JournalText().message("m1").raw("  ").str(), "journal_damaged", bad_head },
        { "RecordTrailingText", JournalText().message("m1").raw(R"({"id":"x","parentId":"m1"} {})").str(),
            "journal_damaged", bad_head },
        { "MessageMissing", JournalText().add("m1", R"("type":"message")").str(), "journal_damaged",
            "A message record has no message" },
        { "MessageNull", JournalText().add("m1", R"("type":"message","message":null)").str(), "journal_damaged",
            "A message record has no message" },
        { "IdTooLong", JournalText().message("m1").message(std::string(4097, 'a')).str(), "journal_damaged",
            "A journal record id is too long" },
        { "ChainCheckedBeforeIdLength", JournalText().message("m1").after("zz").message(std::string(4097, 'a')).str(),
            "journal_damaged", "The journal is not one unbroken chain of records" },
        { "CompactionWithoutKeptIds", JournalText().message("m1").add("c", R"("type":"compaction")").str(),
            "journal_damaged", "A compaction record names no kept rows" },
        { "CompactionKeepsExecution",
            JournalText()
                .message("m1", R"(,"nativeKind":"execution")")
                .add("c", R"("type":"compaction","nativeKeptIDs":["m1"])")
                .str(),
            "journal_damaged", "A compaction keeps a message that is not in the conversation" },
        { "CompactionKeepsNonReplayable",
            JournalText()
                .message("m1", R"(,"nativeReplayEligible":false)")
                .add("c", R"("type":"compaction","nativeKeptIDs":["m1"])")
                .str(),
            "journal_damaged", "A compaction keeps a message that is not in the conversation" },
        { "CompactionKeepsUnknown",
            JournalText().message("m1").add("c", R"("type":"compaction","nativeKeptIDs":["m9"])").str(),
            "journal_damaged", "A compaction keeps a message that is not in the conversation" },
        { "EditWithoutKeptIds", JournalText().message("m1").add("e", R"("type":"branch")").str(), "journal_damaged",
            "An edit record names no kept rows" },
        { "NewerEditWithoutPrefix",
            JournalText().message("m1").add("e", R"("type":"branch","keptIds":["m1"],"nativeBranchVersion":2)").str(),
            "journal_damaged", "An edit record names no shown rows" },
        { "NewerEditNamesUnknown",
            JournalText()
                .message("m1")
                .add("e", R"("type":"branch","keptIds":["m1"],"nativeBranchVersion":2,"selectedTimelinePrefix":["m7"])")
                .str(),
            "journal_damaged", "An edit names a message the journal does not have" },
        { "ContextWithoutIds",
            JournalText()
                .message("m1")
                .add("f", R"("type":"custom","customType":"qo-app.native.context.v1","data":{})")
                .str(),
            "journal_damaged", "A fork's context record names no rows" },
        { "ContextIdsNotArray",
            JournalText()
                .message("m1")
                .add("f", R"("type":"custom","customType":"qo-app.native.context.v1","data":{"ids":{"0":"m1"}})")
                .str(),
            "journal_damaged", "A fork's context record names no rows" },
        { "ContextIdNotString",
            JournalText()
                .message("m1")
                .add("f", R"("customType":"qo-app.native.context.v1","data":{"ids":["m1",3]})")
                .str(),
            "journal_damaged", "A fork's context record is malformed" },
        { "ContextNamesUnknown",
            JournalText()
                .message("m1")
                .add("f", R"("customType":"qo-app.native.context.v1","data":{"ids":["m2"]})")
                .str(),
            "journal_damaged", "A fork's context names a message the journal does not have" },
        { "StateWithoutIdMarker",
            JournalText().message("m1").raw(R"({"customType":"qo-app.native.state.v1","data":{}})").str(),
            "journal_damaged", "A run state record cannot be read" },
        { "StateTailWithTrailingText",
            JournalText().message("m1").raw(R"({"customType":"qo-app.native.state.v1","data":1,"id":"st"} x)").str(),
            "journal_damaged", "A run state record cannot be read" },
        { "DeepBinding",
            JournalText()
                .message("m1")
                .add("n",
                    R"("customType":"qo-app.native.v1","data":{"binding":)" + std::string(100000, '[')
                        + std::string(100000, ']') + "}")
                .str(),
            "journal_damaged", "A journal record cannot be read: nested deeper than 256 levels" },
        { "TextAfterNul", JournalText().message("m1").raw(std::string("{\"id\":\"m2\"}\0x", 13)).str(),
            "journal_damaged", "A journal record cannot be read: a NUL byte at column 11" },
        { "StateWrongParent",
            JournalText()
                .message("m1")
                .raw(R"({"customType":"qo-app.native.state.v1","id":"st","parentId":"m0"})")
                .str(),
            "journal_damaged", "The journal is not one unbroken chain of records" },
    };
}

// Carries only the parameter; each case makes its own home in the test body.
class JournalFailure : public ::testing::TestWithParam<FailureCase> { };

TEST_P(JournalFailure, Refused)
{
    test::TempHome home;
    const auto& c = GetParam();
    auto r = read_text(home, c.text);
    ASSERT_FALSE(r) << "read a journal that should fail";
    EXPECT_EQ(r.error().code, c.code);
    // Parser descriptions go on with where the fault lies; the fixed part is matched exactly.
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << r.error().message;
}

// Uses the case's name in place of its index, so a failure shows up as
// Journal/JournalFailure.Refused/HeaderOnlySpaces and can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Journal, JournalFailure, ::testing::ValuesIn(failure_cases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Journal, OpeningFailures)
{
    test::TempHome home;
    // The end of the message is the system's own text for a missing file.
    auto missing = read_journal((home / "none.jsonl").string(), "s", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "journal_unreadable");
    EXPECT_EQ(missing.error().message, "The conversation file cannot be read: No such file or directory");

    // A folder exists and has a path like any other, so it has to be refused for its type and not
    // for a system error.
    auto folder = read_journal(home.str(), "s", {});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), (ApiError { "journal_unreadable", "The conversation file is not a regular file" }));

    // Nothing writes to this pipe. An ordinary blocking open for reading would wait for a writer
    // for ever, so the test also shows that the reader comes back at all.
    auto fifo = home / "fifo.jsonl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto f = read_journal(fifo.string(), "s", {});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "The conversation file is not a regular file");
}

TEST(Journal, HeaderOnly)
{
    test::TempHome home;
    // The empty line in front is skipped when looking for the header, but its byte still counts as
    // read.
    auto r = read_text(home, "\n" + test::kJournalHeader + "\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->session_id, "s");
    EXPECT_EQ(r->cwd, "/work");
    EXPECT_TRUE(r->entries.empty());
    EXPECT_TRUE(r->shown.empty());
    // The header is not a record.
    EXPECT_EQ(r->record_count, 0u);
    // The two extra bytes are the newlines before and after the header: 53 + 2 = 55.
    EXPECT_EQ(r->bytes_read, test::kJournalHeader.size() + 2);

    // The version is compared as a number, so 3.0 passes where "3" as a string does not. Unlisted
    // fields are allowed, and without a cwd the index simply has none.
    auto float_version = read_text(home,
        R"({"type":"session","version":3.0,"id":"s","extra":[1,{"x":null}]})"
        "\n");
    ASSERT_TRUE(float_version) << float_version.error().message;
    EXPECT_FALSE(float_version->cwd);
}

TEST(Journal, UnterminatedLastRecordIsNotRead)
{
    test::TempHome home;
    JournalText j;
    j.message("m1");
    // Taken before the unfinished line is added: reading has to stop right here.
    auto complete = j.str().size();
    // The added record is complete JSON and its parent is right; all it lacks is the newline. A
    // line without one may still be in the middle of being written, so it is left out without an
    // error.
    auto r = read_text(home, j.str() + R"({"type":"message","message":{},"id":"m2","parentId":"m1"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(entry_ids(*r, r->shown), (Ids { "m1" }));
    EXPECT_EQ(r->bytes_read, complete);
    EXPECT_EQ(r->record_count, 1u);
}

TEST(Journal, MessagesCompactionsAndAsides)
{
    test::TempHome home;
    // The empty line is passed over. The same id twice in a row is allowed, the second m2 naming
    // the first as its parent. "x" has a type the index does not show, yet it keeps its place in
    // the chain: m4 names it as parent.
    auto r = read_text(home,
        JournalText()
            .message("m1")
            .raw("")
            .message("m2", R"(,"nativeKind":"execution","extra":{"deep":[1,2,{"k":"v"}]})")
            .message("m2", R"(,"nativeInherited":false)")
            .message("m3")
            .add("c", R"("type":"compaction","nativeKeptIDs":["m2","m1"],"summary":"s","tokensBefore":10.5)")
            .add("x", R"("type":"custom","customType":"something.else","data":{"k":[1]})")
            .message("m4")
            .str());
    ASSERT_TRUE(r) << r.error().message;
    // The second m2 stands for the id: the compaction keeps it although the first is an aside.
    EXPECT_EQ(entry_ids(*r, r->shown), (Ids { "m1", "m2", "m2", "m3", "c", "m4" }));
    // A compaction starts the kept list anew with itself and then the ids it names, in the order
    // it names them, so m2 comes before m1. m3 is not named and drops out; m4 comes later and is
    // appended.
    EXPECT_EQ(entry_ids(*r, r->kept), (Ids { "c", "m2", "m1", "m4" }));
    // Record 2 is the second m2; the first, an aside, is record 1.
    EXPECT_EQ(r->kept[1], 2u);
    EXPECT_EQ(r->entries[1].aside, 1);
    EXPECT_EQ(r->entries[4].kind, static_cast<std::uint8_t>(JournalKind::Compaction));
    // Seven counts "x" too, but neither the header nor the empty line.
    EXPECT_EQ(r->record_count, 7u);
    // The last entry ends one newline before the end of what was read, so lengths leave the
    // newline out.
    EXPECT_EQ(r->bytes_read, r->entries.back().offset + r->entries.back().length + 1);
}

TEST(Journal, EditsAndForkContexts)
{
    test::TempHome home;
    // With nativeBranchVersion the edit lists what stays on screen itself. The shown rows become
    // the prefix m1, m2, then m4, which is kept but not in the prefix, then the edit; m3
    // disappears. The kept list is just what keptIds says.
    auto newer = read_text(home,
        JournalText()
            .message("m1")
            .message("m2")
            .message("m3")
            .message("m4")
            .add("e",
                R"("type":"branch","nativeBranchVersion":1,"selectedTimelinePrefix":["m1","m2"],"keptIds":["m1","m4"],"nativeState":false)")
            .str());
    ASSERT_TRUE(newer) << newer.error().message;
    EXPECT_EQ(entry_ids(*newer, newer->shown), (Ids { "m1", "m2", "m4", "e" }));
    EXPECT_EQ(entry_ids(*newer, newer->kept), (Ids { "m1", "m4" }));
    ASSERT_TRUE(newer->state); // a presence field given as false still counts
    EXPECT_EQ(newer->state->key, "nativeState");
    // The state's offset is that of the whole edit record, so it can be read back from the file
    // later.
    EXPECT_EQ(newer->state->offset, newer->entries.back().offset);

    // Without a version the edit names the message it starts from: the shown rows are cut before
    // m3 and the edit follows m2. The unknown id "gone" in keptIds is dropped quietly, whereas an
    // unknown id in a newer edit's prefix makes the journal fail.
    auto older = read_text(home,
        JournalText()
            .message("m1")
            .message("m2")
            .message("m3")
            .message("m4")
            .add("e", R"("type":"branch","fromMessageId":"m3","keptIds":["m1","m2","gone"])")
            .str());
    ASSERT_TRUE(older) << older.error().message;
    EXPECT_EQ(entry_ids(*older, older->shown), (Ids { "m1", "m2", "e" }));
    EXPECT_EQ(entry_ids(*older, older->kept), (Ids { "m1", "m2" }));

    // A fork's context replaces both lists with the ids it names, so m3 leaves the screen as well
    // as the kept rows. Unlike an edit, the context record is not shown itself.
    auto fork = read_text(home,
        JournalText()
            .message("m1")
            .message("m2")
            .message("m3")
            .add("f", R"("customType":"qo-app.native.context.v1","data":{"ids":["m1","m2"]})")
            .add("o", R"("customType":"qo-app.fork-origin.v1","data":{"session":"p"})")
            .str());
    ASSERT_TRUE(fork) << fork.error().message;
    EXPECT_EQ(entry_ids(*fork, fork->shown), (Ids { "m1", "m2" }));
    EXPECT_EQ(entry_ids(*fork, fork->kept), (Ids { "m1", "m2" }));
    EXPECT_EQ(fork->origin, (json { { "session", "p" } }));

    // An empty id list is a valid context that clears both lists; only a missing or malformed one
    // is refused. An origin record without data reads as null.
    auto empty = read_text(home,
        JournalText()
            .message("m1")
            .add("f", R"("customType":"qo-app.native.context.v1","data":{"ids":[]})")
            .add("o", R"("customType":"qo-app.side-origin.v1")")
            .str());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->shown.empty());
    EXPECT_TRUE(empty->kept.empty());
    EXPECT_EQ(empty->origin, json(nullptr));
}

TEST(Journal, BindingsAndRunState)
{
    test::TempHome home;
    // The run-state line is written with `raw`, which does not move JournalText's idea of the
    // previous record. after("st") does that, and without it m1 would name r1 as its parent and
    // break the chain.
    auto r = read_text(home,
        JournalText()
            .add("n2", R"("customType":"qo-app.native.v2","data":{"binding":{"model":"a"}})")
            .add("n1", R"("customType":"qo-app.native.v1","data":{"binding":{"model":"b"}})")
            .add("r1", R"("customType":"qo-app.native.rebind.v1","data":{"binding":"c"})")
            .raw(R"({"customType":"qo-app.native.state.v1","data":"not an object","id":"st","parentId":"r1"})")
            .after("st")
            .message("m1")
            .str());
    ASSERT_TRUE(r) << r.error().message;
    // The v2 binding stays: neither the v1 record after it nor a rebind whose binding is a string
    // and not an object replaces it.
    EXPECT_EQ(r->binding, (json { { "model", "a" } }));
    ASSERT_TRUE(r->state);
    // The key is the name of the member that holds the state. Here it is "data", even though its
    // value is plain text.
    EXPECT_EQ(r->state->key, "data");
    EXPECT_EQ(entry_ids(*r, r->shown), (Ids { "m1" }));

    // The same rebind with an object as its binding does take the place of the earlier one.
    auto rebound = read_text(home,
        JournalText()
            .add("n2", R"("customType":"qo-app.native.v2","data":{"binding":{"model":"a"}})")
            .add("r1", R"("customType":"qo-app.native.rebind.v1","data":{"binding":{"model":"c"}})")
            .str());
    ASSERT_TRUE(rebound) << rebound.error().message;
    EXPECT_EQ(rebound->binding, (json { { "model", "c" } }));
}

// The index holds positions, not contents: every entry reads back its own line, and the id text
// is the ids alone whatever the size of the records.
TEST(Journal, IndexKeepsPositionsAndRereadsRecords)
{
    test::TempHome home;
    // Makes 200 messages with the same ids whatever the padding, so two journals from it differ
    // only in the size of their records.
    auto build = [](std::size_t pad) {
        JournalText j;
        for (int i = 0; i < 200; ++i)
            j.message("m" + std::to_string(i), R"(,"pad":")" + std::string(pad, 'x') + "\"");
        return j.str();
    };
    auto small = read_text(home, build(10));
    ASSERT_TRUE(small);
    auto large_text = build(65536);
    // Read after the small journal on purpose: both use one file name, and the reads below need
    // the large text on disk.
    auto large = read_text(home, large_text);
    ASSERT_TRUE(large) << large.error().message;
    EXPECT_EQ(large->entries.size(), small->entries.size());
    EXPECT_EQ(large->id_text, small->id_text);
    // An upper bound on what each record costs in memory, since the index holds one such entry per
    // record for as long as the import runs.
    EXPECT_LE(sizeof(JournalEntry), 32u);

    UniqueFd fd(::open((home / "s.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
    std::string buffer;
    // The first record, one in the middle and the last.
    for (std::uint32_t e : { 0u, 57u, 199u }) {
        const auto& entry = large->entries[e];
        ASSERT_TRUE(read_journal_record(fd.get(), entry.offset, entry.length, buffer));
        EXPECT_EQ(buffer, large_text.substr(entry.offset, entry.length));
    }
    // A length of zero succeeds and must empty the buffer, which still holds the last record from
    // the loop.
    ASSERT_TRUE(read_journal_record(fd.get(), 5, 0, buffer));
    EXPECT_TRUE(buffer.empty());

    // The journal shrinks under the import: the re-read notices.
    ASSERT_EQ(::truncate((home / "s.jsonl").c_str(), static_cast<off_t>(large->entries[150].offset)), 0);
    // The descriptor was opened before the cut and stays valid, but record 199 now lies past the
    // end of the file. A short read has to become an error and not a half-filled buffer.
    auto gone = read_journal_record(fd.get(), large->entries[199].offset, large->entries[199].length, buffer);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(),
        (ApiError {
            "journal_damaged", "The conversation file changed while it was read: failed to fill whole buffer" }));
}

// A message record whose line is exactly `length` bytes long.
std::string message_line(std::size_t length, const std::string& id, const std::string& parent)
{
    std::string head = R"({"type":"message","message":{"role":"user","content":")";
    std::string tail = R"("},"id":")" + id + R"(","parentId":")" + parent + "\"}";
    // The filler makes up what head and tail leave open. For "m3" after "big" and a length of 100
    // they take 54 and 30 bytes, which leaves 16. The subtraction is unsigned, so `length` must
    // not be less than the two together.
    return head + std::string(length - head.size() - tail.size(), 'y') + tail;
}

TEST(Journal, LineLimit)
{
    test::TempHome home;
    auto path = (home / "s.jsonl").string();
    // One line exactly at the limit and one a single byte longer.
    for (std::size_t extra : { 0, 1 }) {
        {
            // The stream lives in its own block, so it is flushed and closed before the journal is
            // read.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << JournalText().message("m1").str() << message_line(kJournalLineLimit + extra, "big", "m1") << "\n"
                << message_line(100, "m3", "big") << "\n";
        }
        auto r = read_journal(path, "s", {});
        if (extra == 0) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(entry_ids(*r, r->shown), (Ids { "m1", "big", "m3" }));
            // The limit is met without the newline, which is not counted in the length.
            EXPECT_EQ(r->entries[1].length, kJournalLineLimit);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), (ApiError { "journal_damaged", "A journal record exceeds 32 MiB" }));
        }
    }
    // An oversized last line still being written is not read at all.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // No newline after the big line, which is the one difference from the refused journal
        // above. The limit must not be applied until a line is known to be finished.
        out << JournalText().message("m1").str() << message_line(kJournalLineLimit + 1, "big", "m1");
    }
    auto r = read_journal(path, "s", {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->entries.size(), 1u);
}

// Run-state lines of about 1 MiB each: they straddle the read buffer's edges, are read from
// their tails alone, and 100 MiB of them report progress three times before the end.
TEST(Journal, LargeStateRecordsAndProgress)
{
    test::TempHome home;
    auto path = (home / "s.jsonl").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << test::kJournalHeader << "\n";
        std::string prev;
        for (int i = 0; i < 100; ++i) {
            std::string id = "st" + std::to_string(i);
            // The padding grows by one byte with each record, so line ends fall at shifting places
            // against a read buffer of fixed size.
            out << R"({"customType":"qo-app.native.state.v1","data":")" << std::string(1048576 - 100 + i, 'z') << "\"";
            out << R"(,"id":")" << id << "\"";
            // The first record must have no parent at all; each later one names the record before
            // it.
            if (!prev.empty())
                out << R"(,"parentId":")" << prev << "\"";
            out << "}\n";
            prev = id;
        }
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto r = read_journal(path, "s", [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->record_count, 100u);
    ASSERT_TRUE(r->state);
    // Of the hundred run-state records the index holds the last: its end plus the newline is the
    // end of the file.
    EXPECT_EQ(r->state->offset + r->state->length + 1, r->bytes_read);
    // 100 MiB pass the 32 MiB step three times, near 32, 64 and 96 MiB, and the fourth call marks
    // the end.
    ASSERT_EQ(calls.size(), 4u);
    const std::uint64_t total = r->bytes_read;
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // At the first line that starts 32 MiB or more after the previous report.
        EXPECT_GE(calls[i].first, last + kJournalLineLimit);
        // A report waits for a line to start, so it may come late, but by less than about one line
        // of 1 MiB.
        EXPECT_LT(calls[i].first, last + kJournalLineLimit + 1048576);
        EXPECT_EQ(calls[i].second, total);
        last = calls[i].first;
    }
    // The closing report has done equal to total, so whoever shows the progress sees it reach its
    // end.
    EXPECT_EQ(calls[3], std::make_pair(total, total));
}

} // namespace
