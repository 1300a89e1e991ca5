// Redaction of agent output: streamed pieces give what the whole text gives, at every split.
#include <gtest/gtest.h>

#include "acp/redact.hpp"
#include "util/json.hpp"

using namespace vindo;
using namespace vindo::acp;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string expected;
};

const Case kCases[] = {
    { "NoSecrets", {}, "plain text", "plain text" },
    { "Twice", { "s3cr3t" }, "a s3cr3t b s3cr3t", "a [redacted] b [redacted]" },
    { "OtherCase", { "s3cr3t" }, "S3CR3T", "S3CR3T" },
    { "Prefixes", { "abc", "abcdef" }, "xabcdefy abcz ab", "x[redacted]y [redacted]z ab" },
    { "HeldThenNot", { "token123" }, "tok tokenX token12", "tok tokenX token12" },
    { "Multibyte", { "ключ" }, "é→ключ←ü", "é→[redacted]←ü" },
    { "SecretAtEnd", { "zz9" }, "abc zz9", "abc [redacted]" },
    { "Adjacent", { "ab" }, "ababab", "[redacted][redacted][redacted]" },
    // No part of either of two secrets that overlap in the text is left.
    { "Overlapping", { "PREFIX-abcdefgh", "abcdefgh-SUFFIX-LONGER" }, "x PREFIX-abcdefgh-SUFFIX-LONGER y",
        "x [redacted] y" },
};

class Redaction : public ::testing::TestWithParam<Case> { };

TEST_P(Redaction, EveryTwoPieceSplitEqualsOneShot)
{
    const auto& c = GetParam();
    auto secrets = make_secret_list(c.secrets);
    ASSERT_EQ(redact_text(secrets, c.text), c.expected);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
        Redactor r = new_redactor(secrets);
        std::string out = redact_chunk(r, c.text.substr(0, cut));
        out += redact_chunk(r, c.text.substr(cut));
        out += redact_stream(r, true);
        EXPECT_EQ(out, c.expected) << "cut at " << cut;
        EXPECT_TRUE(r.pending.empty());
    }
}

TEST_P(Redaction, ByteByByteEqualsOneShot)
{
    const auto& c = GetParam();
    auto secrets = make_secret_list(c.secrets);
    Redactor r = new_redactor(secrets);
    std::string out;
    for (char ch : c.text)
        out += redact_chunk(r, std::string(1, ch));
    out += redact_stream(r, true);
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction, ::testing::ValuesIn(kCases), [](const auto& info) { return info.param.name; });

TEST(Redaction, HoldsBackOnlyWhatMayBeginASecret)
{
    Redactor r = new_redactor(make_secret_list({ "abcdef" }));
    EXPECT_EQ(redact_chunk(r, "hello abc"), "hello ");
    EXPECT_EQ(redact_chunk(r, "def!"), "[redacted]!");
    EXPECT_EQ(redact_chunk(r, "x ab"), "x ");
    EXPECT_EQ(redact_chunk(r, "q"), "abq");
    EXPECT_EQ(redact_chunk(r, "abc"), "");
    EXPECT_EQ(redact_stream(r, true), "abc");
}

TEST(Redaction, ShorterSecretThatEndsAPieceWaits)
{
    Redactor r = new_redactor(make_secret_list({ "key", "keyring" }));
    EXPECT_EQ(redact_chunk(r, "a key"), "a ");
    EXPECT_EQ(redact_chunk(r, " b"), "[redacted] b");
}

TEST(Redaction, JsonKeysAndValues)
{
    auto secrets = session_redactor(make_secret_list({ "pw1234" }), std::string("tok-xyz"));
    ASSERT_EQ(secrets->size(), 2u);
    EXPECT_EQ(secrets->front(), "tok-xyz");
    json v = { { "pw1234", 1 }, { "list", { "a tok-xyz", 2, nullptr } } };
    EXPECT_EQ(redact_json(secrets, v), (json { { "[redacted]", 1 }, { "list", { "a [redacted]", 2, nullptr } } }));
    EXPECT_FALSE(json_contains_secret(secrets, json { { "pw1234", 1 } }));
    EXPECT_TRUE(json_contains_secret(secrets, json { { "k", { 1, "xpw1234" } } }));
    EXPECT_FALSE(json_contains_secret(secrets, json { { "k", "pw123" } }));
}

} // namespace
