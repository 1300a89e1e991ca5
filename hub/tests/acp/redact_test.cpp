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
    // A secret of one repeated character covers every run of it at least as long, as one stretch.
    { "RepeatedCharacter", { "0000" }, "x 000 0000000000 00000 y", "x 000 [redacted] [redacted] y" },
    { "InsideALongerOne", { "bc", "abcd" }, "abcd abc bcd", "[redacted] a[redacted] [redacted]d" },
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

// Whatever the stream, no more than the longest secret less one byte waits, and the text is read
// once: a megabyte of zeros against "0000" is released as it comes, as one "[redacted]".
TEST(Redaction, HoldsBackLessThanTheLongestSecret)
{
    Redactor r = new_redactor(make_secret_list({ "0000", "ab" }));
    std::string out;
    for (int i = 0; i < 1024; ++i) {
        out += redact_chunk(r, std::string(1024, '0'));
        ASSERT_LT(r.pending.size(), 4u) << "after piece " << i;
    }
    out += redact_chunk(r, "00 a");
    EXPECT_LE(r.pending.size(), 1u);
    out += redact_chunk(r, "b 0");
    out += redact_stream(r, true);
    EXPECT_EQ(out, "[redacted] [redacted] 0");
    EXPECT_TRUE(r.pending.empty());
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

    // Numbers are looked at as they read: one that is a secret becomes the mask text, the others
    // and the booleans stay as they were.
    auto pins = make_secret_list({ "48213907", "-2.5" });
    EXPECT_EQ(redact_json(pins, json { { "pin", 48213907 }, { "n", 4821 }, { "f", -2.5 }, { "ok", true } }),
        (json { { "f", "[redacted]" }, { "n", 4821 }, { "ok", true }, { "pin", "[redacted]" } }));
}

} // namespace
