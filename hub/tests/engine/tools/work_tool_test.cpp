// The work-tool helper as the hub runs it: this test executable serves as the helper (see
// work_tool_entry.cpp) and runs under the real launcher.

#include <algorithm>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/tools/file_tool_async.hpp"
#include "engine/tools/file_tool_runner.hpp"
#include "engine/tools/work_tool.hpp"
#include "process/login_env.hpp"
#include "support/run_coro.hpp"
#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"
#include "util/util.hpp"

using namespace vindo;
using namespace vindo::engine;
using vindo::test::TempHome;

namespace {

// Gives each test its own sandboxed workspace under one temporary folder. Relative paths resolve
// in base_/project, "~" is base_/user, base_/hub is the hub's home, and base_/secret is passed as
// a protected folder. The test process itself stands outside the sandbox, so it can create and
// check files the helper cannot reach.
class WorkToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Links in the temporary path are resolved first, because tests compare paths the helper
        // reports as plain text.
        base_ = std::filesystem::canonical(t_.path()).string();
        auto ws = test::sandboxed_workspace(base_, { base_ + "/secret" });
        ASSERT_TRUE(ws) << ws.error().message;
        ws_ = *ws;
        test::write_file(base_ + "/secret/data", "secret");

        VINDO_REQUIRE_SANDBOX(*ws_.sandbox);
    }

    // The asynchronous path the turn engine takes.
    Result<Outcome> tool(const std::string& name, const json& args, StopSignalPtr stop = new_stop_signal())
    {
        // Failures come in two layers. A Result error means the call did not go through, as with
        // no sandbox, refused arguments or a stop; a tool's own failure, such as an unreadable
        // file, is an Outcome with is_error set and the message as its output.
        return test::run_coro(run_sandboxed_file_tool(ws_, name, args, stop));
    }

    TempHome t_;
    std::string base_;
    // Tests may change this copy, as by dropping its sandbox; the next test gets a new fixture.
    Workspace ws_;
};

} // namespace

TEST_F(WorkToolTest, ReadPagesThroughAFile)
{
    // No newline ends the file, yet the last piece counts as a line, so the total is 3.
    test::write_file(base_ + "/project/abc.txt", "a\nb\nc");
    auto all = tool("read", { { "path", "abc.txt" } });
    ASSERT_TRUE(all) << all.error().code << ": " << all.error().message;
    EXPECT_FALSE(all->is_error) << all->output;
    EXPECT_EQ(all->output, "a\nb\nc");
    EXPECT_EQ(all->details["from"], 1);
    EXPECT_EQ(all->details["to"], 3);
    EXPECT_EQ(all->details["total"], 3);
    EXPECT_EQ(all->details["path"], "abc.txt");
    EXPECT_EQ(all->details["knowledgeEvidence"][0]["hash"], sha256_hex("a\nb\nc"));

    auto two = tool("read", { { "path", "abc.txt" }, { "limit", 2 } });
    ASSERT_TRUE(two);
    // The next offset is the last line shown plus one; a blank line keeps the notice apart from
    // the file's text.
    EXPECT_EQ(two->output, "a\nb\n\n[Showing lines 1-2 of 3. Use offset=3 to continue.]");

    auto past = tool("read", { { "path", "abc.txt" }, { "offset", 5 } });
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->is_error);
    EXPECT_EQ(past->output, "offset 5 is past the end of the file (3 lines)");
}

