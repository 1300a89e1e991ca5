/*
 * Drives the code that turns a provider's events into a finished reply. Events are applied in
 * stream order to a ReplyAssembler, which gathers text, reasoning, calls and usage and returns the
 * deltas to pass on, or an error; finish_reply then builds the reply and fails if no final event
 * was applied. Table-driven suites cover how failure events and failed HTTP answers become error
 * codes and messages. Further tests read call arguments back from a stored body and check that
 * reading the raw stream in chunks gives the same reply as applying whole events.
 */
#include <gtest/gtest.h>

#include "engine/provider_error.hpp"
#include "engine/reply.hpp"
#include "engine/reply_stream.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

// Applies each event (JSON text) and gathers the deltas; stops at the first failure.
struct Fed {
    // On failure these are the deltas of the events before the failing one.
    std::vector<ReplyDelta> deltas;
    // Empty when every event was applied.
    std::optional<ApiError> error;
};

// Takes the assembler by reference, so its state stays with the caller, who can go on to
// finish_reply or look into its entries.
Fed feed(ReplyAssembler& a, std::initializer_list<const char*> events)
{
    Fed f;
    for (const char* e : events) {
        auto r = apply_response_event(a, json::parse(e));
        if (!r) {
            f.error = r.error();
            return f;
        }
        f.deltas.insert(f.deltas.end(), r->begin(), r->end());
    }
    return f;
}

// Adds no separators of its own, so a blank line in the result must have come from the deltas
// themselves.
std::string reasoning_of(const std::vector<ReplyDelta>& ds)
{
    std::string s;
    for (const auto& d : ds)
        if (auto* r = std::get_if<ReasoningDelta>(&d))
            s += r->piece;
    return s;
}

TEST(ReplyAssembly, TextDeltasWithoutFinalOutput)
{
    // The same deltas are read with and without a message item announced first. The text must be
    // equal in both; only the replayed items differ.
    for (bool announced : { false, true }) {
        ReplyAssembler a;
        if (announced) {
            ASSERT_TRUE(apply_response_event(
                a, json::parse(R"({"type":"response.output_item.added","item":{"type":"message"}})")));
        }
        auto f = feed(a,
            { R"({"type":"response.created","response":{"id":"r1"}})",
                R"({"type":"response.output_text.delta","delta":"Hel"})",
                R"({"type":"response.output_text.delta","delta":"lo"})",
                R"({"type":"response.completed","response":{"usage":{"input_tokens":3}}})" });
        ASSERT_FALSE(f.error);
        // Two text deltas and one for the usage in the final event; response.created gives none.
        ASSERT_EQ(f.deltas.size(), 3u);
        EXPECT_EQ(std::get<TextDelta>(f.deltas[0]).piece, "Hel");
        EXPECT_EQ(std::get<UsageDelta>(f.deltas[2]).usage["input_tokens"], 3);
        auto r = finish_reply(a);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, "Hello");
        EXPECT_EQ(r->status, "completed");
        EXPECT_EQ(r->response_id, "r1");
        if (announced) {
            // The final event carries no output, so the announced item is rebuilt from the
            // streamed text. Without an announcement there is no item to rebuild, yet the text
            // still reaches the reply.
            ASSERT_EQ(r->output_items.size(), 1u);
            EXPECT_EQ(r->output_items[0],
                json::parse(
                    R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello"}]})"));
        } else {
            EXPECT_TRUE(r->output_items.empty());
        }
    }
}

TEST(ReplyAssembly, ReasoningSummaryParts)
{
    ReplyAssembler a;
    // A new summary part is set off by a blank line only when reasoning came before it, so the
    // first gives no leading gap. The empty final output leaves the streamed reasoning in place.
    auto f = feed(a,
        { R"({"type":"response.reasoning_summary_part.added"})",
            R"({"type":"response.reasoning_summary_text.delta","delta":"A"})",
            R"({"type":"response.reasoning_summary_part.added"})",
            R"({"type":"response.reasoning_summary_text.delta","delta":"B"})",
            R"({"type":"response.completed","response":{"output":[]}})" });
    ASSERT_FALSE(f.error);
    EXPECT_EQ(reasoning_of(f.deltas), "A\n\nB");
    auto r = finish_reply(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reasoning, "A\n\nB");
    // No event carried usage, which stays null and is not filled with zeros.
    EXPECT_TRUE(r->usage.is_null());
}

