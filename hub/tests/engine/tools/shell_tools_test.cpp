// bash and grep as the turn engine runs them: real commands under the real launcher.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/tools/shell_tools.hpp"
#include "support/run_coro.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"
#include "util/util.hpp"

using namespace vindo;
using namespace vindo::engine;
using vindo::test::TempHome;

namespace {

// Gives each test a sandboxed workspace under a temporary home of its own and runs the tools
// through run_workspace_tool, waiting for the result. A fatal failure in SetUp keeps the test body
// from running, so the tests may use ws_ without checking it.
class ShellToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Made canonical because a test compares a path from a tool's result with it as text, and
        // a symbolic link on the way could make the two differ.
        base_ = std::filesystem::canonical(t_.path()).string();
        auto ws = test::sandboxed_workspace(base_, {});
        ASSERT_TRUE(ws) << ws.error().message;
        ws_ = *ws;
        VINDO_REQUIRE_SANDBOX(*ws_.sandbox);
    }

    // The pieces are copied, as a view need not outlive the callback, and they add up over all
    // calls of a test: clear pieces_ before comparing it with the output of one call.
    Result<Outcome> bash(const json& args, StopSignalPtr stop = new_stop_signal())
    {
        return test::run_coro(run_workspace_tool(
            ws_, "bash", args, [this](std::string_view piece) { pieces_.emplace_back(piece); }, stop));
    }

    Result<Outcome> grep(const json& args)
    {
        return test::run_coro(run_workspace_tool(ws_, "grep", args, nullptr, new_stop_signal()));
    }

    // Declared first, so that it is destroyed last and outlives the workspace built under it.
    TempHome t_;
    std::string base_;
    Workspace ws_;
    std::vector<std::string> pieces_;
};

} // namespace

TEST_F(ShellToolsTest, ExitCodesAndEndings)
{
    test::write_file(base_ + "/project/README.md", "readme");
    auto quiet = bash({ { "command", "cat README.md > /dev/null" } });
    ASSERT_TRUE(quiet) << quiet.error().message;
    EXPECT_EQ(quiet->output, "(no output)");
    EXPECT_FALSE(quiet->is_error);
    EXPECT_EQ(quiet->details["exitCode"], 0);
    EXPECT_EQ(quiet->details["bytes"], 0);
    EXPECT_TRUE(quiet->details["ended"].is_null());
    ASSERT_TRUE(quiet->details.contains("knowledgeEvidence"));

    auto three = bash({ { "command", "exit 3" } });
    ASSERT_TRUE(three);
    // The note on the ending is set off from the output by two line feeds. With no output they
    // come first, and after "before\n" below they make three in a row.
    EXPECT_EQ(three->output, "\n\nCommand exited with code 3");
    EXPECT_TRUE(three->is_error);
    EXPECT_FALSE(three->details.contains("knowledgeEvidence"));

    // $$ is the shell's own process id, so the shell kills itself and there is no exit code to
    // report.
    auto self = bash({ { "command", "echo before; kill -9 $$" } });
    ASSERT_TRUE(self);
    EXPECT_EQ(self->output, "before\n\n\nCommand ended by a signal");
    EXPECT_TRUE(self->details["exitCode"].is_null());

    // A character split between two reads of standard output arrives whole, even with standard
    // error output in between.
    pieces_.clear();
    // 303 and 251 are octal for C3 and A9, the two bytes of one character. The pauses are there to
    // bring them in separate reads with the error line between; if the first byte were not held
    // back, the replacement character EF BF BD would appear.
    auto mixed = bash({ { "command",
        "echo out; sleep 0.2; printf 'caf\\303'; sleep 0.2; echo err >&2; sleep 0.2; printf '\\251\\n'" } });
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->output.find("\xEF\xBF\xBD"), std::string::npos) << mixed->output;
    EXPECT_NE(mixed->output.find("\xc3\xa9\n"), std::string::npos) << mixed->output;
    EXPECT_NE(mixed->output.find("err\n"), std::string::npos) << mixed->output;
    std::string joined;
    for (const auto& p : pieces_) {
        EXPECT_EQ(p.find("\xEF\xBF\xBD"), std::string::npos);
        joined += p;
    }
    // The pieces handed on during the run make up exactly the final output, so nothing is sent
    // twice or left out.
    EXPECT_EQ(joined, mixed->output);
}

// The helper that hashes what a command reads starts only for a command that names files to read:
// with no helper to be found, such a command fails and any other runs.
TEST_F(ShellToolsTest, OnlyReadingCommandsStartTheEvidenceHelper)
{
    test::write_file(base_ + "/project/README.md", "readme");
    use_work_tool_exe(base_ + "/no-such-helper");
    auto reading = bash({ { "command", "cat README.md" } });
    auto other = bash({ { "command", "true" } });
    // Put back before the first assertion, as a failing ASSERT leaves the test at once and the
    // setting would stay for the tests after it.
    use_work_tool_exe("/proc/self/exe"); // this test program serves as the helper

    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().code, "sandbox_helper");
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE(other->is_error) << other->output;
    EXPECT_EQ(other->details["knowledgeEvidence"], json::array());

    auto hashed = bash({ { "command", "cat README.md" } });
    ASSERT_TRUE(hashed) << hashed.error().message;
    ASSERT_EQ(hashed->details["knowledgeEvidence"].size(), 1u);
    EXPECT_EQ(hashed->details["knowledgeEvidence"][0]["hash"], sha256_hex("readme"));
}