TEST_F(WorkToolTest, ReadPagesThroughAFileOfAnySize)
{
    // 300 MiB, mostly a hole: two short lines, then one long line of NUL bytes.
    std::string path = base_ + "/project/huge.txt";
    test::write_file(path, "first\nsecond\n");
    ASSERT_EQ(::truncate(path.c_str(), 300L * 1024 * 1024), 0);
    auto r = tool("read", { { "path", "huge.txt" }, { "limit", 2 } });
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(r->is_error) << r->output;
    EXPECT_EQ(r->output, "first\nsecond\n\n[Showing lines 1-2 of 3. Use offset=3 to continue.]");
    EXPECT_EQ(r->details["total"], 3);
    auto last = tool("read", { { "path", "huge.txt" }, { "offset", 3 } });
    ASSERT_TRUE(last) << last.error().message;
    // NUL is valid UTF-8, and these bytes alone do not make the file binary; the long line is cut
    // at 50 * 1024 = 51200 bytes.
    EXPECT_EQ(last->output, std::string(51200, '\0') + "\n[Line 3 is longer than 50 KB; showing its start.]");

    // Characters cut by the read's chunks are still whole: a file of four-byte characters after
    // one letter is text; with a NUL and a cut character at its end it is binary.
    std::string wide = "x";
    // The leading letter shifts each four-byte character off a multiple of four, so a chunk whose
    // size is a multiple of four ends inside one. With its newline the file comes to 1 + 300000 *
    // 4 + 1 = 1,200,002 bytes.
    for (int i = 0; i < 300000; ++i)
        wide += "\U0001F600";
    test::write_file(base_ + "/project/wide.txt", wide + "\n");
    auto text = tool("read", { { "path", "wide.txt" } });
    ASSERT_TRUE(text);
    EXPECT_EQ(text->details["total"], 1);
    // The hash covers the whole file, although the output holds just the start of its one long
    // line.
    EXPECT_EQ(text->details["knowledgeEvidence"][0]["hash"], sha256_hex(wide + "\n"));
    // The explicit length keeps the NUL inside the prefix, and F0 9F are the first two bytes of a
    // four-byte character whose rest is absent.
    test::write_file(base_ + "/project/bin.dat", std::string("a\0b", 3) + wide + "\xF0\x9F");
    auto binary = tool("read", { { "path", "bin.dat" } });
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->is_error);
    EXPECT_EQ(binary->output, "bin.dat is a binary file");
}

TEST_F(WorkToolTest, FindListsInWalkOrder)
{
    for (const char* f : { "c.txt", "a/x.txt", "b/y.txt", "b/z.md", "node_modules/m.txt" })
        test::write_file(base_ + "/project/" + f, "");
    auto found = tool("find", { { "pattern", "*.txt" } });
    ASSERT_TRUE(found) << found.error().message;
    // Files directly in a folder come before those in its subfolders, and b is visited before a.
    // The file under node_modules is left out, and z.md does not match.
    EXPECT_EQ(found->output, "c.txt\nb/y.txt\na/x.txt");
    EXPECT_EQ(found->details["count"], 3);
}

TEST_F(WorkToolTest, WriteAndEdit)
{
    // The notes folder does not exist yet, so the write has to create it; each of the two lines is
    // 8 bytes, 16 in all.
    auto wrote = tool("write", { { "path", "notes/plan.txt" }, { "content", "one foo\ntwo foo\n" } });
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(wrote->output, "Wrote 16 bytes to notes/plan.txt");
    EXPECT_EQ(wrote->details["created"], true);
    EXPECT_EQ(wrote->details["lines"], 2);

    // An ambiguous edit is refused as a whole: foo occurs twice, and neither place is changed.
    auto twice = tool("edit", { { "path", "notes/plan.txt" }, { "oldText", "foo" }, { "newText", "bar" } });
    ASSERT_TRUE(twice);
    EXPECT_TRUE(twice->is_error);
    EXPECT_EQ(twice->output, "oldText must match exactly once; found 2 matches");
    EXPECT_EQ(test::read_file(base_ + "/project/notes/plan.txt"), "one foo\ntwo foo\n");

    auto edited = tool("edit", { { "path", "notes/plan.txt" }, { "oldText", "two foo" }, { "newText", "2\r\nbar" } });
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->output, "Edited notes/plan.txt");
    EXPECT_EQ(edited->details["line"], 2);
    EXPECT_EQ(edited->details["added"], json({ "2", "bar" }));
    EXPECT_EQ(test::read_file(base_ + "/project/notes/plan.txt"), "one foo\n2\r\nbar\n");
}

TEST_F(WorkToolTest, ProtectedFilesStayOutOfReach)
{
    auto r = tool("read", { { "path", base_ + "/secret/data" } });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(r->output.rfind("Could not read " + base_ + "/secret/data: ", 0), 0u) << r->output;
    auto w = tool("write", { { "path", base_ + "/secret/data" }, { "content", "x" } });
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->is_error);
    EXPECT_EQ(test::read_file(base_ + "/secret/data"), "secret");
}