TEST(ReplyAssembly, FunctionCallsOrdinalsAndArguments)
{
    ReplyAssembler a;
    // Indexes 1 and 2 are announced as calls and 5 never is. The final event has no output, so the
    // calls have to come from what was gathered per index.
    auto f = feed(a,
        { R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"c1","name":"read"}})",
            R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{\"pa"})",
            R"({"type":"response.function_call_arguments.delta","output_index":5,"delta":"ignored"})",
            R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"c2","name":"ls"}})",
            R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{}"})",
            R"({"type":"response.function_call_arguments.done","output_index":1,"arguments":"{\"path\":\"x\"}"})",
            R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","call_id":"c2","name":"ls","arguments":"{\"d\":1}","id":"fc_2"}})",
            R"({"type":"response.completed","response":{}})" });
    ASSERT_FALSE(f.error);
    // A call and an arguments delta for each of the two calls. The done events, the piece for
    // index 5 and a final event without usage give none.
    ASSERT_EQ(f.deltas.size(), 4u);
    // Ordinals number the calls from 0 in order of appearance, whatever their output_index: index
    // 1 becomes ordinal 0 and index 2 becomes ordinal 1.
    EXPECT_EQ(std::get<CallDelta>(f.deltas[0]).ordinal, 0u);
    EXPECT_EQ(std::get<CallArgumentsDelta>(f.deltas[1]).piece, "{\"pa");
    EXPECT_EQ(std::get<CallDelta>(f.deltas[2]).ordinal, 1u);
    EXPECT_EQ(std::get<CallArgumentsDelta>(f.deltas[3]).ordinal, 1u);
    // The piece for an unannounced index is stored, but without an item it neither gives a delta
    // nor becomes a call.
    EXPECT_EQ(a.entries[5].arguments, "ignored");
    auto r = finish_reply(a);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->calls.size(), 2u);
    // The arguments from the done event replace the pieces, so the half-sent {"pa does not remain
    // in front of them.
    EXPECT_EQ(r->calls[0], (ToolCall { "c1", "read", "{\"path\":\"x\"}" }));
    // The finished item likewise overrides the streamed "{}".
    EXPECT_EQ(r->calls[1], (ToolCall { "c2", "ls", "{\"d\":1}" }));
    // The finished item is replayed exactly as sent, id included.
    EXPECT_EQ(r->output_items[1]["id"], "fc_2");
}

TEST(ReplyAssembly, FinalOutputDecidesTextReasoningAndCalls)
{
    ReplyAssembler a;
    // The final output contradicts what streamed and holds odd entries, to show which side wins
    // and what is skipped.
    auto f = feed(a,
        { R"({"type":"response.output_text.delta","delta":"streamed"})",
            R"({"type":"response.incomplete","response":{"id":"r9","incomplete_details":{"reason":"max_output_tokens"},"output":[
                {"type":"reasoning","summary":[{"text":"R1"},{"x":1},{"text":"R2"}]},
                {"type":"message","content":[{"text":"a"},{"text":"b"}]},
                {"type":"function_call","call_id":"c","name":"n"},
                {"type":"function_call","call_id":"d","name":"m","arguments":""},
                "junk", {"type":7}]}})" });
    ASSERT_FALSE(f.error);
    auto r = finish_reply(a);
    ASSERT_TRUE(r);
    // The parts of one message are joined without a gap, and "streamed" is gone because the final
    // output has text.
    EXPECT_EQ(r->text, "ab");
    // The summary entry without text is skipped and leaves no extra blank line.
    EXPECT_EQ(r->reasoning, "R1\n\nR2");
    ASSERT_EQ(r->calls.size(), 2u);
    // Missing arguments become an empty object, while arguments sent as an empty string stay
    // empty.
    EXPECT_EQ(r->calls[0].arguments, "{}");
    EXPECT_EQ(r->calls[1].arguments, "");
    // An incomplete response still counts as a reply; its status and reason tell it from a
    // completed one.
    EXPECT_EQ(r->status, "incomplete");
    EXPECT_EQ(r->incomplete_reason, "max_output_tokens");
    EXPECT_EQ(r->response_id, "r9");
    // The items are kept as received, including the two that are no usable output.
    EXPECT_EQ(r->output_items.size(), 6u);
}

