// Output of terminals: UTF-8 decoding across reads, the 2 MiB scrollback, event pieces, and the
// same through a real shell in a real pty.

#include <string>

#include <gtest/gtest.h>

#include "terminal/output.hpp"
#include "terminal/terminal_fixture.hpp"

namespace vindo::test {
namespace {

using terminal::decode_terminal_output;

const std::string kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
    std::string name;
    std::string bytes;
    std::string text;
};

class Decode : public ::testing::TestWithParam<DecodeCase> { };

// Every split point of the input gives the same text: a character cut by a read is held back and
// published whole, never as U+FFFD.
TEST_P(Decode, SameTextAtEverySplitPoint)
{
    const auto& c = GetParam();
    for (std::size_t k = 0; k <= c.bytes.size(); ++k) {
        std::string carry;
        std::string text = decode_terminal_output(carry, std::string_view(c.bytes).substr(0, k), false);
        text += decode_terminal_output(carry, std::string_view(c.bytes).substr(k), false);
        text += decode_terminal_output(carry, {}, true);
        EXPECT_EQ(text, c.text) << "split at " << k;
        EXPECT_TRUE(carry.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Terminal, Decode,
    ::testing::Values(DecodeCase { "ascii", "hello\r\n", "hello\r\n" },
        DecodeCase { "emoji", "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z" },
        DecodeCase { "two_and_three_bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC" },
        DecodeCase { "byte_ff",
            "A\xFF"
            "B",
            "A" + kFffd + "B" },
        DecodeCase { "cut_emoji_then_ascii", "\xF0\x9F\x98z", kFffd + "z" },
        DecodeCase { "surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd },
        DecodeCase { "overlong", "\xC0\xAF", kFffd + kFffd },
        DecodeCase { "e0_too_low", "\xE0\x80\x80", kFffd + kFffd + kFffd },
        DecodeCase { "above_unicode", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd },
        DecodeCase { "lone_continuation",
            "a\x80"
            "b",
            "a" + kFffd + "b" },
        DecodeCase { "incomplete_at_the_end", "ab\xE2\x82", "ab" + kFffd }),
    [](const auto& info) { return info.param.name; });

TEST(TerminalDecode, HoldsAnIncompleteCharacterUntilTheNextRead)
{
    std::string carry;
    EXPECT_EQ(decode_terminal_output(carry, "x\xF0\x9F", false), "x");
    EXPECT_EQ(carry, "\xF0\x9F");
    EXPECT_EQ(decode_terminal_output(carry, "\x98\x80", false), "\xF0\x9F\x98\x80");
    EXPECT_TRUE(carry.empty());
}

class Scrollback : public ::testing::Test {
protected:
    void publish(const std::string& text) { terminal::publish_terminal_output(session, "t", text, *bus); }
    json snapshot() { return terminal::terminal_snapshot(session, "t"); }

    std::shared_ptr<EventBus> bus = new_event_bus();
    EventReceiver rx = subscribe_events(*bus);
    terminal::TerminalSession session;
};

TEST_F(Scrollback, KeepsTheLastTwoMebibytes)
{
    const std::size_t mib = 1024 * 1024;
    for (int i = 0; i < 3; ++i)
        publish(std::string(mib, static_cast<char>('a' + i)));
    json s = snapshot();
    const std::string data = s["data"];
    EXPECT_EQ(data, std::string(mib, 'b') + std::string(mib, 'c'));
    EXPECT_EQ(s["truncated"], true);
    EXPECT_EQ(s["seq"], 3);
}

TEST_F(Scrollback, ExactlyTwoMebibytesIsNotTruncated)
{
    publish(std::string(1024 * 1024, 'a'));
    publish(std::string(1024 * 1024, 'b'));
    json s = snapshot();
    EXPECT_EQ(s["data"].get<std::string>().size(), 2097152u);
    EXPECT_EQ(s["truncated"], false);
}

TEST_F(Scrollback, StartsAtACharacterBoundaryAfterDropping)
{
    std::string euros;
    for (int i = 0; i < 1024 * 1024; ++i)
        euros += "\xE2\x82\xAC";
    publish("x");
    publish(euros); // 3 MiB + 1 in all: the last 2 MiB would begin inside a character
    json s = snapshot();
    const std::string data = s["data"];
    EXPECT_EQ(data.size(), 2097152u - 2);
    EXPECT_EQ(data.substr(0, 3), "\xE2\x82\xAC");
    EXPECT_EQ(s["truncated"], true);
}

// A text longer than one event goes out in pieces with consecutive seq values, each cut before
// the character it would split.
TEST_F(Scrollback, LongTextIsPublishedInWholeCharacterPieces)
{
    std::string text = std::string(1024 * 1024 - 1, 'a') + "\xF0\x9F\x98\x80" + "b";
    publish(text);
    std::vector<json> got;
    while (auto r = rx.try_receive())
        got.push_back(json::parse(r->event->json));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["data"].get<std::string>().size(), 1024u * 1024 - 1);
    EXPECT_EQ(got[0]["seq"], 1);
    EXPECT_EQ(got[1]["data"],
        "\xF0\x9F\x98\x80"
        "b");
    EXPECT_EQ(got[1]["seq"], 2);
    EXPECT_EQ(got[1]["tabId"], "t");
    EXPECT_EQ(snapshot()["data"], text);
}

TEST_F(TerminalTest, ShellOutputArrivesAsWholeCharacters)
{
    open("utf8");
    // The emoji's first two bytes reach the pty in one write and the rest 300 ms later.
    type("utf8", "printf 'E1\\xf0\\x9f'; sleep 0.3; printf '\\x98\\x80E2\\n'; printf 'F1\\xffF2\\n'\n");
    ASSERT_TRUE(wait_output("utf8", "F1" + kFffd + "F2")) << output["utf8"];
    EXPECT_NE(output["utf8"].find("E1\xF0\x9F\x98\x80"
                                  "E2"),
        std::string::npos)
        << output["utf8"];
    EXPECT_EQ(output["utf8"].find(kFffd + "E2"), std::string::npos);
}

TEST_F(TerminalTest, FloodLeavesTheLastTwoMebibytesInTheSnapshot)
{
    open("flood");
    type("flood", "head -c 3145728 /dev/zero | tr '\\0' a; echo; echo DO''NE\n");
    ASSERT_TRUE(wait_output("flood", "DONE", std::chrono::seconds(60)));
    json s = *call("terminal.attach", { { "tabId", "flood" } });
    EXPECT_EQ(s["truncated"], true);
    EXPECT_EQ(s["data"].get<std::string>().size(), 2097152u);
    EXPECT_NE(s["data"].get<std::string>().find(std::string(100000, 'a')), std::string::npos);

    // The snapshot holds exactly the events up to its own seq, which came one after the other.
    pump();
    const auto& got = pieces["flood"];
    std::string upto;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, i + 1);
        if (got[i].first <= s["seq"].get<std::uint64_t>())
            upto += got[i].second;
    }
    ASSERT_GE(upto.size(), 2097152u);
    EXPECT_EQ(upto.substr(upto.size() - 2097152), s["data"].get<std::string>());
    // A flood is batched into large events.
    EXPECT_LT(got.size(), 3145728u / 4096);
}

} // namespace
} // namespace vindo::test