TEST_F(WorkToolTest, RequestsTheHelperRefuses)
{
    // A read-only workspace has no write tool, so the helper answers as for an unknown name and
    // nothing is created.
    ws_.read_only = true;
    auto ro = tool("write", { { "path", "x" }, { "content", "" } });
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().code, "sandbox_execution");
    EXPECT_EQ(ro.error().message, "Sandboxed filesystem tool could not run: Unknown filesystem tool");
    EXPECT_FALSE(std::filesystem::exists(base_ + "/project/x"));

    // grep is a defined tool, so its arguments are accepted, but run_grep_tool runs it and not
    // this helper; the refusal comes as an Outcome.
    auto grep = tool("grep", { { "pattern", "x" } });
    ASSERT_TRUE(grep);
    EXPECT_TRUE(grep->is_error);
    EXPECT_EQ(grep->output, "This helper accepts only filesystem tools");

    auto bad = tool("ls", { { "limit", 0 } });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Sandboxed filesystem tool could not run: limit must be a integer");

    // With no sandbox the call is refused outright; there is no falling back to running the tool
    // unconfined.
    ws_.sandbox.reset();
    auto none = tool("ls", json::object());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "sandbox_unavailable");
    EXPECT_EQ(none.error().message, "Agent filesystem operations require a sandbox");
}

TEST_F(WorkToolTest, BlockingHelperQueries)
{
    test::write_file(base_ + "/project/text.txt", "hello");
    test::write_file(base_ + "/project/latin1.txt", "caf\xe9");
    auto hash = run_work_tool_sandboxed(*ws_.sandbox, "hash", { { "path", base_ + "/project/text.txt" } });
    ASSERT_TRUE(hash) << hash.error().message;
    EXPECT_EQ(hash->details, json({ { "path", base_ + "/project/text.txt" }, { "hash", sha256_hex("hello") } }));
    // A folder cannot be hashed; the answer is null details and not an error, and the same goes
    // for the unreachable file below.
    auto none = run_work_tool_sandboxed(*ws_.sandbox, "hash", { { "path", base_ + "/project" } });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->details.is_null());
    // The hub's own home is protected: the helper cannot hash what is inside it.
    test::write_file(base_ + "/hub/hub.db", "db");
    auto db = run_work_tool_sandboxed(*ws_.sandbox, "hash", { { "path", base_ + "/hub/hub.db" } });
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->details.is_null());

    auto text = run_work_tool_sandboxed(*ws_.sandbox, "file_text", { { "path", base_ + "/project/text.txt" } });
    ASSERT_TRUE(text);
    EXPECT_EQ(text->output, "hello");
    // In Latin-1 the byte e9 is one letter, but in UTF-8 it opens a three-byte sequence that the
    // file does not finish.
    auto latin = run_work_tool_sandboxed(*ws_.sandbox, "file_text", { { "path", base_ + "/project/latin1.txt" } });
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().code, "sandbox_execution");
    EXPECT_EQ(latin.error().message, "Evidence is not UTF-8 text");
    // "hello" has 5 bytes: over the limit of 3 it is refused, not shortened.
    auto small = run_work_tool_sandboxed(
        *ws_.sandbox, "file_text", { { "path", base_ + "/project/text.txt" }, { "limit", 3 } });
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message, "Evidence is not a bounded regular file");

    // compose_for_tests answers this in the helper; a null home arrives as absent and prints as
    // "-".
    auto instructions = run_work_tool_sandboxed(
        *ws_.sandbox, "instructions", { { "project", "/p" }, { "home", nullptr }, { "extra", "x" } });
    ASSERT_TRUE(instructions);
    EXPECT_EQ(instructions->output, "project=/p home=- extra=x read=1");
}