// A finished item with the text that streamed lets that text go: wherever the reply still reads
// it (no final output, a final output without text, more text after the item, a replaced item),
// it comes out as it streamed.
TEST(ReplyAssembly, StreamedTextLetGoOfForItsItemStillReadsTheSame)
{
    // The two output_text parts join to "Hello", which equals the streamed text, so the assembler
    // can drop its own copy. The refusal between them does not count in that comparison but does
    // appear when the item itself is read.
    const std::string hello
        = R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"refusal","refusal":"x"},{"type":"output_text","text":"lo"}]}})";
    const std::string other
        = R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"Other"}]}})";
    // Its message has a text part that is empty, so the reply has to go back to the streamed text.
    const std::string empty_final
        = R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":""}]}]}})";
    const std::string text_final
        = R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"Final"}]}]}})";
    const std::string bare_final = R"({"type":"response.completed","response":{}})";
    const std::string more = R"({"type":"response.output_text.delta","output_index":0,"delta":" again"})";
    const struct {
        const char* name;
        std::vector<std::string> after; // events after the deltas "He" and "llo"
        // Whether the entry's text is expected to be empty right after the first of these events.
        bool let_go;
        std::string text;
        std::size_t items;
    } cases[] = {
        // The item's own text, its refusal included.
        { "no final output: the item is replayed", { hello, bare_final }, true, "Helxlo", 1 },
        { "final output without text: the streamed text", { hello, empty_final }, true, "Hello", 1 },
        { "final output with text", { hello, text_final }, true, "Final", 1 },
        { "text after the item", { hello, more, empty_final }, true, "Hello again", 1 },
        { "an item with other text keeps it", { other, empty_final }, false, "Hello", 1 },
        { "a replaced item gives the text back first", { hello, other, empty_final }, true, "Hello", 1 },
    };
    // In the last case the first item has taken over the text and the second reads "Other". The
    // text must be restored before the item is replaced, or "Hello" would be lost.
    for (const auto& c : cases) {
        ReplyAssembler a;
        // The deltas split the text as "He" and "llo", the item as "Hel" and "lo", so the match
        // has to be made on the joined text.
        ASSERT_TRUE(apply_response_event(
            a, json::parse(R"({"type":"response.output_text.delta","output_index":0,"delta":"He"})")));
        ASSERT_TRUE(apply_response_event(
            a, json::parse(R"({"type":"response.output_text.delta","output_index":0,"delta":"llo"})")));
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            ASSERT_TRUE(apply_response_event(a, json::parse(c.after[i]))) << c.name;
            // Checked after the first event only, because later ones may put the text back, as "
            // again" and the replaced item do.
            if (i == 0) {
                EXPECT_EQ(a.entries[0].text.empty(), c.let_go) << c.name;
            }
        }
        auto r = finish_reply(a);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->text, c.text) << c.name;
        EXPECT_EQ(r->output_items.size(), c.items) << c.name;
    }
}

// Text that streamed is no reply on its own: without a final event finish_reply gives an error,
// although each event before it was applied without one.
TEST(ReplyAssembly, StreamWithoutFinalEventIsNoReply)
{
    ReplyAssembler a;
    auto f = feed(a, { R"({"type":"response.output_text.delta","delta":"half"})" });
    ASSERT_FALSE(f.error);
    auto r = finish_reply(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError { "provider_stream", "The reply stream ended before the reply finished" }));
}

// A failure event as raw JSON, with the error code and the full message expected from it.
struct FailCase {
    const char* name;
    const char* event;
    const char* code;
    const char* message;
};

class ReplyFailure : public testing::TestWithParam<FailCase> { };

// A single failure event is enough; the assembler needs no earlier events to turn it into an
// error.
TEST_P(ReplyFailure, GivesTheProviderError)
{
    ReplyAssembler a;
    auto r = apply_response_event(a, json::parse(GetParam().event));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, GetParam().code);
    EXPECT_EQ(r.error().message, GetParam().message);
}

