#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "engine/live_rows.hpp"
#include "run_fixture.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"

namespace vindo::test {
namespace {

using engine::CallArgumentsDelta;
using engine::CallDelta;
using engine::ReasoningDelta;
using engine::RetryDelta;
using engine::TextDelta;
using engine::UsageDelta;

struct LiveRows : ::testing::Test {
    RunFixture f;
    std::string chat = f.make_connected_chat();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    StreamingReply placeholder()
    {
        StreamingReply s = new_streaming_reply(chat, 0, "m1", clock);
        auto row = append_row(*f.hub().db, chat, "assistant", "streaming", reply_row_body(s, "m1"));
        EXPECT_TRUE(row);
        s.seq = row->seq;
        return s;
    }
    Row stored(std::int64_t seq) { return *get_row(*f.hub().db, chat, seq); }
};

TEST_F(LiveRows, EveryDeltaIsPublishedAndTheRowIsSavedAboutOnceASecond)
{
    StreamingReply s = placeholder();
    int saves = 0;
    std::string last_saved_text;
    for (int i = 0; i < 50; ++i) {
        clock->advance(std::chrono::milliseconds(100));
        publish_reply_delta(f.hub(), s, TextDelta { "p" + std::to_string(i) + " " });
        Row row = stored(s.seq);
        if (row.body["text"] != last_saved_text) {
            ++saves;
            last_saved_text = row.body["text"];
        }
    }
    EXPECT_GE(saves, 4);
    EXPECT_LE(saves, 5);
    ASSERT_TRUE(eventually([&] { return f.events_named("row.delta").size() == 50; }));
    auto deltas = f.events_named("row.delta");
    EXPECT_EQ(deltas[0], json({ { "chatId", chat }, { "ev", "row.delta" }, { "seq", s.seq }, { "text", "p0 " } }));
}

TEST_F(LiveRows, DeltaKindsUpdateTheStateAndUsageIsSilent)
{
    StreamingReply s = placeholder();
    publish_reply_delta(f.hub(), s, ReasoningDelta { "think" });
    publish_reply_delta(f.hub(), s, CallDelta { "c1", "read", 0 });
    publish_reply_delta(f.hub(), s, CallArgumentsDelta { 0, "{\"pa" });
    publish_reply_delta(f.hub(), s, CallArgumentsDelta { 0, "th\":1}" });
    publish_reply_delta(f.hub(), s, CallArgumentsDelta { 3, "lost" });
    publish_reply_delta(f.hub(), s, RetryDelta { "rate limited", 2000, 1 });
    publish_reply_delta(f.hub(), s, UsageDelta { json { { "total_tokens", 5 } } });
    EXPECT_EQ(reply_row_body(s, "m1"),
        json({ { "calls",
                   json::array({ json { { "arguments", "{\"path\":1}" }, { "id", "c1" }, { "name", "read" } } }) },
            { "model", "m1" }, { "reasoning", "think" }, { "text", "" } }));
    EXPECT_EQ(s.usage["total_tokens"], 5);
    ASSERT_TRUE(eventually([&] { return f.events_named("row.delta").size() == 6; }));
    auto d = f.events_named("row.delta");
    EXPECT_EQ(d[1]["call"], json({ { "id", "c1" }, { "index", 0 }, { "name", "read" } }));
    EXPECT_EQ(d[4]["call"], json({ { "args", "lost" }, { "index", 3 } }));
    EXPECT_EQ(d[5]["retry"], json({ { "attempt", 1 }, { "reason", "rate limited" }, { "wait", 2000 } }));
}

TEST_F(LiveRows, TheSavedRowIsTheBodyItsPiecesMakeEvenWhenAPieceEndsInsideACharacter)
{
    StreamingReply s = placeholder();
    // "é" (C3 A9) and "€" (E2 82 AC) cut between pieces; quotes, backslashes and control bytes
    // that JSON escapes; a byte that is no UTF-8 at all.
    const std::vector<engine::ReplyDelta> deltas { TextDelta { "caf\xC3" }, TextDelta { "\xA9 \"q\" \\ \x01\n" },
        ReasoningDelta { "\xE2\x82" }, ReasoningDelta { "\xAC\tok" }, CallDelta { "c\"1", "edit", 0 },
        CallArgumentsDelta { 0, "{\"a\":\"\xE2" }, TextDelta { "bad \xFF end" },
        CallArgumentsDelta { 0, "\x82\xAC\"}" } };
    // What the row can hold of a text: a character whose other bytes are still to come waits
    // for them, so that a stored piece never ends inside one.
    const auto whole
        = [](const GrowingText& t) { return t.value.substr(0, t.value.size() - unfinished_character(t.value)); };
    for (const auto& delta : deltas) {
        clock->advance(std::chrono::milliseconds(1100));
        publish_reply_delta(f.hub(), s, delta);
        EXPECT_EQ(reply_row_text(s), dump_json(reply_row_body(s, "m1")));
        // Every piece came more than a second after the last save: the row holds all of it.
        json expected = reply_row_body(s, "m1");
        expected["text"] = whole(s.text);
        expected["reasoning"] = whole(s.reasoning);
        for (std::size_t i = 0; i < s.calls.size(); ++i)
            expected["calls"][i]["arguments"] = whole(s.calls[i].arguments);
        EXPECT_EQ(dump_json(stored(s.seq).body), dump_json(expected));
        EXPECT_EQ(dump_json(page_rows(*f.hub().db, chat, std::nullopt, std::nullopt, 10, 1 << 20)->rows.back().body),
            dump_json(expected));
    }
    EXPECT_EQ(reply_row_body(s, "m1")["calls"][0]["arguments"], "{\"a\":\"\u20ac\"}");
}

// A second that brought more than one piece holds (a reply sent at once) is stored a piece at a
// time, one right after the other, each cut where no character or escape is split: the row read
// back is the body that streamed, byte for byte.
TEST_F(LiveRows, ALongBurstIsStoredAsPiecesThatAddUpToItsBody)
{
    // Texts of megabytes: where they differ, not the whole of both.
    const auto same = [](const std::string& a, const std::string& b) -> ::testing::AssertionResult {
        if (a == b)
            return ::testing::AssertionSuccess();
        const auto at = static_cast<std::size_t>(
            std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin());
        const std::size_t from = at < 40 ? 0 : at - 40;
        return ::testing::AssertionFailure()
            << "sizes " << a.size() << " and " << b.size() << ", first apart at " << at << ": "
            << dump_json(json(a.substr(from, 80))) << " / " << dump_json(json(b.substr(from, 80)));
    };
    StreamingReply s = placeholder();
    std::string text;
    // Multi-byte characters and escapes all along, so that some land on every cut.
    while (text.size() < 2 * kStoredPieceText + 5000)
        text += "caf\xC3\xA9 \xE2\x82\xAC \"q\" \\ \x01\t\xF0\x9F\x98\x80 line\n";
    publish_reply_delta(f.hub(), s, CallDelta { "c1", "write", 0 });
    publish_reply_delta(f.hub(), s, CallArgumentsDelta { 0, text.substr(0, kStoredPieceText / 2) });
    publish_reply_delta(f.hub(), s, ReasoningDelta { text.substr(7, kStoredPieceText / 3) });
    publish_reply_delta(f.hub(), s, TextDelta { text + "\xE2\x82" });
    clock->advance(std::chrono::milliseconds(1100));
    std::vector<std::string> pieces;
    while (auto save = take_due_reply_save(s)) {
        // What is left is due at once, without waiting for the next second.
        ASSERT_LE(next_reply_save(s).value_or(clock->now()), clock->now());
        pieces.push_back(save->piece);
        ASSERT_TRUE(store_streaming_piece(*f.hub().db, chat, s.seq, save->piece));
    }
    EXPECT_GE(pieces.size(), 3u);
    for (const auto& piece : pieces)
        EXPECT_LT(piece.size(), 2 * kStoredPieceText);
    EXPECT_FALSE(next_reply_save(s));
    // A character still being received waits for its last bytes.
    const auto expected = [&] {
        const auto whole
            = [](const GrowingText& t) { return t.value.substr(0, t.value.size() - unfinished_character(t.value)); };
        json body = reply_row_body(s, "m1");
        body["text"] = whole(s.text);
        body["reasoning"] = whole(s.reasoning);
        body["calls"][0]["arguments"] = whole(s.calls[0].arguments);
        return dump_json(body);
    };
    EXPECT_EQ(s.text.value.size() - unfinished_character(s.text.value), text.size());
    EXPECT_TRUE(same(dump_json(stored(s.seq).body), expected()));
    publish_reply_delta(f.hub(), s, TextDelta { "\xAC!" });
    clock->advance(std::chrono::milliseconds(1100));
    save_reply_when_due(f.hub(), s);
    EXPECT_TRUE(same(dump_json(stored(s.seq).body), expected()));
    EXPECT_TRUE(same(reply_row_text(s), dump_json(reply_row_body(s, "m1"))));
}

// A save the storage refuses is made again a second later with everything not yet stored, calls
// that opened in it included: the row never shows what came after a part it lacks.
TEST_F(LiveRows, ARefusedSaveIsMadeAgainWithEverythingNotYetStored)
{
    StreamingReply s = placeholder();
    publish_reply_delta(f.hub(), s, TextDelta { "A0 " });
    clock->advance(std::chrono::milliseconds(1100));
    publish_reply_delta(f.hub(), s, TextDelta { "A1 " });
    ASSERT_EQ(stored(s.seq).body["text"], "A0 A1 ");

    publish_reply_delta(f.hub(), s, CallDelta { "c1", "read", 0 });
    publish_reply_delta(f.hub(), s, CallArgumentsDelta { 0, "{\"pa" });
    publish_reply_delta(f.hub(), s, TextDelta { "A2 " });
    clock->advance(std::chrono::milliseconds(1100));
    auto refused = take_due_reply_save(s);
    ASSERT_TRUE(refused);
    refused_reply_save(s, *refused);
    // Not at once: the storage is given a second.
    EXPECT_FALSE(take_due_reply_save(s));
    publish_reply_delta(f.hub(), s, CallArgumentsDelta { 0, "th\":1}" });
    publish_reply_delta(f.hub(), s, TextDelta { "A3 " });
    clock->advance(std::chrono::milliseconds(1100));
    publish_reply_delta(f.hub(), s, TextDelta { "A4 " });
    const json body = stored(s.seq).body;
    EXPECT_EQ(body["text"], "A0 A1 A2 A3 A4 ");
    EXPECT_EQ(
        body["calls"], json::array({ json { { "arguments", "{\"path\":1}" }, { "id", "c1" }, { "name", "read" } } }));
}

// What one second's save costs is what came in that second: a reply streaming for minutes writes
// about its own size, not its size again every second.
TEST_F(LiveRows, AReplyThatStreamsLongWritesAboutItsOwnSize)
{
    const auto written = [] {
        std::ifstream io("/proc/self/io");
        for (std::string key; io >> key;) {
            double value = 0;
            io >> value;
            if (key == "wchar:")
                return value;
        }
        return 0.0;
    };
    StreamingReply s = placeholder();
    const std::string piece(8192, 'w');
    const double before = written();
    for (int second = 0; second < 120; ++second) {
        clock->advance(std::chrono::milliseconds(1001));
        publish_reply_delta(f.hub(), s, TextDelta { piece });
    }
    auto done = update_row(*f.hub().db, chat, s.seq, "done", reply_row_body(s, "m1"));
    ASSERT_TRUE(done);
    const double text = 120.0 * 8192;
    // Each byte goes to the log as a piece and as the final body, and from there to the file.
    EXPECT_LT(written() - before, 6 * text);
    EXPECT_EQ(stored(s.seq).body["text"].get_ref<const std::string&>().size(), 120u * 8192);
}

TEST_F(LiveRows, ClosingAReplyKeepsTheTextAndMarksHowItEnded)
{
    StreamingReply s = placeholder();
    publish_reply_delta(f.hub(), s, TextDelta { "half" });
    auto stopped = close_reply_row(f.hub(), s, reply_row_body(s, "m1"), ApiError { "stopped", "Stopped" });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->kind, TurnOutcome::Kind::Stopped);
    Row row = stored(s.seq);
    EXPECT_EQ(row.status, "stopped");
    EXPECT_EQ(row.body["text"], "half");
    EXPECT_FALSE(row.body.contains("error"));

