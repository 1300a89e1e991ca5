// Agent updates as rows: streamed text with held-back secrets, tool rows, plans, and the end of a
// prompt.
#include <gtest/gtest.h>

#include "acp/rows.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/event_drain.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::acp;

namespace {

// Feeds agent updates to a row writer and reads back the rows it stored. Text and thoughts gather
// in an open assistant row, a tool call closes that row and takes the next number, and finishing
// the turn settles what is still open. The writer keeps the open row, the held-back text and the
// known tool calls between updates, so the order of calls decides each row number a test looks up.
// The fixture's clock makes every piece due for storing; the test of the storing rate replaces it
// with one moved by hand.
json chunk(const std::string& text, const char* kind = "agent_message_chunk")
{
    return json { { "sessionUpdate", kind }, { "content", { { "type", "text" }, { "text", text } } } };
}

// A clock that moves two seconds at every look: every piece of text is due to be stored.
class LeapingClock final : public Clock {
public:
    // The time moves inside a const method, hence the mutable field: the first look gives two
    // seconds, the next four.
    SteadyTime now() const override { return at_ += std::chrono::seconds(2); }
    // Returns at once and leaves the time as it was.
    awaitable<bool> sleep_until(SteadyTime) override { co_return true; }

private:
    mutable SteadyTime at_ {};
};

class AcpRows : public ::testing::Test {
protected:
    AcpRows() { w_.clock = std::make_shared<LeapingClock>(); }
    // The row must exist: the result is dereferenced unchecked.
    Row row(std::int64_t seq) { return *get_row(th_.db(), chat_, seq); }
    vindo::test::TestHub th_;
    // The order of these members matters: the chat is made in the hub above it, and the writer
    // needs both.
    std::string chat_ = th_.make_chat();
    AcpRowWriter w_ = acp_row_writer(th_.shared(), chat_, make_secret_list({ "sk-secret" }));
};

TEST_F(AcpRows, TextToolTextMakesTwoAssistantRowsAndHidesSecrets)
{
    // "sk-" may begin "sk-secret", so it is held back and only "hello " is stored. The next piece
    // completes the secret, and the mask takes the place of both parts.
    ASSERT_TRUE(apply_acp_update(w_, chunk("hello sk-")));
    auto first = row(1);
    EXPECT_EQ(first.body["text"], "hello ");
    ASSERT_TRUE(apply_acp_update(w_, chunk("secret!")));
    EXPECT_EQ(row(1).body["text"], "hello [redacted]!");
    // The thought joins the open row instead of making one, which is why the tool call after it is
    // row 2.
    ASSERT_TRUE(apply_acp_update(w_, chunk("thinking", "agent_thought_chunk")));
    ASSERT_TRUE(apply_acp_update(w_, json { { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" } }));
    EXPECT_EQ(row(1).status, "done");
    auto tool = row(2);
    EXPECT_EQ(tool.status, "running");
    // The call id is built from the chat and the row number, not from the agent's "t1". Name,
    // title and status are defaults, as the update gave none.
    EXPECT_EQ(dump_json(tool.body),
        R"({"acp":true,"callId":"acp-)" + chat_
            + R"(-2","name":"other","output":"","status":"pending","title":"Agent tool"})");
    json update
        = json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","kind":"edit",
        "content":[{"type":"diff","path":"a.txt","oldText":"x","newText":"y sk-secret"}],
        "locations":[{"path":"a.txt","line":0},{"path":"b","line":-1},{"path":"c","line":1.5}],"rawInput":{"a":1}})");
    ASSERT_TRUE(apply_acp_update(w_, update));
    tool = row(2);
    EXPECT_EQ(tool.status, "done");
    EXPECT_EQ(tool.body["name"], "edit");
    EXPECT_EQ(
        tool.body["output"], "a.txt\n--- before\nx\n+++ after\ny [redacted]\n\na.txt:0\n\nb\n\nc\n\nInput: {\"a\":1}");
    // Text after a tool opens a new row, 3, and the second tool is row 4. That tool closed the
    // text, so the finish has no open row to write to and adds row 5 for the usage.
    ASSERT_TRUE(apply_acp_update(w_, chunk("more")));
    ASSERT_TRUE(apply_acp_update(w_, json { { "sessionUpdate", "tool_call" }, { "toolCallId", "t2" } }));
    // Token counts are read under either spelling, "inputTokens" or "output_tokens"; those not
    // given are stored as null.
    json answer = json::parse(R"({"stopReason":"end_turn","_meta":{"usage":{"inputTokens":10,"output_tokens":5}}})");
    ASSERT_TRUE(finish_acp_turn(w_, answer, { 7 }));
    auto last = row(5);
    EXPECT_EQ(last.kind, "assistant");
    EXPECT_EQ(last.status, "done");
    EXPECT_EQ(dump_json(last.body["usage"]), R"({"cachedInput":null,"input":10,"output":5,"reasoning":null})");
    EXPECT_EQ(dump_json(last.body["spend"]), R"({"cost":"missing","input":10,"output":5})");
    EXPECT_EQ(last.body["acpInputSeqs"], json::array({ 7 }));
    // This tool never reported an end, so the finish closes it as cancelled even though the turn
    // itself ended normally.
    EXPECT_EQ(row(4).status, "stopped");
    EXPECT_EQ(row(4).body["status"], "cancelled");
    // The input rows are noted on the turn's last assistant row, not on the earlier ones.
    EXPECT_FALSE(row(3).body.contains("acpInputSeqs"));
}

TEST_F(AcpRows, PlansErrorsAndLimits)
{
    json plan = json::parse(
        R"({"sessionUpdate":"plan","entries":[{"status":"completed","content":"one"},{"content":"two"}]})");
    ASSERT_TRUE(apply_acp_update(w_, plan));
    // Each entry is a line of its own, and one without a status reads as pending.
    EXPECT_EQ(row(1).body["text"], "completed \u00B7 one\npending \u00B7 two");
    // An id that is too long gets the same error as one that is absent.
    EXPECT_EQ(apply_acp_update(w_, json { { "sessionUpdate", "tool_call" }, { "toolCallId", std::string(1025, 'x') } })
                  .error()
                  .message,
        "ACP tool update has no toolCallId");
    EXPECT_EQ(apply_acp_update(w_, json { { "sessionUpdate", "tool_call" }, { "toolCallId", "t" }, { "title", 3 } })
                  .error()
                  .message,
        "ACP tool titles and statuses must be text");
    EXPECT_EQ(apply_acp_update(w_, json { { "sessionUpdate", "tool_call" }, { "toolCallId", "t" }, { "content", "x" } })
                  .error()
                  .message,
        "ACP tool content and locations must be lists");
    // This text lands in row 2, right after the plan, so the three refused tool updates above
    // stored nothing. Its "sk-sec" is held until the finish, which releases it because the secret
    // was never completed.
    ASSERT_TRUE(apply_acp_update(w_, chunk("half sk-sec")));
    ASSERT_TRUE(finish_acp_turn(w_, fail("acp_closed", "The ACP agent exited"), {}));
    auto last = row(2);
    EXPECT_EQ(last.status, "error");
    EXPECT_EQ(last.body["text"], "half sk-sec");
    EXPECT_EQ(dump_json(last.body["error"]), R"({"code":"acp_closed","message":"The ACP agent exited"})");
    EXPECT_EQ(dump_json(last.body["spend"]), R"({"cost":"interrupted"})");

    // A separate writer has a count of its own and works with no secret list. Updates of an
    // unknown kind are accepted but still counted: one filler is just over 8 MiB, so the second
    // passes 16 MiB.
    AcpRowWriter big = acp_row_writer(th_.shared(), chat_, nullptr);
    json filler { { "sessionUpdate", "other" }, { "x", std::string(8 * 1024 * 1024, 'a') } };
    ASSERT_TRUE(apply_acp_update(big, filler));
    EXPECT_EQ(apply_acp_update(big, filler).error(),
        (ApiError { "acp_limit", "The ACP turn produced more than 16 MiB of updates" }));
}

TEST_F(AcpRows, StreamedTextIsStoredAboutOnceASecondAndWholeAtTheEnd)
{
    auto clock = std::make_shared<ManualClock>();
    w_.clock = clock;
    EventReceiver events = subscribe_events(*th_.hub().bus);
    std::string sent;
    // Quotes, a backslash, a newline, a control character and a two-byte letter test the escaping
    // of the stored JSON; the number makes each piece different.
    auto piece = [](int i) { return "p" + std::to_string(i) + " \"\u00e9\"\\\n\x01 "; };
    // Two hundred pieces over five seconds: each is shown at once, the row is stored five times.
    int stores = 0;
    std::string last_stored;
    for (int i = 0; i < 200; ++i) {
        clock->advance(std::chrono::milliseconds(25));
        ASSERT_TRUE(apply_acp_update(w_, chunk(piece(i))));
        sent += piece(i);
        // Every piece adds text, so a changed row means a store. If the first is at 25 ms, the
        // next fall due near 1025, 2025, 3025 and 4025 ms, which makes five before the last piece
        // at 5000 ms.
        if (std::string now = row(1).body["text"]; now != last_stored) {
            ++stores;
            last_stored = now;
            // What is stored is all the text so far, as JSON the row reads back exactly.
            EXPECT_EQ(now, sent);
        }
    }
    EXPECT_GE(stores, 4);
    EXPECT_LE(stores, 5);
    EXPECT_EQ(row(1).status, "streaming");
    std::string shown;
    int deltas = 0;
    for (const auto& e : vindo::test::drain_events(events))
        if (e["ev"] == "row.delta") {
            shown += e["text"].get<std::string>();
            ++deltas;
        }
    // One event for each piece, and joined they give the whole text, though the row was stored far
    // less often.
    EXPECT_EQ(deltas, 200);
    EXPECT_EQ(shown, sent);

    // The text since the last store is in the row once it ends, here by a stop.
    ASSERT_TRUE(apply_acp_update(w_, chunk("tail", "agent_thought_chunk")));
    // The code "stopped" ends the row as stopped, where another failure, such as "acp_closed",
    // ends it as an error. Either way the unstored text is written first.
    ASSERT_TRUE(finish_acp_turn(w_, fail("stopped", "The ACP turn stopped"), {}));
    Row last = row(1);
    EXPECT_EQ(last.status, "stopped");
    EXPECT_EQ(last.body["text"], sent);
    EXPECT_EQ(last.body["reasoning"], "tail");
}

} // namespace

