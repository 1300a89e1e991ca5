/*
 * Checks that a single journal line, passed as text, is turned into a typed message or compaction
 * record, or else into an error string. Good input is compared field by field; bad input is
 * compared by its message, which names the JSON type found, the type expected and the dotted path
 * to the field. The readers are called on literals alone, so the tests need no files and share no
 * state.
 */
#include <gtest/gtest.h>

#include "import/journal_records.hpp"

using namespace vindo;
using namespace vindo::import;

namespace {

TEST(JournalRecords, FullMessage)
{
    // The adjacent raw strings join into one JSON line. It mixes three block kinds with keys the
    // record doesn't list, "extra" and "unlisted", which must not make the read fail.
    auto m = read_message_record(
        R"({"type":"message","id":"m","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},)"
        R"({"type":"toolCall","id":"c1","name":"read","arguments":{"path":"a"}},{"type":"image","data":"AA==","mimeType":"image/png"}],)"
        R"("nativeStopReason":"length","usage":{"input":1,"output":2},"timestamp":1700000000000.5,"nativeInherited":false,)"
        R"("nativeContextNote":null,"nativeToolStats":{"durationMs":12,"outcome":"failed","extra":1},"unlisted":[1,2]}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->role, "assistant");
    ASSERT_TRUE(m->content);
    ASSERT_EQ(m->content->size(), 3u);
    EXPECT_EQ((*m->content)[0].thinking, "hm");
    EXPECT_EQ((*m->content)[1].arguments, (json { { "path", "a" } }));
    EXPECT_EQ((*m->content)[2].mime_type, "image/png");
    EXPECT_EQ(m->native_stop_reason, "length");
    EXPECT_EQ(m->timestamp, 1700000000000.5);
    // The JSON value is false, so this passes because the field was present, not because it was
    // true.
    EXPECT_TRUE(m->native_inherited);
    // An explicit null reads the same as a field left out.
    EXPECT_FALSE(m->native_context_note);
    ASSERT_TRUE(m->native_tool_stats);
    EXPECT_EQ(m->native_tool_stats->outcome, "failed");

    auto text = read_message_record(R"({"message":{"role":"user","content":"hello"}})");
    ASSERT_TRUE(text);
    // Content given as a plain string becomes a list with one text block, so callers handle a
    // single shape.
    ASSERT_EQ(text->content->size(), 1u);
    EXPECT_EQ((*text->content)[0].type, "text");
    EXPECT_EQ((*text->content)[0].text, "hello");

    auto none = read_message_record(R"({"message":{"role":"user","content":null}})");
    ASSERT_TRUE(none);
    // Null content is not an error, but it stays empty rather than becoming a list of no blocks.
    EXPECT_FALSE(none->content);
}

TEST(JournalRecords, UnreadableMessages)
{
    // Array positions in a path count from 0, as in "message.content.0.type". The last two lines
    // show that a repeated key and text after the closing brace are refused too.
    const std::pair<const char*, const char*> cases[] = {
        { R"({"message":{"role":"user","content":{"text":"x"}}})",
            R"(invalid type: object, expected message content: a string or a list of blocks for "message.content")" },
        { R"({"message":{"role":"user","content":[{"type":3}]}})",
            R"(invalid type: number, expected a string for "message.content.0.type")" },
        { R"({"message":{"role":"user","isError":"no"}})",
            R"(invalid type: string, expected a boolean for "message.isError")" },
        { R"({"message":{"role":"user","timestamp":"5"}})",
            R"(invalid type: string, expected a number for "message.timestamp")" },
        { R"({"message":{"content":"x"}})", R"(missing field "message.role")" },
        { R"({"id":"m"})", R"(missing field "message")" },
        { R"({"message":{"role":"user","role":"user"}})", "duplicate key \"role\"" },
        { R"({"message":{"role":"user"}} x)", "parse error" },
    };
    for (const auto& [line, expected] : cases) {
        auto m = read_message_record(line);
        ASSERT_FALSE(m) << line;
        // Only the start is compared, so a message may go on with further detail after the
        // expected text.
        EXPECT_EQ(m.error().substr(0, std::string_view(expected).size()), expected) << line;
    }
}

TEST(JournalRecords, Compaction)
{
    auto c = read_compaction_record(
        R"({"type":"compaction","summary":"s","tokensBefore":1200,"nativeKeptIDs":[1,"a",null],"timestamp":"2024-01-02T03:04:05Z"})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->summary, "s");
    EXPECT_EQ(c->tokens_before, 1200);
    // Entries are counted whatever their type: a number, a string and a null make 3.
    EXPECT_EQ(c->kept_count, 3u);
    EXPECT_EQ(c->timestamp, "2024-01-02T03:04:05Z");
    // The type alone is enough; summary, tokens, kept ids and timestamp may all be missing.
    EXPECT_TRUE(read_compaction_record(R"({"type":"compaction"})"));
    auto bad = read_compaction_record(R"({"timestamp":5})");
    ASSERT_FALSE(bad);
    // Here a timestamp must be a string, while a message's must be a number. The path has no
    // prefix because the field sits at the top level of the line.
    EXPECT_EQ(bad.error(), R"(invalid type: number, expected a string for "timestamp")");
}

} // namespace