    StreamingReply e = placeholder();
    auto failed = close_reply_row(f.hub(), e, reply_row_body(e, "m1"), ApiError { "provider", "Bad gateway" });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, TurnOutcome::Kind::Failed);
    EXPECT_EQ(failed->text, "Bad gateway");
    EXPECT_EQ(stored(e.seq).body["error"], json({ { "code", "provider" }, { "message", "Bad gateway" } }));
    ASSERT_TRUE(eventually([&] { return f.events_named("row.updated").size() == 2; }));
}

TEST_F(LiveRows, ToolRowsAndNotices)
{
    engine::ToolCall call { "c9", "grep", "{}" };
    auto row = add_tool_row(f.hub(), chat, call, json::object(),
        engine::Outcome { "Not run: the owner stopped the turn.", json { { "skipped", true } }, true });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "error");
    EXPECT_EQ(row->body,
        json({ { "args", json::object() }, { "callId", "c9" }, { "details", { { "skipped", true } } },
            { "isError", true }, { "name", "grep" }, { "output", "Not run: the owner stopped the turn." } }));
    auto ok = add_tool_row(f.hub(), chat, call, nullptr, engine::Outcome { "fine", nullptr, false });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, "done");
}

TEST_F(LiveRows, ToolOutputIsThrottledAndNeverSplitsACharacter)
{
    auto sink = new_tool_output_sink(f.shared_hub(), chat, 7, clock);
    push_tool_output(sink, "line 1\n");
    clock->advance(std::chrono::milliseconds(10));
    push_tool_output(sink, "line 2\n");
    clock->advance(std::chrono::milliseconds(71)); // 81 ms since the sink began
    // "é" is C3 A9: the piece ends in the middle of it.
    push_tool_output(sink, "line 3 \xC3");
    clock->advance(std::chrono::milliseconds(90));
    push_tool_output(sink, "\xA9!\n");
    push_tool_output(sink, std::string(40000, 'x')); // over 32 KiB goes out at once
    push_tool_output(sink, "tail \xFF");
    flush_tool_output(sink);
    ASSERT_TRUE(eventually([&] { return f.events_named("tool.output").size() == 4; }));
    auto out = f.events_named("tool.output");
    EXPECT_EQ(out[0]["text"], "line 1\nline 2\nline 3 ");
    EXPECT_EQ(out[0]["seq"], 7);
    EXPECT_EQ(out[1]["text"], "\xC3\xA9!\n");
    EXPECT_EQ(out[2]["text"].get<std::string>().size(), 40000u);
    EXPECT_EQ(out[3]["text"], "tail \xEF\xBF\xBD");
}

