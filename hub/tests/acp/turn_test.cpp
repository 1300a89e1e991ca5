// What an ACP prompt carries: the unsent and the failed user rows, their content blocks, and the
// stop reasons an answer may give.
#include <gtest/gtest.h>

#include "acp/session.hpp"
#include "acp/turn.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::acp;

namespace {

// The sequence number defaults to 1 because the block tests look at a row's body; the case with
// two rows numbers them itself.
InputRow user(json body, std::int64_t seq = 1)
{
    return InputRow { seq, std::move(body) };
}

struct ImageCase {
    // Becomes the suffix of the generated test name, which GoogleTest limits to letters, digits
    // and underscores, and which must differ between cases.
    const char* name;
    const char* url;
    const char* mime; // null: refused with "Invalid image"
    // Null together with mime. It is read only after the refusal branch has returned, so no JSON
    // string is built from a null pointer.
    const char* data;
};

class AcpImageUrls : public ::testing::TestWithParam<ImageCase> { };

TEST_P(AcpImageUrls, DataUrlsBecomeImageBlocks)
{
    const auto& c = GetParam();
    auto blocks = acp_prompt_blocks({ user({ { "text", "" }, { "images", { { { "dataUrl", c.url } } } } }) }, true);
    // A null mime marks a refusal. The early return matters, since the checks below would read
    // blocks that do not exist.
    if (!c.mime) {
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error(), (ApiError { "invalid", "Invalid image" }));
        return;
    }
    ASSERT_TRUE(blocks) << blocks.error().message;
    // The row's text is empty and still gives a text block, so the image stands at index 1 rather
    // than 0.
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0], (json { { "text", "" }, { "type", "text" } }));
    EXPECT_EQ((*blocks)[1], (json { { "data", c.data }, { "mimeType", c.mime }, { "type", "image" } }));
}

// The header ends at the first comma, so "AA,BB" stays whole as data. A missing type gives an
// empty mimeType instead of a refusal, while a missing ";base64", a missing comma or another
// scheme is refused.
INSTANTIATE_TEST_SUITE_P(Urls, AcpImageUrls,
    ::testing::Values(ImageCase { "png", "data:image/png;base64,AAAA", "image/png", "AAAA" },
        ImageCase { "no_type", "data:;base64,AAAA", "", "AAAA" },
        ImageCase { "comma_in_data", "data:image/gif;base64,AA,BB", "image/gif", "AA,BB" },
        ImageCase { "not_base64", "data:image/png,AAAA", nullptr, nullptr },
        ImageCase { "no_comma", "data:image/png;base64", nullptr, nullptr },
        ImageCase { "not_data", "http:image/png;base64,AAAA", nullptr, nullptr },
        ImageCase { "empty", "", nullptr, nullptr }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AcpPrompt, RowsBecomeTextThenImageBlocks)
{
    // With no rows there is still something to send: one text block that says Continue.
    EXPECT_EQ(*acp_prompt_blocks({}, false), json::parse(R"([{"text":"Continue","type":"text"}])"));

    json two_images { { "text", "look" },
        { "images", { { { "dataUrl", "data:image/png;base64,A" } }, { { "dataUrl", "data:image/png;base64,B" } } } } };
    // Blocks follow row order, text before images within a row. Row 1 gives one text and two
    // images, row 2 one text, four in all; the numeric text of row 2 is read as empty.
    auto blocks = acp_prompt_blocks({ user(two_images, 1), user({ { "text", 7 } }, 2) }, true);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 4u);
    EXPECT_EQ((*blocks)[0]["text"], "look");
    EXPECT_EQ((*blocks)[1]["data"], "A");
    EXPECT_EQ((*blocks)[2]["data"], "B");
    EXPECT_EQ((*blocks)[3], (json { { "text", "" }, { "type", "text" } }));

    EXPECT_EQ(acp_prompt_blocks({ user(two_images) }, false).error(),
        (ApiError { "invalid", "This ACP agent does not accept images" }));
    // An empty images array counts as no images, so an agent that takes none still accepts the
    // row.
    EXPECT_TRUE(acp_prompt_blocks({ user({ { "text", "x" }, { "images", json::array() } }) }, false));

    // A named skill changes what is sent, but the user's own words must stay at the end of the
    // text block.
    auto skilled = acp_prompt_blocks(
        { user({ { "text", "do it" }, { "skills", { { { "id", "s1" } } } }, { "turn", "t1" } }) }, false);
    ASSERT_TRUE(skilled);
    const std::string text = (*skilled)[0]["text"];
    EXPECT_NE(text, "do it");
    EXPECT_TRUE(text.ends_with("do it")) << text;
}

TEST(AcpPrompt, OnlyTheFiveStopReasonsPass)
{
    for (const char* r : { "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled" })
        EXPECT_TRUE(check_stop_reason(json { { "stopReason", r } })) << r;
    // A missing reason, an unknown one, one of the wrong type and an answer that is not an object
    // all give the same protocol error.
    for (json bad :
        { json::object(), json { { "stopReason", "done" } }, json { { "stopReason", 1 } }, json("end_turn") })
        EXPECT_EQ(
            check_stop_reason(bad).error(), (ApiError { "acp_protocol", "The ACP prompt response has no stop reason" }))
            << bad.dump();
    // When the call itself failed, its own error passes through and is not replaced by the
    // protocol error.
    EXPECT_EQ(check_stop_reason(fail("acp_closed", "The ACP agent exited")).error().code, "acp_closed");
}