// A top-level message that is not text still decides: the nested "x" is not used and the general
// wording appears. The nested message counts only when the top-level one is absent. A failure
// about the context is reported as a 400 with context_overflow, the others as a 500, although
// these events carry no HTTP status.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyFailure,
    testing::Values(FailCase { "error_without_message", R"({"type":"error"})", "provider",
                        "The provider answered 500: The provider reported an error" },
        FailCase {
            "error_message", R"({"type":"error","message":"boom"})", "provider", "The provider answered 500: boom" },
        FailCase { "error_message_not_text", R"({"type":"error","message":3,"error":{"message":"x"}})", "provider",
            "The provider answered 500: The provider reported an error" },
        FailCase { "error_nested", R"({"type":"error","error":{"message":"nested"}})", "provider",
            "The provider answered 500: nested" },
        FailCase { "failed_context",
            R"({"type":"response.failed","response":{"error":{"code":"context_length_exceeded","message":"Your input exceeds the context window of this model"}}})",
            "context_overflow", "The provider answered 400: Your input exceeds the context window of this model" },
        FailCase { "failed_plain", R"({"type":"response.failed","response":{"error":{"code":"server_error"}}})",
            "provider", "The provider answered 500: The reply failed" }),
    [](const auto& info) { return std::string(info.param.name); });

// The usage must be stored before the error is returned, so that the tokens of a failed response
// are still known to whoever holds the assembler.
TEST(ReplyAssembly, FailedEventKeepsUsage)
{
    ReplyAssembler a;
    auto r
        = apply_response_event(a, json::parse(R"({"type":"response.failed","response":{"usage":{"input_tokens":9}}})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(a.usage["input_tokens"], 9);
}

// A failed HTTP answer with the code expected for it; text is what should follow the status in the
// message.
struct ErrorCase {
    const char* name;
    int status;
    std::string body;
    const char* code;
    std::string text;
};

class ProviderError : public testing::TestWithParam<ErrorCase> { };

// The message has one form for every case, so the table gives only its last part. With an empty
// body it ends right after the colon and space.
TEST_P(ProviderError, Classifies)
{
    const auto& c = GetParam();
    auto e = provider_error(c.status, c.body);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, "The provider answered " + std::to_string(c.status) + ": " + c.text);
}

// 6 + 600 + 7 = 613 characters, longer than the 500 that a message keeps, so the closing tag is
// cut off.
const std::string kHtml = "<html>" + std::string(600, 'x') + "</html>";
// The message member exists but is a number. It still keeps detail from being used, and the whole
// body is shown instead.
const std::string kNumberMessage = R"({"message":5,"detail":"d"})";

// Status 401 or 403 decides before the wording does, so "context too long" under 403 stays
// provider_auth. The 500 limit counts characters, not bytes: 499 letters and the first two-byte
// character are kept, 501 bytes in all, with no character split.
INSTANTIATE_TEST_SUITE_P(Cases, ProviderError,
    testing::Values(ErrorCase { "context_length", 400,
                        R"({"error":{"message":"This model's maximum context length is 8192 tokens."}})",
                        "context_overflow", "This model's maximum context length is 8192 tokens." },
        ErrorCase { "auth_html", 401, kHtml, "provider_auth", kHtml.substr(0, 500) },
        ErrorCase {
            "auth_beats_context", 403, R"({"message":"context too long"})", "provider_auth", "context too long" },
        ErrorCase { "rate_limited", 429, R"({"detail":"slow down"})", "rate_limited", "slow down" },
        ErrorCase { "message_not_text_decides", 500, kNumberMessage, "provider", kNumberMessage },
        ErrorCase { "not_json", 503, "upstream down", "provider", "upstream down" },
        ErrorCase { "created_is_no_stream", 201, "", "provider", "" },
        ErrorCase { "multibyte_cut_by_characters", 500, std::string(499, 'a') + "\xC3\xA9\xC3\xA9", "provider",
            std::string(499, 'a') + "\xC3\xA9" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

TEST(ReplyAssembly, MessagesAreSetApartAndRefusalsKept)
{
    // Streamed only: a blank line between two message items, in the deltas and the reply.
    ReplyAssembler a;
    // The second message starts with an empty delta and then a refusal, so the blank line must
    // appear exactly once between the messages, and the refusal must read as text.
    auto f = feed(a,
        { R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
            R"({"type":"response.output_text.delta","output_index":0,"delta":"One."})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message"}})",
            R"({"type":"response.output_text.delta","output_index":1,"delta":""})",
            R"({"type":"response.refusal.delta","output_index":1,"delta":"No."})",
            R"({"type":"response.completed","response":{}})" });
    ASSERT_FALSE(f.error);
    std::string streamed;
    for (const auto& d : f.deltas)
        if (auto* t = std::get_if<TextDelta>(&d))
            streamed += t->piece;
    EXPECT_EQ(streamed, "One.\n\nNo.");
    auto r = finish_reply(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "One.\n\nNo.");
    // The refusal is part of the text, so this flag is what tells the reply from an ordinary
    // answer.
    EXPECT_TRUE(r->refused);
    ASSERT_EQ(r->output_items.size(), 2u);
    // The rebuilt item keeps the refusal as a part of its own type, and the empty text delta
    // leaves no part behind.
    EXPECT_EQ(r->output_items[1]["content"], json::parse(R"([{"type":"refusal","refusal":"No."}])"));

    // From the final output.
    ReplyAssembler b;
    // Two parts of one message join directly to "ab"; the blank line appears only before the next
    // message.
    ASSERT_FALSE(feed(b, { R"({"type":"response.completed","response":{"output":[
            {"type":"message","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]},
            {"type":"message","content":[{"type":"refusal","refusal":"c"}]}]}})" })
                     .error);
    auto fin = finish_reply(b);
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->text, "ab\n\nc");
    EXPECT_TRUE(fin->refused);
}