struct ContinuationCase {
    const char* name;
    std::vector<std::pair<std::string, json>> rows; // kind, body (status done)
    bool expected;
};

class Continuation : public ::testing::TestWithParam<ContinuationCase> { };

TEST_P(Continuation, FollowsTheLastRowBeforeNotices)
{
    RunFixture f;
    const std::string chat = f.make_connected_chat();
    for (const auto& [kind, body] : GetParam().rows)
        f.t.add_row(chat, kind, body);
    auto r = needs_continuation(f.hub(), chat);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, GetParam().expected);
}

const json kUser = { { "text", "hi" }, { "images", json::array() } };
const json kNotice = { { "level", "info" }, { "text", "n" } };
const json kDone = { { "text", "done" }, { "calls", json::array() } };
const json kWithCalls = { { "text", "" }, { "calls", json::array({ json { { "id", "c" } } }) } };

INSTANTIATE_TEST_SUITE_P(Engine, Continuation,
    ::testing::Values(ContinuationCase { "NoRows", {}, false },
        ContinuationCase {
            "FinishedReplyThenNotice", { { "user", kUser }, { "assistant", kDone }, { "notice", kNotice } }, false },
        ContinuationCase { "UserRow", { { "assistant", kDone }, { "user", kUser } }, true },
        ContinuationCase { "ReplyWithCalls", { { "user", kUser }, { "assistant", kWithCalls } }, true },
        ContinuationCase { "ToolRow", { { "assistant", kWithCalls }, { "tool", json { { "output", "x" } } } }, true },
        ContinuationCase { "OnlyNotices", { { "notice", kNotice } }, false },
        // A compaction that kept nothing leaves only its checkpoint in the context: nothing to continue.
        ContinuationCase { "OnlyACheckpoint",
            { { "user", kUser }, { "assistant", kDone },
                { "compaction", json { { "summary", "s" }, { "keepFrom", 100 } } } },
            false },
        ContinuationCase { "CheckpointThenUserRow",
            { { "user", kUser }, { "compaction", json { { "summary", "s" }, { "keepFrom", 100 } } },
                { "user", kUser } },
            true }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vindo::test