class AcpInput : public ::testing::Test {
protected:
    // Reduces rows to their sequence numbers. On a failed result it records the failure and
    // returns an empty list, so the test can go on without reading a missing value.
    std::vector<std::int64_t> seqs(const Result<std::vector<InputRow>>& rows)
    {
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<std::int64_t> out;
        if (rows)
            for (const auto& r : *rows)
                out.push_back(r.seq);
        return out;
    }
    vindo::test::TestHub th_;
    std::string chat_ = th_.make_chat();
};

TEST_F(AcpInput, UnsentRowsFollowTheStoredMark)
{
    th_.add_row(chat_, "user", { { "text", "a" } });
    th_.add_row(chat_, "assistant", { { "text", "b" } });
    th_.add_row(chat_, "user", { { "text", "c" } });
    using V = std::vector<std::int64_t>;
    // The rows are numbered 1 to 3 in the order they were added; row 2 is the assistant's and is
    // left out.
    EXPECT_EQ(seqs(pending_acp_input(th_.hub(), chat_)), (V { 1, 3 }));
    // The mark is the last sequence number already sent, so a mark of 1 leaves row 3 alone.
    ASSERT_TRUE(put_setting(th_.hub(), input_setting_key(chat_), 1));
    EXPECT_EQ(seqs(pending_acp_input(th_.hub(), chat_)), (V { 3 }));
    // A mark that is not an integer counts as none.
    ASSERT_TRUE(put_setting(th_.hub(), input_setting_key(chat_), json::parse("7.0")));
    EXPECT_EQ(seqs(pending_acp_input(th_.hub(), chat_)), (V { 1, 3 }));
    // A negative mark holds nothing back, as both user rows have higher numbers.
    ASSERT_TRUE(put_setting(th_.hub(), input_setting_key(chat_), -4));
    EXPECT_EQ(seqs(pending_acp_input(th_.hub(), chat_)), (V { 1, 3 }));
}

TEST_F(AcpInput, AFailedPromptIsSentAgainOnlyWhileItIsTheLastRow)
{
    th_.add_row(chat_, "user", { { "text", "a" } });
    th_.add_row(chat_, "user", { { "text", "b" } });
    // The error row lists the user rows it tried to send. The string entry is skipped and the
    // stored order is kept, hence 2 before 1.
    th_.add_row(chat_, "assistant", { { "acpInputSeqs", { 2, "x", 1 } } }, "error");
    th_.add_row(chat_, "notice", { { "text", "n" } });
    using V = std::vector<std::int64_t>;
    // The notice added after the failed row does not count as a newer turn, so the failed input is
    // still found.
    EXPECT_EQ(seqs(failed_acp_input(th_.hub(), chat_)), (V { 2, 1 }));
    // A new user row ends the retry: the failed row no longer comes last and nothing is returned.
    th_.add_row(chat_, "user", { { "text", "c" } });
    EXPECT_EQ(seqs(failed_acp_input(th_.hub(), chat_)), V {});
}

TEST(AcpSessionRecord, OnlyARecordOfTheSameAgentSettingsAndFolderIsLoaded)
{
    AcpAgent agent { "a1", "Agent", "node", {}, {}, true };
    // The record keeps the agent's whole configuration as JSON beside its id, so an edit to the
    // agent can be noticed even though the id stays the same.
    json record { { "agentId", "a1" }, { "configuration", acp_agent_json(agent) }, { "cwd", "/w" },
        { "sessionId", "s-9" } };
    EXPECT_EQ(stored_session_id(stored_session_for(record, agent, "/w")), "s-9");
    EXPECT_FALSE(stored_session_for(record, agent, "/elsewhere"));
    AcpAgent changed = agent;
    // The id is unchanged here; the new argument alone makes the stored session unusable.
    changed.args = { "--fast" };
    EXPECT_FALSE(stored_session_for(record, changed, "/w"));
    EXPECT_FALSE(stored_session_for(json::array(), agent, "/w"));
    EXPECT_FALSE(stored_session_for(std::nullopt, agent, "/w"));
    // A session id that is not a string counts as no session.
    record["sessionId"] = 5;
    EXPECT_FALSE(stored_session_id(stored_session_for(record, agent, "/w")));
}

TEST(AcpSessionRecord, GrantLabelsDropControlCharactersAndFallBackToTheId)
{
    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // "d" and "e" would join \x01. The bytes c2 85 are the UTF-8 form of the control character
    // U+0085, so control characters beyond ASCII are dropped as well.
    AcpAgent agent { "agent-7",
        "Co\x01"
        "der\xc2\x85",
        "x", {}, {}, true };
    EXPECT_EQ(grant_label(agent), "Coder");
    // Nothing visible is left of this name, so the id stands in for it.
    agent.name = " \t";
    EXPECT_EQ(grant_label(agent), "agent-7");
    // Long names are cut: 100 characters become 80.
    agent.name = std::string(100, 'n');
    EXPECT_EQ(grant_label(agent), std::string(80, 'n'));
}

} // namespace