TEST_F(WorkToolTest, EvidenceOfPlainReadingCommands)
{
    test::write_file(base_ + "/project/README.md", "readme");
    test::write_file(base_ + "/project/my notes.txt", "notes");
    test::write_file(base_ + "/user/x.txt", "home file");
    struct Case {
        const char* command;
        std::vector<std::string> files;
    };
    // A plain cat or head of named files gives their paths, with quotes and "~" resolved and
    // missing files left out. A pipe, a wildcard, a grep or a command without a file name gives
    // none.
    const std::vector<Case> cases = {
        { "cat -n README.md missing.txt", { base_ + "/project/README.md" } },
        { "cat README.md | head", {} },
        { "cat 'my notes.txt'", { base_ + "/project/my notes.txt" } },
        { "head -n 20 ~/x.txt", { base_ + "/user/x.txt" } },
        { "tail -f", {} },
        { "grep x README.md", {} },
        { "cat *.md", {} },
    };
    for (const auto& c : cases) {
        // workspace_tool_definitions does not list "evidence", but the helper accepts it by name.
        auto r = tool("evidence", { { "command", c.command } });
        ASSERT_TRUE(r) << c.command << ": " << r.error().message;
        std::vector<std::string> paths;
        for (const auto& e : r->details["knowledgeEvidence"])
            paths.push_back(e["path"]);
        EXPECT_EQ(paths, c.files) << c.command;
    }
}

TEST_F(WorkToolTest, BlockingAndAsynchronousPathsAgree)
{
    test::write_file(base_ + "/project/abc.txt", "a\nb\nc");
    json args = { { "path", "abc.txt" }, { "limit", 2 } };
    auto blocking = run_file_tool_blocking(ws_, "read", args);
    auto async = tool("read", args);
    ASSERT_TRUE(blocking && async);
    EXPECT_EQ(outcome_json(*blocking), outcome_json(*async));
}

TEST_F(WorkToolTest, AStopEndsTheCall)
{
    // The signal is raised before the call, so an already raised one must be noticed and not just
    // a later change.
    auto stop = new_stop_signal();
    stop->raise();
    auto start = std::chrono::steady_clock::now();
    auto r = tool("ls", json::object(), stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "stopped");
    EXPECT_EQ(r.error().message, "Filesystem tool stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(WorkToolTest, WritesReplaceTheFileALinkNamesAndKeepItsMode)
{
    std::string target = base_ + "/project/real.txt";
    test::write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real.txt", (base_ + "/project/link.txt").c_str()), 0);

    auto wrote = tool("write", { { "path", "link.txt" }, { "content", "new foo" } });
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_FALSE(wrote->is_error) << wrote->output;
    auto edited = tool("edit", { { "path", "link.txt" }, { "oldText", "foo" }, { "newText", "bar" } });
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_FALSE(edited->is_error) << edited->output;

    struct stat link {
    }, real {};
    // lstat looks at the link itself: a rename onto link.txt would have turned it into a regular
    // file. stat then follows through to the target.
    ASSERT_EQ(::lstat((base_ + "/project/link.txt").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &real), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(real.st_mode & 07777, 0640u);
    EXPECT_EQ(test::read_file(target), "new bar");
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(base_ + "/project"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "link.txt", "real.txt" }));
}

TEST_F(WorkToolTest, AStopDuringAWriteLeavesTheOldOrTheNewContent)
{
    std::string target = base_ + "/project/big.txt";
    const std::string old_text = "old content\n";
    // Eight mebibytes give the watcher a chance to catch the write midway.
    const std::string new_text(8 * 1024 * 1024, 'n');
    // Stops as soon as the helper has begun: a temporary copy appears or the target changes.
    auto stop_when_begun = [&](const std::string& watched_folder) {
        auto stop = new_stop_signal();
        // The references stay valid because the thread is joined before the lambda returns. If
        // nothing is seen within 60 seconds it raises the stop anyway, so the join does not wait
        // forever.
        std::thread watcher([&, stop] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < until) {
                struct stat st { };
                if (::stat(target.c_str(), &st) == 0 && st.st_size != static_cast<off_t>(old_text.size()))
                    break;
                bool temp = false;
                for (auto& e : std::filesystem::directory_iterator(watched_folder))
                    temp = temp || e.path().filename().string().rfind(".big.txt", 0) == 0;
                if (temp)
                    break;
            }
            stop->raise();
        });
        auto r = tool("write", { { "path", "big.txt" }, { "content", new_text } }, stop);
        watcher.join();
        return r;
    };

    // Alone, the file is replaced by a renamed copy: the old or the new content, and no stray copy.
    test::write_file(target, old_text);
    auto stopped = stop_when_begun(base_ + "/project");
    std::string now = test::read_file(target);
    EXPECT_TRUE(now == old_text || now == new_text) << now.size() << " bytes";
    for (auto& e : std::filesystem::directory_iterator(base_ + "/project"))
        EXPECT_EQ(e.path().filename().string(), "big.txt");

    // A file with a second hard link is rewritten in place: a started write runs to its end.
    test::write_file(target, old_text);
    // A rename would give big.txt a new inode and leave other-name.txt with the old content, which
    // is why the two names are compared at the end.
    ASSERT_EQ(::link(target.c_str(), (base_ + "/project/other-name.txt").c_str()), 0);
    auto in_place = stop_when_begun(base_ + "/project");
    // The call is still reported as stopped, even when the write ran to its end.
    ASSERT_FALSE(in_place) << in_place->output;
    EXPECT_EQ(in_place.error().code, "stopped");
    now = test::read_file(target);
    EXPECT_TRUE(now == old_text || now == new_text) << now.size() << " bytes";
    EXPECT_EQ(test::read_file(base_ + "/project/other-name.txt"), now);
}

