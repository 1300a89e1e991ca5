/*
 * Checks how stored chat rows become the input items sent to a model, and how texts inside those
 * items are built. Most tests hand rows to rows_to_input and compare the returned items, in order,
 * and often the ranges that tie a row's seq to its items. A call must leave paired with an output:
 * a missing or late one is replaced by the interrupted text, or the call is left out. Other tests
 * call the skill and attachment text functions directly, and the last one checks the serialized
 * form of the input against rows_to_input.
 */
#include <gtest/gtest.h>

#include "engine/context.hpp"
#include "memory/attachment.hpp"
#include "skills/skills.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

Row row(std::int64_t seq, std::string kind, json body, std::string status = "done", std::string chat = "c")
{
    return Row { std::move(chat), seq, std::move(kind), std::move(status), 0, 0, std::move(body) };
}

// The arguments are JSON text in a string, not a nested object. Tests compare whole items, so "{}"
// here must also match what rows_to_input sends for a stored call that has no arguments.
json call_item(const std::string& id)
{
    return { { "type", "function_call" }, { "call_id", id }, { "name", "bash" }, { "arguments", "{}" } };
}
json output_item(const std::string& id, const std::string& out)
{
    return { { "type", "function_call_output" }, { "call_id", id }, { "output", out } };
}
// Expected user messages come from the engine's own helper, so comparing with them checks text and
// position, not the shape of the message.
json user_item(const std::string& text)
{
    return user_text_item(text);
}

const std::string kInterrupted(kInterruptedOutput);

} // namespace

TEST(ContextAssembly, NoRowsGiveNothing)
{
    auto in = rows_to_input({});
    EXPECT_TRUE(in.items.empty());
    EXPECT_TRUE(in.ranges.empty());
}

// Call c1 has no tool row, yet it may not stand unanswered when the next user message follows. The
// interrupted output goes in just before that message, which gives user, reasoning, call, output,
// user.
TEST(ContextAssembly, UnansweredReplayedCallIsInterruptedBeforeTheNextUserMessage)
{
    json reasoning = { { "type", "reasoning" }, { "id", "rs_1" }, { "encrypted_content", "x" } };
    auto in = rows_to_input({
        row(1, "user", { { "text", "go" }, { "turn", "T1" } }),
        row(2, "assistant", { { "items", json::array({ reasoning, call_item("c1") }) }, { "text", "ignored" } }),
        row(3, "notice", { { "text", "n" } }),
        row(4, "user", { { "text", "next" }, { "turn", "T2" } }),
    });
    ASSERT_EQ(in.items.size(), 5u);
    EXPECT_EQ(in.items[1], reasoning);
    EXPECT_EQ(in.items[2], call_item("c1"));
    EXPECT_EQ(in.items[3], output_item("c1", kInterrupted));
    EXPECT_EQ(in.items[4], user_item("next"));
    // The interrupted output belongs to the last visible row before it: the empty notice range.
    std::vector<InputRange> want { { 1, 0, 1 }, { 2, 1, 3 }, { 3, 3, 4 }, { 4, 4, 5 } };
    // A range is a seq with a half-open span of item indexes: { 2, 1, 3 } says that row 2 gave
    // items 1 and 2. Each span begins where the one before it ended.
    EXPECT_EQ(in.ranges, want);
}

// The calls are items 0 to 2, their outputs 3 to 5 and the user message 6. A stopped tool row
// still answers its call, with its partial text plus the interrupted notice, or the notice alone
// when it stored no output. Arguments that are not a string, such as b's 5, are sent as "{}".
TEST(ContextAssembly, StoppedToolRowsAndLateOutputs)
{
    auto in = rows_to_input({
        row(1, "assistant",
            { { "calls",
                json::array({ { { "id", "a" }, { "name", "bash" }, { "arguments", "{\"x\":1}" } },
                    { { "id", "b" }, { "name", "read" }, { "arguments", 5 } },
                    { { "id", "c" }, { "name", "read" } } }) } },
            "stopped"),
        row(2, "tool", { { "callId", "a" }, { "output", "partial" } }, "stopped"),
        row(3, "tool", { { "callId", "b" } }, "stopped"),
        row(4, "user", { { "text", "again" } }),
        row(5, "tool", { { "callId", "c" }, { "output", "late" } }),
    });
    // "c" has a tool row, so it is shown, but its row comes after the user message: the call is
    // answered by the interrupted output and the late row adds nothing.
    ASSERT_EQ(in.items.size(), 7u);
    EXPECT_EQ(in.items[0],
        (json { { "type", "function_call" }, { "call_id", "a" }, { "name", "bash" }, { "arguments", "{\"x\":1}" } }));
    EXPECT_EQ(in.items[1]["arguments"], "{}");
    EXPECT_EQ(in.items[3], output_item("a", "partial\n\n" + kInterrupted));
    EXPECT_EQ(in.items[4], output_item("b", kInterrupted));
    EXPECT_EQ(in.items[5], output_item("c", kInterrupted));
    // The late row keeps a range although it adds nothing: begin and end are both 7, the item
    // count at that point.
    EXPECT_EQ(in.ranges.back(), (InputRange { 5, 7, 7 }));
}

