/*
 * Calls the tool layer's functions directly in the test process, so a failure here points at a
 * tool's own logic rather than at the helper or the sandbox. The published definitions serve
 * twice: their names and text are compared, and their schemas are fed to the argument checker. The
 * file tests root a Workspace in a fresh TempHome, create files there and call a tool function,
 * which yields either an outcome or an error.
 */
#include <chrono>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "engine/tools/work_tool.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using namespace vindo::engine;
using vindo::test::TempHome;

TEST(ToolDefinitions, ReadOnlyAndEditSets)
{
    auto names = [](bool ro) {
        std::vector<std::string> out;
        for (const auto& d : workspace_tool_definitions(ro))
            out.push_back(d.name);
        return out;
    };
    // The lists are compared in order, which is also what makes defs[0] the read tool and defs[6]
    // bash below.
    EXPECT_EQ(names(true), (std::vector<std::string> { "read", "ls", "find", "grep" }));
    EXPECT_EQ(names(false), (std::vector<std::string> { "read", "ls", "find", "grep", "write", "edit", "bash" }));
    auto defs = workspace_tool_definitions(false);
    EXPECT_EQ(dump_json(defs[0].parameters),
        R"({"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},)"
        R"("offset":{"minimum":1,"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"})");
    EXPECT_NE(defs[6].description.find("(1\u2013600)"), std::string::npos);
}

TEST(ToolArguments, CheckOrderAndTypes)
{
    auto defs = workspace_tool_definitions(false);
    auto schema = [&](const std::string& name) {
        for (const auto& d : defs)
            if (d.name == name)
                return d.parameters;
        return json();
    };
    struct Case {
        const char* tool;
        const char* args;
        const char* message; // empty: passes
    };
    // The rows fix the order of the checks: object, unknown names, missing names, then types.
    // {"b":1,"a":1} reports a, since the parsed object is walked by key, and the missing path is
    // not reached. 2.0 fails because it parses as a floating-point number, and 9223372036854775808
    // is one past the signed 64-bit maximum.
    const std::vector<Case> cases = {
        { "read", R"([1])", "Tool arguments must be an object" },
        { "read", R"({"path":"x","extra":1})", "Unknown argument extra" },
        { "read", R"({"b":1,"a":1})", "Unknown argument a" },
        { "edit", R"({})", "Missing argument path" },
        { "edit", R"({"path":"x"})", "Missing argument oldText" },
        { "ls", R"({"limit":0})", "limit must be a integer" },
        { "ls", R"({"limit":-3})", "limit must be a integer" },
        { "ls", R"({"limit":2.5})", "limit must be a integer" },
        { "ls", R"({"limit":2.0})", "limit must be a integer" },
        { "ls", R"({"limit":9223372036854775808})", "limit must be a integer" },
        { "ls", R"({"limit":1})", "" },
        { "ls", R"({"limit":5000000})", "" },
        { "grep", R"({"pattern":"x","literal":"yes"})", "literal must be a boolean" },
        { "bash", R"({"command":null})", "command must be a string" },
    };
    for (const auto& c : cases) {
        auto args = parse_json(c.args);
        ASSERT_TRUE(args) << c.args;
        auto r = check_tool_arguments(schema(c.tool), *args);
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(r) << c.args;
        } else {
            ASSERT_FALSE(r) << c.args;
            EXPECT_EQ(r.error().code, "invalid");
            EXPECT_EQ(r.error().message, c.message) << c.args;
        }
    }
}