// A helper killed in the middle of a write (here by the file size limit, which ends it at a fixed
// point) leaves the file as it was.
TEST(WorkToolChild, AHelperKilledWhileWritingLeavesTheOldContent)
{
    auto exe = work_tool_exe();
    ASSERT_TRUE(exe);
    TempHome t;
    std::string root = std::filesystem::canonical(t.path()).string();
    std::string target = root + "/f.txt";
    test::write_file(target, "old foo\n");
    // The same kill is tried in a write and in an edit; arguments holding oldText mark the edit.
    for (json args : { json { { "path", "f.txt" }, { "content", std::string(200000, 'x') } },
             json { { "path", "f.txt" }, { "oldText", "foo" }, { "newText", std::string(200000, 'y') } } }) {
        bool edit = args.contains("oldText");
        ChildCommand c;
        c.program = "/bin/sh";
        // The shell sets the limit, and exec keeps it while replacing the shell, so the signal is
        // reported for the helper itself; *exe arrives as $0. Sixty-four blocks of 512 or 1024
        // bytes, depending on the shell, are well under the 200000 bytes to write.
        c.args = { "-c", "ulimit -f 64 && exec \"$0\" work-tool", *exe };
        json request = { { "root", root }, { "name", edit ? "edit" : "write" }, { "args", args } };
        auto r = run_process(c, request.dump(), std::chrono::seconds(60));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status.signal, std::optional<int>(SIGXFSZ));
        EXPECT_EQ(test::read_file(target), "old foo\n") << (edit ? "edit" : "write");
    }
}

TEST(WorkToolChild, RefusesRequestsItCannotTake)
{
    auto exe = work_tool_exe();
    ASSERT_TRUE(exe);
    auto child = [&](const std::string& input) {
        ChildCommand c;
        c.program = *exe;
        c.args = { "work-tool" };
        auto r = run_process(c, input, std::chrono::seconds(60));
        EXPECT_TRUE(r);
        return *r;
    };
    auto missing = child(R"({"name":"ls","args":{}})");
    EXPECT_EQ(missing.status.code, std::optional<int>(2));
    EXPECT_EQ(missing.err, "Missing workspace\n");
    // A root of the wrong type counts as missing.
    auto numeric = child(R"({"root":5,"name":"ls"})");
    EXPECT_EQ(numeric.err, "Missing workspace\n");
    auto not_json = child("{");
    EXPECT_EQ(not_json.status.code, std::optional<int>(2));
    EXPECT_EQ(not_json.err.rfind("Invalid JSON: ", 0), 0u);

    // One byte over 64 MiB is refused without reading the rest (an exactly 64 MiB request takes
    // seconds to parse under the sanitizers, so only the refusal is checked here).
    std::string exact(64 * 1024 * 1024, ' ');
    // The input is all blanks and not JSON, so getting the size message shows that the size is
    // checked before parsing.
    auto over = child(exact + " ");
    EXPECT_EQ(over.status.code, std::optional<int>(2));
    EXPECT_EQ(over.err, "Filesystem request exceeds 64 MiB\n");
}