TEST_F(ShellToolsTest, TimeLimitEndsTheGroup)
{
    auto start = std::chrono::steady_clock::now();
    // The shell exits at once, but the sleep in the background still holds the output open, so the
    // call goes on to the 1 s limit and must then end the whole group. Waiting for the sleep would
    // take 30 s, past the 20 s allowed below.
    auto r = bash({ { "command", "echo started; sleep 30 & exit 0" }, { "timeout", 1 } });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->output, "started\n\n\nCommand timed out after 1 s");
    EXPECT_EQ(r->details["ended"], "timeout");
    EXPECT_TRUE(r->is_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(ShellToolsTest, StopEndsTheCommand)
{
    // The stop comes once the command has shown that it runs.
    auto stop = new_stop_signal();
    auto sink = [stop](std::string_view piece) {
        if (piece.find("going") != std::string_view::npos)
            stop->raise();
    };
    auto r = test::run_coro(run_workspace_tool(ws_, "bash", { { "command", "echo going; sleep 30" } }, sink, stop));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->output, "going\n\n\nCommand stopped");
    EXPECT_EQ(r->details["ended"], "stopped");
}

TEST_F(ShellToolsTest, LongOutputKeepsTheTailAndAFile)
{
    auto r = bash({ { "command", "seq 1 2500" } });
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->details.contains("fullOutput"));
    std::string path = r->details["fullOutput"];
    EXPECT_EQ(path.rfind(base_ + "/hub/outputs/chat/bash-", 0), 0u);
    // 2500 lines less the 2000 kept leave 500 out, so the tail starts at 501.
    std::string expected_head = "[Output truncated; the last 2000 lines are below. Full output: " + path + "]\n501\n";
    EXPECT_EQ(r->output.substr(0, expected_head.size()), expected_head);
    EXPECT_EQ(r->output.substr(r->output.size() - 5), "2500\n");
    std::string full = test::read_file(path);
    EXPECT_EQ(full.substr(0, 4), "1\n2\n");

    // Agents may read the kept output back, but not change it.
    auto read_back = bash({ { "command", "tail -n 1 " + path + "; echo x >> " + path } });
    ASSERT_TRUE(read_back);
    // (Standard error may arrive first: the two pipes are read as their data comes.)
    EXPECT_NE(read_back->output.find("2500\n"), std::string::npos) << read_back->output;
    EXPECT_TRUE(read_back->is_error);
    EXPECT_EQ(test::read_file(path), full);

    // Exactly 2000 lines are not cut; the line feed at the end does not count as one more line.
    auto exact = bash({ { "command", "seq 1 2000" } });
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->details.contains("fullOutput"));
    EXPECT_EQ(exact->output.substr(0, 2), "1\n");
}

TEST_F(ShellToolsTest, GrepShapesMatches)
{
    test::write_file(base_ + "/project/src/a.txt", "alpha\nbeta\n" + std::string(800, 'x') + "alpha\n");
    test::write_file(base_ + "/project/node_modules/m.txt", "alpha\n");
    auto r = grep({ { "pattern", "alpha" } });
    ASSERT_TRUE(r) << r.error().message;
    // Each match is cut to 500 characters with its prefix: "src/a.txt:3:" takes 12, so 488 x
    // remain and the matched word itself falls away. The match in node_modules is left out.
    EXPECT_EQ(r->output, "src/a.txt:1:alpha\nsrc/a.txt:3:" + std::string(500 - 12, 'x'));
    EXPECT_EQ(r->details["count"], 2);
    EXPECT_EQ(r->details["path"], "");

    // A pattern that starts with a dash must not be taken for an option of grep.
    auto none = grep({ { "pattern", "-nothing-" }, { "literal", true } });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->output, "No matches.");
    EXPECT_FALSE(none->is_error);

    auto bad = grep({ { "pattern", "(" } });
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->is_error);
    // grep's own message, without the line feed that ends it.
    EXPECT_NE(bad->output.find("grep: "), std::string::npos) << bad->output;
    EXPECT_NE(bad->output.back(), '\n');

    auto limited = grep({ { "pattern", "a" }, { "limit", 1 } });
    ASSERT_TRUE(limited);
    // The limit cuts what is shown, not the count: all three lines of a.txt hold an "a".
    EXPECT_EQ(limited->output, "src/a.txt:1:alpha\n[1 of 3 matches shown]");
}

TEST_F(ShellToolsTest, RoutingRefusals)
{
    ws_.read_only = true;
    // A tool that is not offered gives an outcome marked as an error, while the two cases below
    // fail the call itself.
    auto r = test::run_coro(run_workspace_tool(ws_, "write", { { "path", "x" }, { "content", "" } }, nullptr, nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "Tool write not found");
    EXPECT_TRUE(r->is_error);
    ws_.read_only = false;
    auto bad = test::run_coro(run_workspace_tool(ws_, "bash", json::object(), nullptr, nullptr));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Missing argument command");
    ws_.sandbox.reset();
    auto none = test::run_coro(run_workspace_tool(ws_, "grep", { { "pattern", "x" } }, nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "grep requires an agent sandbox");
}

TEST(LastLines, TailBounds)
{
    EXPECT_EQ(last_lines("a\nb\nc"), std::make_pair(std::string("a\nb\nc"), false));
    EXPECT_EQ(last_lines(""), std::make_pair(std::string(), false));
    std::string big(60000, 'x');
    // The last line alone is longer than the size allowed, so no whole line fits: the tail is
    // empty but marked as cut.
    EXPECT_EQ(last_lines("a\n" + big), std::make_pair(std::string(), true));
    EXPECT_EQ(incomplete_utf8_tail("ab\xc3"), 1u);
    EXPECT_EQ(incomplete_utf8_tail("ab\xe2\x82"), 2u);
    EXPECT_EQ(incomplete_utf8_tail("ab\xe2\x82\xac"), 0u);
    // FF can never begin a character, so there is nothing to wait for and no byte counts as
    // incomplete.
    EXPECT_EQ(incomplete_utf8_tail("ab\xff"), 0u);
}