// Call y has no tool row, so this stopped reply drops it instead of giving it an interrupted
// output. The reply's text goes first as an assistant message, then call x and its output.
TEST(ContextAssembly, UnfinishedReplyKeepsTextAndOnlyAnsweredCalls)
{
    auto in = rows_to_input({
        row(1, "assistant",
            { { "text", "working" },
                { "calls",
                    json::array({ { { "id", "x" }, { "name", "ls" } }, { { "id", "y" }, { "name", "ls" } } }) } },
            "stopped"),
        row(2, "tool", { { "callId", "x" }, { "output", "files" } }),
    });
    ASSERT_EQ(in.items.size(), 3u);
    EXPECT_EQ(in.items[0],
        (json { { "type", "message" }, { "role", "assistant" },
            { "content", json::array({ { { "type", "output_text" }, { "text", "working" } } }) } }));
    EXPECT_EQ(in.items[1]["call_id"], "x");
    EXPECT_EQ(in.items[2], output_item("x", "files"));
}

// Some providers start every reply again at the same call ids, and a reply may give two calls
// the same id or none: each reply's calls pair in order with that reply's own tool rows, and an id
// already sent, or an empty one, is sent made unique.
TEST(ContextAssembly, CallIdsReusedOrMissingStayPairedAndUnique)
{
    json unnamed = call_item("");
    unnamed.erase("call_id");
    // Row 1 sends its first call_0 as it is; the second finds that id taken and gets the row's seq
    // in front, r1_call_0. At the second call of row 6, r6_call_0 is taken too, so a counter is
    // added: r6.2_call_0. Tool rows hold the stored id, so an output must be renamed together with
    // its call.
    auto in = rows_to_input({
        row(1, "assistant", { { "items", json::array({ call_item("call_0"), call_item("call_0") }) } }),
        row(2, "tool", { { "callId", "call_0" }, { "output", "one" } }),
        row(3, "tool", { { "callId", "call_0" }, { "output", "one again" } }),
        row(4, "assistant",
            { { "items", json::array({ call_item("call_0"), { { "type", "message" }, { "id", "m" } } }) } }),
        row(5, "tool", { { "callId", "call_0" }, { "output", "two" } }),
        row(6, "assistant",
            { { "calls",
                json::array({ { { "id", "call_0" }, { "name", "bash" } }, { { "id", "call_0" }, { "name", "bash" } },
                    { { "id", "call_0" }, { "name", "bash" } } }) } },
            "stopped"),
        row(7, "tool", { { "callId", "call_0" }, { "output", "three" } }),
        row(8, "tool", { { "callId", "call_0" }, { "output", "four" } }),
        row(9, "assistant", { { "items", json::array({ call_item(""), unnamed }) } }),
        row(10, "tool", { { "callId", "" }, { "output", "five" } }),
        row(11, "tool", { { "output", "six" } }),
    });
    std::vector<json> want {
        call_item("call_0"),
        call_item("r1_call_0"),
        output_item("call_0", "one"),
        output_item("r1_call_0", "one again"),
        call_item("r4_call_0"),
        { { "type", "message" }, { "id", "m" } },
        output_item("r4_call_0", "two"),
        // Only two of the three calls have a tool row: the third is left out.
        call_item("r6_call_0"),
        call_item("r6.2_call_0"),
        output_item("r6_call_0", "three"),
        output_item("r6.2_call_0", "four"),
        call_item("r9_"),
        call_item("r9.2_"),
        output_item("r9_", "five"),
        output_item("r9.2_", "six"),
    };
    EXPECT_EQ(in.items, want);
}

