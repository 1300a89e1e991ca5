/*
 * Checks the argument parser, the computed defaults and the standard-stream helpers as plain
 * function calls, with no service process started. Argument tests go through parse, which begins
 * from fixed defaults, and stop_text reduces a result to the message that ended the parse. The
 * defaults test fills its environment by hand, so the outcome does not depend on the machine's own
 * variables.
 */
#include <gtest/gtest.h>

#include "service.hpp"
#include "status_lines.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

using namespace vindo;

namespace {

std::variant<ServiceOptions, ParseStop> parse(std::vector<std::string> args)
{
    // No test passes H or W as a value, so seeing one in a result means the default survived.
    ServiceOptions d;
    d.home = "H";
    d.web = "W";
    return parse_service_args(args, d);
}

std::string stop_text(std::vector<std::string> args)
{
    auto r = parse(std::move(args));
    auto* s = std::get_if<ParseStop>(&r);
    return s ? s->text : "<parsed>";
}

} // namespace

TEST(CommandLine, OptionsAndValues)
{
    // A repeated --home keeps the last value while --protect collects. An option takes the next
    // argument whatever it looks like, so --detached becomes the web folder here and the flag
    // stays off.
    auto r = parse({ "--home", "/h", "--port", "+8080", "--web", "--detached", "--protect", "a", "--protect", "b",
        "--home", "/h2" });
    ASSERT_TRUE(std::holds_alternative<ServiceOptions>(r));
    auto& o = std::get<ServiceOptions>(r);
    EXPECT_EQ(o.home, "/h2");
    EXPECT_EQ(o.port, 8080);
    EXPECT_EQ(o.web, "--detached");
    EXPECT_FALSE(o.detached);
    EXPECT_EQ(o.protect, (std::vector<std::string> { "a", "b" }));

    auto d = std::get<ServiceOptions>(parse({ "--detached", "--port", "0" }));
    EXPECT_TRUE(d.detached);
    EXPECT_EQ(d.port, 0);
    EXPECT_EQ(d.home, "H");
}

TEST(CommandLine, Errors)
{
    // 65536 is one past the highest port; one plus sign is allowed, but digits must follow it
    // directly.
    for (const char* bad : { "-1", "65536", "80a", "+", "", " 80", "++1" })
        EXPECT_EQ(stop_text({ "--port", bad }), "--port needs a number") << bad;
    EXPECT_EQ(stop_text({ "--home" }), "--home needs a value");
    EXPECT_EQ(stop_text({ "--port" }), "--port needs a value");
    EXPECT_EQ(stop_text({ "--bogus" }), "unknown argument --bogus");
    EXPECT_EQ(stop_text({ "--port", "1", "work-tool" }), "unknown argument work-tool");
    EXPECT_EQ(stop_text({ "--HOME", "x" }), "unknown argument --HOME");
    EXPECT_EQ(stop_text({ "-h" }), kHelpText);
    // Help ends the parse at once, before --bogus is looked at.
    EXPECT_EQ(stop_text({ "--help", "--bogus" }), kHelpText);
    // 82 ASCII bytes and 3 for the closing ellipsis in UTF-8.
    EXPECT_EQ(std::string(kHelpText).size(), 85u);
    EXPECT_EQ(parse_port("65535"), 65535);
    EXPECT_EQ(parse_port("+0"), 0);
}

TEST(CommandLine, Defaults)
{
    test::TempHome tmp;
    ServiceDefaults env;
    env.home = "/users/me";
    EXPECT_EQ(default_options(env).home, "/users/me/Library/Application Support/Vindo Hub");
    EXPECT_EQ(default_options(env).web, "web");
    EXPECT_EQ(default_options(env).port, 47100);
    // Set but empty is not the same as unset: the empty home is kept.
    env.vindo_hub_home = "";
    EXPECT_EQ(default_options(env).home, "");
    env = {};
    EXPECT_EQ(default_options(env).home, "./Library/Application Support/Vindo Hub");

    // An executable inside a bundle's Contents/Helpers finds Contents/Resources/web.
    std::filesystem::create_directories(tmp / "Contents/Resources/web");
    env.executable = (tmp / "Contents/Helpers/vindo-hub").string();
    EXPECT_EQ(default_options(env).web, (tmp / "Contents/Resources/web").string());
}

TEST(StatusLines, CommandParsing)
{
    struct Case {
        std::string line;
        CommandKind kind;
        std::string text;
    };
    // Trimming covers the ideographic and no-break spaces too; case and inner spaces count.
    for (const auto& c : std::vector<Case> {
             { "  login\r", CommandKind::Login, "login" },
             { "signout", CommandKind::Signout, "signout" },
             { "LOGIN", CommandKind::Unknown, "LOGIN" },
             { "   ", CommandKind::Empty, "" },
             { "\xe3\x80\x80login\xc2\xa0\t", CommandKind::Login, "login" },
             { "log in", CommandKind::Unknown, "log in" },
         }) {
        auto cmd = parse_command_line(c.line);
        ASSERT_TRUE(cmd) << c.line;
        EXPECT_EQ(cmd->kind, c.kind) << c.line;
        EXPECT_EQ(cmd->text, c.text) << c.line;
    }
    // The byte 0xff never occurs in UTF-8, so there is no command at all, not an Unknown one.
    EXPECT_FALSE(parse_command_line("login\xff"));
}

TEST(StatusLines, LineSplitting)
{
    LineSplitter s;
    std::vector<std::string> lines;
    auto add = [&](std::string l) { lines.push_back(std::move(l)); };
    // The b waits for the next feed and joins c; d has no line feed, so only finish hands it out,
    // once.
    s.feed("a\nb", add);
    s.feed("c\n\nd", add);
    EXPECT_EQ(lines, (std::vector<std::string> { "a", "bc", "" }));
    EXPECT_EQ(s.finish(), "d");
    EXPECT_EQ(s.finish(), std::nullopt);
}

TEST(StatusLines, JsonEscaping)
{
    EXPECT_EQ(dump_json(json { { "error", "a\"b\\c\x01/\xc3\xa9\n" }, { "code", "x" } }),
        "{\"code\":\"x\",\"error\":\"a\\\"b\\\\c\\u0001/\xc3\xa9\\n\"}");
}