// Text that may begin a secret is never shown before it is known not to be one, however a tool
// call cuts the text.
TEST_F(AcpRows, TextHeldBackForASecretStaysHeldAcrossAToolCall)
{
    ASSERT_TRUE(apply_acp_update(w_, chunk("key=sk-se")));
    EXPECT_EQ(row(1).body["text"], "key=");
    ASSERT_TRUE(apply_acp_update(w_, json { { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" } }));
    EXPECT_EQ(row(1).body["text"], "key=");
    EXPECT_EQ(row(1).status, "done");
    // The held "sk-se" and this "cret" form the secret, so the mask goes to row 3, the text row
    // after the tool, and row 1 stays as it was closed.
    ASSERT_TRUE(apply_acp_update(w_, chunk("cret done")));
    EXPECT_EQ(row(3).body["text"], "[redacted] done");

    // Nothing follows the call: the held text is released at the turn's end, unchanged.
    ASSERT_TRUE(apply_acp_update(w_, chunk(" then sk")));
    ASSERT_TRUE(apply_acp_update(w_, json { { "sessionUpdate", "tool_call" }, { "toolCallId", "t2" } }));
    EXPECT_EQ(row(3).body["text"], "[redacted] done then ");
    ASSERT_TRUE(finish_acp_turn(w_, json { { "stopReason", "end_turn" } }, { 1 }));
    // Row 4 is the second tool. The held "sk" needs a row to go to, so the finish makes one that
    // has nothing else as its text.
    EXPECT_EQ(row(5).body["text"], "sk");
}