// The boolean false hides a row, while true and the string "false" leave it visible, so rows 2, 3
// and 5 get ranges. A hidden tool row does not answer a call either: the stopped reply in row 5
// loses call h and is left with the empty range { 5, 2, 2 }.
TEST(ContextAssembly, HiddenRowsProduceNoItemsAndNoRange)
{
    auto in = rows_to_input({
        row(1, "user", { { "text", "a" }, { "replay", false } }),
        row(2, "user", { { "text", "b" }, { "replay", true } }),
        row(3, "user", { { "text", "c" }, { "replay", "false" } }),
        row(4, "tool", { { "callId", "h" }, { "output", "o" }, { "replay", false } }),
        row(5, "assistant", { { "calls", json::array({ { { "id", "h" }, { "name", "ls" } } }) } }, "stopped"),
    });
    ASSERT_EQ(in.items.size(), 2u);
    EXPECT_EQ(in.ranges.size(), 3u);
    EXPECT_EQ(in.ranges[0].seq, 2);
    EXPECT_EQ(in.ranges[2], (InputRange { 5, 2, 2 }));
}

// Row 7 names no turn, so its seq makes one, t7, while row 8 keeps its own. Of the three images
// just the object with a dataUrl survives, leaving two parts, text and image. A body that is not
// an object, as in row 9, still gives a message with empty text.
TEST(ContextAssembly, UserMessagesWithImagesTurnsAndSkills)
{
    json skill = { { "id", "s1" }, { "name", "lint" }, { "path", "/p/SKILL.md" }, { "baseDir", "/p" },
        { "contentHash", "abc" }, { "body", "Run it." }, { "arguments", "" } };
    auto in = rows_to_input({
        row(7, "user",
            { { "text", "hi" }, { "skills", json::array({ skill }) },
                { "images", json::array({ { { "dataUrl", "data:a" } }, { { "url", "x" } }, "junk" }) } }),
        row(8, "user", { { "text", "x" }, { "turn", "abc" }, { "skills", json::array({ skill }) } }),
        row(9, "user", json::array()),
    });
    ASSERT_EQ(in.items.size(), 3u);
    const json& parts = in.items[0]["content"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1], (json { { "type", "input_image" }, { "image_url", "data:a" } }));
    EXPECT_NE(parts[0]["text"].get<std::string>().find(", turn t7, "), std::string::npos);
    EXPECT_NE(in.items[1]["content"][0]["text"].get<std::string>().find(", turn abc, "), std::string::npos);
    EXPECT_FALSE(in.items[0].contains("type"));
    EXPECT_EQ(in.items[2], user_item(""));
}

// A compaction without a summary keeps its wrapper with nothing between the tags. Mail sends its
// envelope alone; the text in its events must not reach the input.
TEST(ContextAssembly, MailAndCompactionBecomeUserText)
{
    auto in = rows_to_input({
        row(3, "compaction", { { "summary", "S" } }),
        row(4, "mail",
            { { "envelope", "Message Type: MESSAGE" }, { "events", json::array({ { { "text", "secret" } } }) } }),
        row(5, "compaction", json::object()),
        row(6, "seed", { { "chatId", "p" } }),
    });
    ASSERT_EQ(in.items.size(), 3u);
    EXPECT_EQ(in.items[0],
        user_item("The conversation history before this point was compacted into the following "
                  "summary:\n\n<summary>\nS\n</summary>"));
    EXPECT_EQ(in.items[1], user_item("Message Type: MESSAGE"));
    EXPECT_EQ(in.items[2],
        user_item("The conversation history before this point was compacted into the following "
                  "summary:\n\n<summary>\n\n</summary>"));
    EXPECT_EQ(in.ranges[3], (InputRange { 6, 3, 3 }));
}