// The calls' arguments are read back from a stored body in order, whatever else the body holds
// (items with arguments of their own, calls with nested members), with every escape undone.
TEST(ReplyAssembly, StoredCallArgumentsAreReadBackInOrder)
{
    // The arguments are themselves JSON text, so storing them escapes their quotes and backslashes
    // a second time. Reading back must undo exactly that one layer. The "no" inside extra and the
    // "not these" among the items are there to be passed over.
    const json body = { { "calls",
                            json::array({ { { "arguments", "{\"a\":\"caf\u00e9 \\\"q\\\"\\n\"}" }, { "id", "c1" },
                                              { "name", "x" }, { "extra", { { "arguments", "no" } } } },
                                { { "arguments", "" }, { "id", "c2" }, { "name", "y" } } }) },
        { "items", json::array({ { { "type", "function_call" }, { "arguments", "not these" } } }) }, { "model", "m" },
        { "text", "t" }, { "usage", nullptr } };
    auto read = engine::stored_call_arguments(dump_json(body));
    ASSERT_TRUE(read) << read.error().message;
    // The second call's empty arguments keep their place, so the position in the list still
    // matches the call.
    EXPECT_EQ(*read, (std::vector<std::string> { body["calls"][0]["arguments"].get<std::string>(), "" }));

    // A body without calls gives an empty list, which is different from a failure.
    auto none = engine::stored_call_arguments(R"({"calls":[],"text":"t"})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The body breaks off inside the list, so the read fails as a whole, though one argument was
    // complete by then.
    EXPECT_FALSE(engine::stored_call_arguments(R"({"calls":[{"arguments":"x"})"));
}

// A long reply's last events repeat its whole text, which the reply holds already: read through
// the stream they are not made again, and the reply comes out exactly as when every event is read
// whole. The cases put the repeated text where it is taken over, where it is only copied, and
// where a string only begins like it or goes on past it.
TEST(ReplyAssembly, EventsRepeatingALongTextGiveTheSameReply)
{
    std::string text;
    // Whole lines of 61 bytes are added until the text passes 1 MiB, giving 1048590 bytes. The
    // quotes, tabs and newlines make its JSON form longer than the text, so the two cannot be
    // compared byte for byte without undoing the escapes.
    while (text.size() < (std::size_t { 1 } << 20) + 10)
        text += "A line with \"quotes\", a tab\tand an \u00e9, as a model writes it.\n";
    const json part = { { "type", "output_text" }, { "text", text }, { "annotations", json::array() } };
    const json item = { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ part }) } };
    // Copies the item and changes only its text, so that a case differs from the regular ending in
    // that one respect.
    auto with_text = [&](const std::string& t) {
        json out = item;
        out["content"][0]["text"] = t;
        return out;
    };
    // A null output leaves the member out of the response altogether, which makes the reply rely
    // on the items sent before.
    auto completed = [](json output) {
        json response = { { "id", "r" }, { "status", "completed" }, { "usage", { { "output_tokens", 5 } } } };
        if (!output.is_null())
            response["output"] = std::move(output);
        return json { { "type", "response.completed" }, { "response", std::move(response) } };
    };
    const json text_done
        = { { "type", "response.output_text.done" }, { "output_index", 0 }, { "content_index", 0 }, { "text", text } };
    const json part_done
        = { { "type", "response.content_part.done" }, { "output_index", 0 }, { "content_index", 0 }, { "part", part } };
    auto item_done = [](json i) {
        return json { { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", std::move(i) } };
    };
    // The long text stands in a member that is not the message's text, while the real text is
    // "short". A match by content alone must not mix up the two.
    json elsewhere = item;
    elsewhere["content"][0]["text"] = "short";
    elsewhere["note"] = text;
    // Each ending follows the same streamed text. Two of the cases change the repeated text only
    // at its end, by adding "more" or dropping three bytes, so the difference shows only after
    // about a million equal bytes. The dropped bytes are plain ASCII, so no character is split.
    const struct {
        const char* name;
        std::vector<json> ending;
    } cases[] = {
        { "as real providers end it", { text_done, part_done, item_done(item), completed(json::array({ item })) } },
        { "no final output: the item is replayed", { text_done, item_done(item), completed(nullptr) } },
        { "final output without text", { item_done(item), completed(json::array({ with_text("") })) } },
        { "final output with other text", { item_done(item), completed(json::array({ with_text("Other") })) } },
        { "the text elsewhere in the item", { item_done(elsewhere), completed(json::array({ elsewhere })) } },
        { "an item text that goes on", { item_done(with_text(text + "more")), completed(nullptr) } },
        { "an item text that stops short",
            { item_done(with_text(text.substr(0, text.size() - 3))), completed(nullptr) } },
        { "a delta repeating the text",
            { { { "type", "response.output_text.delta" }, { "output_index", 0 }, { "delta", text } }, item_done(item),
                completed(json::array({ item })) } },
        { "a second item repeating it",
            { item_done(item), { { "type", "response.output_item.done" }, { "output_index", 1 }, { "item", item } },
                completed(nullptr) } },
    };
    for (const auto& c : cases) {
        std::vector<json> events = { { { "type", "response.created" }, { "response", { { "id", "r" } } } },
            { { "type", "response.output_item.added" }, { "output_index", 0 },
                { "item", { { "type", "message" }, { "content", json::array() } } } } };
        // Gives four deltas, three of 300000 bytes and one of 148590. The cuts must not split the
        // two-byte character at offset 35 of a line, as each piece has to be valid UTF-8 to be
        // written as JSON. 300000 leaves 2 over when divided by 61, so the cuts fall 2, 4 and 6
        // bytes into a line.
        for (std::size_t at = 0; at < text.size(); at += 300'000)
            events.push_back({ { "type", "response.output_text.delta" }, { "output_index", 0 },
                { "delta", text.substr(at, 300'000) } });
        events.insert(events.end(), c.ending.begin(), c.ending.end());

        ReplyAssembler whole;
        std::vector<ReplyDelta> whole_deltas;
        std::string stream;
        // Each event goes two ways: parsed, to the assembler that serves as the reference, and
        // written out as a server-sent event for the stream read below.
        for (const json& e : events) {
            auto applied = apply_response_event(whole, e);
            ASSERT_TRUE(applied) << c.name;
            whole_deltas.insert(whole_deltas.end(), applied->begin(), applied->end());
            stream += "event: " + e["type"].get<std::string>() + "\ndata: " + dump_json(e) + "\n\n";
        }
        ReplyAssembler streamed;
        SseDecoder decoder;
        std::size_t deltas = 0;
        // Holds an error, false while more is needed, or true once the reply has finished; the
        // loop goes on only in the second state.
        Result<bool> done = false;
        // The chunks take no notice of where events end, so the long strings are spread over many
        // calls and the decoder has to carry its state from one to the next.
        for (std::size_t at = 0; at < stream.size() && done && !*done; at += 65536)
            done = take_reply_chunk(
                decoder, streamed, std::string_view(stream).substr(at, 65536), [&](ReplyDelta) { ++deltas; });
        ASSERT_TRUE(done && *done) << c.name;
        // Only the number of deltas is compared here; their content is covered by comparing the
        // finished replies.
        EXPECT_EQ(deltas, whole_deltas.size()) << c.name;
        auto expected = finish_reply(whole);
        auto got = finish_reply(streamed);
        // Guards the dereferences below, as either side may hold an error instead of a reply.
        ASSERT_TRUE(expected && got) << c.name;
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not two texts of
        // a megabyte each.
        EXPECT_TRUE(got->text == expected->text)
            << c.name << ": " << got->text.size() << " bytes, not " << expected->text.size();
        EXPECT_TRUE(got->output_items == expected->output_items) << c.name;
        EXPECT_EQ(got->usage, expected->usage) << c.name;
    }
}
