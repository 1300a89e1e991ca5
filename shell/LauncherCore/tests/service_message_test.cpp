/*
 * Checks how the service's output bytes become messages: LineBuffer cuts them into lines,
 * decode_utf8_lossy repairs broken UTF-8 and parse_service_message turns one line into a
 * ServiceMessage. The parser is driven by a table of lines with the message expected for each.
 * Text that is not a known status line must give OtherMessage rather than an error. The buffer
 * tests feed chunks by hand and collect the lines handed to the callback.
 */
#include "LauncherCore/service_message.hpp"
#include "LauncherCore/service_run.hpp"

#include <gtest/gtest.h>

using namespace vindo::launcher;

namespace {

struct Case {
    // Becomes the suffix of the generated test name, so it has to be unique in the table and hold
    // only letters, digits or underscores.
    const char* name;
    std::string line;
    ServiceMessage expected;
};

class StatusLine : public ::testing::TestWithParam<Case> { };

TEST_P(StatusLine, Parses)
{
    EXPECT_EQ(parse_service_message(GetParam().line), GetParam().expected) << GetParam().line;
}

const std::string kLogin = "http://127.0.0.1:4/login?code=ab";

INSTANTIATE_TEST_SUITE_P(Table, StatusLine,
    ::testing::Values(
        Case { "ListeningWithLogin", R"({"listening":"http://127.0.0.1:4","login":"http://127.0.0.1:4/x"})",
            ListeningMessage { "http://127.0.0.1:4", "http://127.0.0.1:4/x" } },
        Case { "NumberListeningFallsToLogin", R"({"listening":5,"login":"http://127.0.0.1:4/x"})",
            LoginMessage { "http://127.0.0.1:4/x" } },
        Case { "ListeningWithoutLogin", R"({"listening":"http://127.0.0.1:4"})", OtherMessage {} },
        Case { "ListeningPortsDiffer", R"({"listening":"http://127.0.0.1:4","login":"http://127.0.0.1:5/x"})",
            OtherMessage {} },
        Case { "ListeningOnLocalhost", R"({"listening":"http://localhost:4","login":"http://localhost:4/x"})",
            OtherMessage {} },
        Case { "ListeningWithoutPort", R"({"listening":"http://127.0.0.1","login":"http://127.0.0.1/x"})",
            OtherMessage {} },
        Case { "BadListeningDoesNotFallThrough", R"({"listening":"http://localhost:4","error":"x"})", OtherMessage {} },
        Case { "Login", R"({"login":"http://127.0.0.1:4/login?code=ab"})", LoginMessage { kLogin } },
        Case { "LoginWithUser", R"({"login":"http://me@127.0.0.1:4/x"})", OtherMessage {} },
        Case { "LoginWithPassword", R"({"login":"http://me:pw@127.0.0.1:4/x"})", OtherMessage {} },
        Case { "LoginHttps", R"({"login":"https://127.0.0.1:4/x"})", OtherMessage {} },
        Case { "LoginUpperScheme", R"({"login":"HTTP://127.0.0.1:4/x"})", OtherMessage {} },
        Case { "LoginIpv6Loopback", R"({"login":"http://[::1]:4/x"})", OtherMessage {} },
        Case { "LoginEmptyPort", R"({"login":"http://127.0.0.1:/x"})", OtherMessage {} },
        Case { "LoginPortTooLarge", R"({"login":"http://127.0.0.1:65536/x"})", OtherMessage {} },
        Case { "LoginWithSpace", R"({"login":"http://127.0.0.1:4/a b"})", OtherMessage {} },
        Case { "LoginPathQueryFragmentKept", R"({"login":"http://127.0.0.1:4/a/b?c=d&e#f"})",
            LoginMessage { "http://127.0.0.1:4/a/b?c=d&e#f" } },
        Case { "NumberLoginFallsToError", R"({"login":1,"error":"bad"})", ErrorMessage { "bad" } },
        Case { "ErrorWithSignedOut", R"({"error":"Sign-out failed","signedOut":false})",
            ErrorMessage { "Sign-out failed" } },
        Case { "ErrorAndSignedOutTrue", R"({"error":"x","signedOut":true})", ErrorMessage { "x" } },
        Case { "AlreadyRunning", R"({"code":"already_running","error":"Vindo Hub is already running with /x"})",
            ErrorMessage { "Vindo Hub is already running with /x" } },
        Case { "NumberErrorFallsToSignedOut", R"({"error":3,"signedOut":true})", SignedOutMessage {} },
        Case { "SignedOut", R"({"signedOut":true})", SignedOutMessage {} },
        Case { "SignedOutFalse", R"({"signedOut":false})", OtherMessage {} },
        Case { "SignedOutText", R"({"signedOut":"true"})", OtherMessage {} },
        Case { "NotJson", "hello", OtherMessage {} }, Case { "Empty", "", OtherMessage {} },
        Case { "Array", "[1,2]", OtherMessage {} }, Case { "String", "\"x\"", OtherMessage {} },
        Case { "EmptyObject", "{}", OtherMessage {} }, Case { "TrailingText", "{} x", OtherMessage {} }),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LossyUtf8, InvalidBytesBecomeReplacementCharacters)
{
    // The byte 0xFF can't occur in UTF-8, so it alone is replaced and its neighbours stay.
    EXPECT_EQ(decode_utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(decode_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD"); // cut sequence: one replacement
    // After 0xED only 0x80 to 0x9F may follow, so 0xA0 does not continue the sequence and each of
    // the three bytes is replaced by itself.
    EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_EQ(decode_utf8_lossy("\xC3\xA9\xF0\x9F\x98\x80"), "\xC3\xA9\xF0\x9F\x98\x80");
    // A status line with a broken byte inside a string still parses, as text with U+FFFD.
    EXPECT_EQ(parse_service_message(decode_utf8_lossy("{\"error\":\"a\xff\"}")),
        ServiceMessage(ErrorMessage { "a\xEF\xBF\xBD" }));
    // Outside a string the replacement character is not valid JSON, so the whole line falls to
    // OtherMessage.
    EXPECT_EQ(parse_service_message(decode_utf8_lossy("\xff{}")), ServiceMessage(OtherMessage {}));
}

// The same stream cut at every point gives the same lines.
TEST(LineBuffer, SameLinesAtEverySplitPoint)
{
    const std::string stream = "{\"a\":1}\n\nsecond line\r\nthird\nunterminated";
    // An empty line is still delivered, the carriage return stays in the line, and the text after
    // the last newline is held back.
    const std::vector<std::string> expected { "{\"a\":1}", "", "second line\r", "third" };
    // The two cuts give three pieces, some of them empty, so a newline also lands at the very
    // start or end of a chunk.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        for (std::size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
            LineBuffer buffer;
            std::vector<std::string> lines;
            auto take = [&](std::string_view line) { lines.emplace_back(line); };
            buffer.feed(std::string_view(stream).substr(0, cut), take);
            buffer.feed(std::string_view(stream).substr(cut, cut2 - cut), take);
            buffer.feed(std::string_view(stream).substr(cut2), take);
            ASSERT_EQ(lines, expected) << cut << "," << cut2;
            EXPECT_EQ(buffer.pending(), std::string("unterminated").size());
        }
    }
}

TEST(LineBuffer, AnOverlongUnterminatedLineIsDropped)
{
    LineBuffer buffer;
    std::vector<std::string> lines;
    auto take = [&](std::string_view line) { lines.emplace_back(line); };
    buffer.feed(std::string(LineBuffer::kMaxPending, 'x'), take);
    EXPECT_EQ(buffer.pending(), LineBuffer::kMaxPending); // exactly the cap is kept
    // One byte over the cap empties the buffer, the new byte included, and no line is delivered.
    buffer.feed("y", take);
    EXPECT_EQ(buffer.pending(), 0u);
    // Nothing is skipped after the drop: the next bytes begin a fresh line, so "tail" arrives as a
    // line of its own.
    buffer.feed("tail\n{}\n", take);
    EXPECT_EQ(lines, (std::vector<std::string> { "tail", "{}" }));
}

} // namespace