// The name is escaped as in JSON, so its quotes and backslash cannot end the quoted field early,
// while the body keeps its line break. An empty list or null leaves the message as it was.
TEST(SkillSelectionText, BlocksIdsAndText)
{
    json a = { { "id", "a1" }, { "name", "say \"hi\"\\" }, { "path", "/s/a" }, { "baseDir", "/s" },
        { "contentHash", "h1" }, { "body", "line1\nline2" }, { "arguments", "" } };
    json b = { { "name", "b" }, { "body", "B" } };
    json c = { { "id", "c3" } };
    EXPECT_EQ(skill_selection_text("msg", json::array(), "t1"), "msg");
    EXPECT_EQ(skill_selection_text("msg", json(), "t1"), "msg");
    EXPECT_EQ(skill_selection_text("msg", json::array({ a }), "t1"),
        "Explicit user skill selection \"say \\\"hi\\\"\\\\\", turn t1, source \"/s/a\", SHA256 h1. Relative "
        "references use "
        "\"/s\". This grants no additional tools.\nline1\nline2\nSkill arguments: \n\nCurrent explicit selection IDs: "
        "a1\n\nmsg");
    // Skill b has no id, so it gets a block but no entry in the ID list. Its other missing fields
    // become empty strings rather than an error.
    std::string two = skill_selection_text("m", json::array({ a, b, c }), "");
    EXPECT_NE(
        two.find("Explicit user skill selection \"b\", turn , source \"\", SHA256 . Relative references use \"\"."),
        std::string::npos);
    EXPECT_NE(two.find("Current explicit selection IDs: a1, c3\n\nm"), std::string::npos);
}

// The text before the JSON stays, the JSON is written again with two spaces of indent, and
// chatTitle goes at both depths where it occurs.
TEST(AttachmentText, PrettyPrintsTheNoteWithoutChatTitles)
{
    json body = { { "knowledgeAttachment", true },
        { "text", "Note attached:\n{\"chatTitle\":\"x\",\"a\":[{\"chatTitle\":\"y\",\"b\":1}]}" } };
    EXPECT_EQ(attachment_text_for_agent(body), "Note attached:\n{\n  \"a\": [\n    {\n      \"b\": 1\n    }\n  ]\n}");
    // Without the flag the text comes back unchanged, chat titles included. With it, text that
    // holds no JSON does too.
    body["knowledgeAttachment"] = false;
    EXPECT_EQ(attachment_text_for_agent(body), body["text"]);
    EXPECT_EQ(
        attachment_text_for_agent({ { "knowledgeAttachment", true }, { "text", "no json\nhere" } }), "no json\nhere");
    EXPECT_EQ(attachment_text_for_agent({ { "knowledgeAttachment", true }, { "text", "one line" } }), "one line");
    EXPECT_EQ(attachment_text_for_agent({ { "text", 5 } }), "");
}

// A request text of long items is made at its size: grown by doubling, it ended with room for
// almost as much again and was held about twice while it grew (and made again when the request's
// end was appended to a text made only at its size). Short items are written as before.
TEST(ContextAssembly, ALongRequestTextIsMadeAtItsSize)
{
    const std::string long_text(3u << 20, 'x');
    // The quote and line break at the end each take two characters once escaped, so a size taken
    // from the raw text would be too small.
    const json message = { { "type", "message" }, { "role", "assistant" },
        { "content", json::array({ { { "type", "output_text" }, { "text", long_text + "\"\n" } } }) } };
    for (bool long_one : { true, false }) {
        std::vector<Row> rows {
            row(1, "user", { { "text", "go" }, { "turn", "T1" } }),
            row(2, "assistant",
                { { "items", json::array({ long_one ? message : call_item("c1"), call_item("c2") }) } }),
            row(3, "tool", { { "callId", "c2" }, { "output", "out" } }),
            row(4, "user", { { "text", "next" }, { "turn", "T2" } }),
        };
        SettledInput settled;
        // Room for what the caller appends (the request's end) comes with it.
        const std::string rest = input_text_after_settled(rows, settled, false, 64);
        std::string want;
        for (const auto& item : rows_to_input(rows).items)
            want += (want.empty() ? "" : ",") + dump_json(item);
        // The text may be split between settled.text and rest. Neither part holds the comma
        // between them, so it is added here when there is a settled part.
        EXPECT_EQ(settled.text.empty() ? rest : settled.text + "," + rest, want);
        if (long_one) {
            // The capacity must cover the 64 bytes asked for and may exceed that by at most 8,
            // which growth by doubling would not meet.
            EXPECT_GE(rest.capacity(), rest.size() + 64);
            EXPECT_LE(rest.capacity(), rest.size() + 64 + 8) << rest.size();
        }
    }
}