TEST(ToolPaths, ExpandHomeAndDisplay)
{
    Workspace ws;
    ws.root = "/work/app";
    // HOME is taken from the workspace's environment; once that is cleared below, "~/notes.txt" is
    // an ordinary relative path under the root.
    ws.environment = { { "HOME", "/Users/ann" } };
    EXPECT_EQ(expand_home(ws, "~/notes.txt"), "/Users/ann/notes.txt");
    EXPECT_EQ(expand_home(ws, "  ~/notes.txt \n"), "/Users/ann/notes.txt");
    // Expansion needs the "~/" prefix, so a lone tilde is a file name under the root.
    EXPECT_EQ(expand_home(ws, "~"), "/work/app/~");
    EXPECT_EQ(expand_home(ws, "/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(expand_home(ws, "src/main.c"), "/work/app/src/main.c");
    EXPECT_EQ(expand_home(ws, ""), "/work/app/");
    ws.environment.clear();
    EXPECT_EQ(expand_home(ws, "~/notes.txt"), "/work/app/~/notes.txt");

    EXPECT_EQ(relative_display_path("/work/app", "/work/app/src/x.c"), "src/x.c");
    EXPECT_EQ(relative_display_path("/work/app", "/work/app/./src/x.c"), "src/x.c");
    EXPECT_EQ(relative_display_path("/work/app", "/work/app"), "");
    // The root must match up to a slash: "app2" shares the letters of "app" but lies outside, and
    // its path stays absolute.
    EXPECT_EQ(relative_display_path("/work/app", "/work/app2/x"), "/work/app2/x");
    EXPECT_EQ(relative_display_path("/work/app", "src"), "src");
    EXPECT_EQ(relative_display_path("/work/app", "/work/app/\xff"), "\xEF\xBF\xBD");
}

TEST(Glob, PatternsMatchAsShellGlobs)
{
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    };
    const std::vector<Case> cases = {
        { "*.rs", "src/deep/main.rs", true },
        { "src", "a/src", true },
        { "[ab].c", "a.c", true },
        { "[ab].c", "-.c", false },
        { "[a-c].c", "-.c", true },
        { "[a-c].c", "b.c", false },
        { "a[", "a[", true },
        { "[]", "[]", true },
        { "?.c", "\xc3\xa9.c", false },
        { "??.c", "\xc3\xa9.c", true },
        { "src/**", "src", true },
        { "src/**", "src/a/b.c", true },
        { "**/src", "x/y/src", true },
        { "**", "any/thing", true },
        { "././a/*.c", "a/b.c", true },
        { "a/*/c", "a/b/d/c", false },
        { "", "a", false },
        { "./", "a", false },
        { "*a*b*c", "xaybzc", true },
        { "*a*b*c", "xaybz", false },
        { "**/a/**/b", "a/x/y/b", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_matches(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;

    // Many stars against a long near-miss must not take exponential time.
    std::string pattern = "**/";
    // Thirty repeats of "*a" can be laid over the 200 letters in a vast number of ways, and the
    // final "*b" fails them all; a matcher that tried each would not finish.
    for (int i = 0; i < 30; ++i)
        pattern += "*a";
    pattern += "*b";
    std::string name(200, 'a');
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "x/";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(glob_matches(pattern, deep + name));
    EXPECT_FALSE(glob_matches("**/**/**/**/**/**/**/**/**/**/z", deep + name));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(FileTools, ReadEdgeCasesInProcess)
{
    TempHome t;
    Workspace ws;
    ws.root = t.str();
    test::write_file(t / "empty.txt", "");
    test::write_file(t / "one.txt", "a\n");
    test::write_file(t / "long.txt", std::string(60000, 'x'));
    // The length is given because the bytes contain NULs; a plain C string would end after the
    // first eight.
    test::write_file(t / "png.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\xff", 17));
    // An empty file accepts an offset past its end and gives no lines, rather than an error.
    auto empty = read_tool(ws, { { "path", "empty.txt" }, { "offset", 9 } });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->output, "");
    EXPECT_EQ(empty->details["total"], 0);
    EXPECT_EQ(read_tool(ws, { { "path", "one.txt" } })->details["total"], 1);
    auto lng = read_tool(ws, { { "path", "long.txt" } });
    ASSERT_TRUE(lng);
    EXPECT_EQ(lng->output, std::string(51200, 'x') + "\n[Line 1 is longer than 50 KB; showing its start.]");
    EXPECT_EQ(read_tool(ws, { { "path", "png.bin" } }).error().message, "png.bin is a binary file");
    // Special files are refused instead of blocking the helper.
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    auto fifo = read_tool(ws, { { "path", "fifo" } });
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message.rfind("Could not read fifo: ", 0), 0u);
    auto zero = read_tool(ws, { { "path", "/dev/zero" } });
    EXPECT_FALSE(zero);
}

TEST(FileTools, LsListsSortedAndBounded)
{
    TempHome t;
    Workspace ws;
    ws.root = t.str();
    for (const char* f : { "b", "A", "a" })
        test::write_file(t / f, "");
    std::filesystem::create_directories(t / ".git");
    auto all = ls_tool(ws, json::object());
    ASSERT_TRUE(all);
    // Byte order puts "." before capitals and capitals before small letters; hidden entries are
    // listed, and folders get a slash.
    EXPECT_EQ(all->output, ".git/\nA\na\nb");
    // The limit shortens the output only; the details keep the full count of 4.
    auto two = ls_tool(ws, { { "limit", 2 } });
    EXPECT_EQ(two->output, ".git/\nA\n[2 of 4 entries shown]");
    EXPECT_EQ(two->details["count"], 4);
    EXPECT_EQ(ls_tool(ws, { { "path", "A" } }).error().message.rfind("Could not list A: ", 0), 0u);
}

TEST(FileTools, EditRestoresTheOriginalWhenWritingFails)
{
    TempHome t;
    Workspace ws;
    ws.root = t.str();
    std::string original = "keep " + std::string(100, 'o') + " me";
    test::write_file(t / "f.txt", original);
    // A file size limit makes the write fail part-way, after the file was truncated.
    struct rlimit old { };
    ::getrlimit(RLIMIT_FSIZE, &old);
    // With the signal ignored, a write past the limit fails with EFBIG instead of ending the test
    // process.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The original is 5 + 100 + 3 = 108 bytes and fits under the limit, so it can be put back; the
    // edited text needs 108 - 4 + 8192 = 8296 and cannot be written whole. Lowering just the soft
    // limit lets it be raised again afterwards.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = edit_tool(ws, { { "path", "f.txt" }, { "oldText", "keep" }, { "newText", std::string(8192, 'n') } });
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Could not write f.txt: ", 0), 0u) << r.error().message;
    EXPECT_EQ(test::read_file(t / "f.txt"), original);
}
