// The work-tool helper is a small program of its own beside the hub's executable: file tools and
// helper queries run it (this test executable does not answer helper requests), and a helper that
// is missing or that others could change is refused.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/tools/file_tool_runner.hpp"
#include "sandbox/policy.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using vindo::test::TempHome;
namespace fs = std::filesystem;

TEST(WorkToolProgram, FileToolsAndQueriesRunTheHelperBesideTheHub)
{
    auto exe = work_tool_exe();
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(fs::path(*exe).filename(), "vindo-work-tool");
    // Both sides are resolved paths, so a link back to this test executable would not pass as a
    // separate helper.
    EXPECT_NE(*exe, fs::canonical("/proc/self/exe").string());
    // Its folder is one the sandbox keeps agents from changing.
    auto folders = hub_executable_folders();
    EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path(*exe).parent_path().string()), folders.end());

    TempHome t;
    std::string base = fs::canonical(t.path()).string();
    auto ws = test::sandboxed_workspace(base, {});
    ASSERT_TRUE(ws) << ws.error().message;
    VINDO_REQUIRE_SANDBOX(*ws->sandbox);
    auto command = engine::file_tool_command(*ws);
    ASSERT_TRUE(command) << command.error().message;
    // The helper is started through the sandbox launcher, so its path is looked for among the
    // arguments and not as the program.
    EXPECT_NE(std::find(command->args.begin(), command->args.end(), *exe), command->args.end());

    test::write_file(base + "/project/notes.txt", "one\ntwo");
    // The relative path is taken from the project folder, where the file was just written. Two
    // results are checked: the outer one tells whether the helper could be run, is_error whether
    // the tool itself failed.
    auto read = engine::run_file_tool_blocking(*ws, "read", { { "path", "notes.txt" } });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->is_error) << read->output;
    EXPECT_EQ(read->output, "one\ntwo");
    // The folder new does not exist yet, so this also shows that writing creates missing parent
    // folders.
    auto write = engine::run_file_tool_blocking(*ws, "write", { { "path", "new/file.txt" }, { "content", "x" } });
    ASSERT_TRUE(write) << write.error().message;
    EXPECT_FALSE(write->is_error) << write->output;
    EXPECT_EQ(test::read_file(base + "/project/new/file.txt"), "x");

    // The helper composes instructions with the real composition, reading the project's files.
    test::write_file(base + "/project/AGENTS.md", "Use tabs.");
    // With home null and extra empty, the instructions expected below come from the project alone.
    auto instructions = run_work_tool_sandboxed(
        *ws->sandbox, "instructions", { { "project", base + "/project" }, { "home", nullptr }, { "extra", "" } });
    ASSERT_TRUE(instructions) << instructions.error().message;
    EXPECT_NE(instructions->output.find("You are a coding assistant in " + base + "/project"), std::string::npos);
    EXPECT_NE(
        instructions->output.find("Instructions from " + base + "/project/AGENTS.md:\nUse tabs."), std::string::npos);
}

TEST(WorkToolProgram, RefusesAMissingHelperOrOneOthersCouldChange)
{
    auto real = work_tool_exe();
    ASSERT_TRUE(real) << real.error().message;
    TempHome t;
    std::string base = fs::canonical(t.path()).string();
    ::chmod(base.c_str(), 0755);
    std::string helper = base + "/vindo-work-tool";
    // Works on a copy, so the changes of mode below do not touch the helper that other tests run.
    fs::copy_file(*real, helper);
    fs::create_directories(base + "/folder");
    fs::create_symlink(helper, base + "/link");

    struct Case {
        const char* name;
        std::string path;
        mode_t mode;
        std::string refusal; // empty: accepted
    };
    // The mode is set on the copied helper before each case, even where another path is checked.
    // 0775 adds the write bit for the group and 0757 the one for others; 0755 leaves writing to
    // the owner. The link case needs 0755 too, because the file behind the link is what counts.
    const std::vector<Case> cases = {
        { "missing", base + "/none", 0755, "Sandboxed filesystem tools require the helper " + base + "/none" },
        { "a folder", base + "/folder", 0755, "Sandboxed filesystem tools require the helper " + base + "/folder" },
        { "group-writable", helper, 0775, "The filesystem helper " + helper + " is writable by others than its owner" },
        { "world-writable", helper, 0757, "The filesystem helper " + helper + " is writable by others than its owner" },
        { "owner-only writes", helper, 0755, "" },
        { "through a link", base + "/link", 0755, "" },
    };
    for (const auto& c : cases) {
        ::chmod(helper.c_str(), c.mode);
        auto checked = check_work_tool_program(c.path, "/proc/self/exe");
        if (c.refusal.empty()) {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
            // Through the link the result is still the helper's real path, not the path that was
            // given.
            EXPECT_EQ(*checked, helper) << c.name;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().code, "sandbox_helper") << c.name;
            // Finding the text at position 0 means that the message begins with it; more may
            // follow.
            EXPECT_EQ(checked.error().message.rfind(c.refusal, 0), 0u) << c.name << ": " << checked.error().message;
        }
    }

    // A file tool whose helper is refused does not start.
    engine::Workspace ws;
    ws.root = base;
    ws.sandbox = Sandbox {};
    ::chmod(helper.c_str(), 0775);
    // The replacement stays in force until it is cleared with nullopt, which happens before the
    // assertions so that a failed one cannot leave it set for later tests.
    use_work_tool_exe(helper);
    auto refused = engine::file_tool_command(ws);
    use_work_tool_exe(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "sandbox_helper");
    // The same workspace gets its command once the usual helper is back, so the refusal came from
    // the helper's mode and not from the empty sandbox.
    EXPECT_TRUE(engine::file_tool_command(ws));
}
