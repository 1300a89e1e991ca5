/*
 * Checks how a companion session's journal is located under a root directory, read in parts and
 * summed up as a preview. The path lookup, head lines, row count and binding are first tested on
 * their own, then preview_session is run over a whole journal with its sidecar. Each test builds
 * its own PreviewCompanion and writes real files beneath it, so no state passes between tests. The
 * expected offsets and row counts follow from the exact text of the JSON lines, so changing a
 * line's key order or length can change results.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "import/preview.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using namespace vindo::import;

namespace fs = std::filesystem;

namespace {

struct PreviewCompanion {
    test::TempHome home;
    std::string root;

    PreviewCompanion()
    {
        // The directory has to exist before the next step, because fs::canonical throws on a
        // missing path.
        fs::create_directories(home / "root");
        // Expected paths are compared as strings, so the root is resolved once here. A temporary
        // directory that itself sits behind a link would otherwise spell the same place in two
        // ways.
        root = fs::canonical(home / "root").string();
    }
    // Only builds the path and creates nothing. The defaults match the ids that session() fills
    // in, so own_journal() and session() name the same journal.
    fs::path own_journal(const std::string& workspace = "w", const std::string& id = "s") const
    {
        return fs::path(root) / "Workspaces" / workspace / "Sessions" / (id + ".jsonl");
    }
};

// Without a path, the workspace and session ids alone decide where the journal is looked for.
CompanionSession session(const std::string& id = "s", std::optional<std::string> path = std::nullopt)
{
    CompanionSession s;
    s.id = id;
    s.workspace_id = "w";
    s.title = "t";
    s.profile_id = "p";
    s.path = std::move(path);
    return s;
}

// Neither constant ends in a newline; each test adds its own, since a missing final newline is one
// of the cases checked.
const std::string kHead = R"({"type":"session","version":3,"id":"s","cwd":"/Users/me/project"})";
const std::string kNative
    = R"({"customType":"qo-app.native.v3","data":{"binding":{"model":"m1","endpointSHA256":"ab"}},"id":"n"})";

TEST(Preview, FindsTheJournalOnlyInsideTheRoot)
{
    PreviewCompanion c;
    test::write_file(c.home / "outside.jsonl", kHead + "\n");
    fs::create_directories(c.own_journal().parent_path());
    // The target exists and can be read, so the refusal comes from where the link leads. The
    // parent folder is made first because create_symlink doesn't create it.
    fs::create_symlink(c.home / "outside.jsonl", c.own_journal());
    EXPECT_FALSE(session_journal_path(c.root, session()));

    // The recorded path names another place inside the root: that one is taken as built.
    auto elsewhere = fs::path(c.root) / "Workspaces/w2/Sessions/s.jsonl";
    test::write_file(elsewhere, kHead + "\n");
    auto recorded = session("s", "/Users/a/Library/Application Support/x/Workspaces/w2/Sessions/s.jsonl");
    // The recorded prefix is foreign to this root, and only the part from Workspaces onward is
    // carried over. The session's own place still holds the outward link here, so it is passed
    // over.
    EXPECT_EQ(session_journal_path(c.root, recorded), elsewhere.string());

    // A link that stays inside the root is fine; the path comes back as built, not resolved.
    fs::remove(c.own_journal());
    fs::create_symlink(elsewhere, c.own_journal());
    // Both places are now usable, which shows that the one built from the ids comes before the
    // recorded path.
    EXPECT_EQ(session_journal_path(c.root, recorded), c.own_journal().string());

    // ".." is refused even where it would lead back inside.
    fs::remove(c.own_journal());
    // With the link removed, only the recorded path is left. It would lead to the w2 journal,
    // which still exists.
    auto dotted = session("s", "/x/Workspaces/w/../w2/Sessions/s.jsonl");
    EXPECT_FALSE(session_journal_path(c.root, dotted));
    auto escaping = session("s", "/x/Workspaces/../../outside.jsonl");
    // Joined to the root, this would climb to outside.jsonl in the home directory, a file that
    // does exist.
    EXPECT_FALSE(session_journal_path(c.root, escaping));
    CompanionSession absolute = session("s");
    // Joining an absolute right-hand side with fs::path drops the left one, so a leading slash in
    // an id could discard the root altogether.
    absolute.workspace_id = "/../../";
    EXPECT_FALSE(session_journal_path(c.root, absolute));

    // A folder in the journal's place is no journal.
    fs::create_directories(c.own_journal());
    EXPECT_FALSE(session_journal_path(c.root, session()));
    EXPECT_FALSE(preview_session(c.root, session()));
}

TEST(Preview, HeadLines)
{
    PreviewCompanion c;
    auto path = c.own_journal();
    test::write_file(path, "\n\n" + kHead + "\n" + kNative + "\n");
    // The two leading blank lines are skipped and don't use up either place.
    auto [first, second] = read_journal_head(path.string());
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["cwd"], "/Users/me/project");
    EXPECT_EQ((*second)["id"], "n");

    test::write_file(path, "{bad\n" + kNative + "\n");
    std::tie(first, second) = read_journal_head(path.string());
    // A line that fails to parse still holds its place: the second line isn't moved up into the
    // first.
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);

    // Both lines must end within the first MiB.
    test::write_file(path, kHead + "\n" + R"({"pad":")" + std::string(1048576, 'x') + "\"}\n");
    // The padding alone is 1048576 bytes, so with the head line before it the second newline lies
    // beyond the limit.
    std::tie(first, second) = read_journal_head(path.string());
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);

    test::write_file(path, kHead);
    std::tie(first, second) = read_journal_head(path.string());
    // The JSON is complete, but without a newline the line isn't taken as finished.
    EXPECT_FALSE(first || second);
    std::tie(first, second) = read_journal_head((c.home / "none").string());
    EXPECT_FALSE(first || second);
}

TEST(Preview, RowCounts)
{
    PreviewCompanion c;
    auto path = c.own_journal().string();
    test::write_file(path,
        kHead + "\n" + R"({"message":{},"id":"a","type":"message"})" + "\n" + R"({"type":"message"})" + "\n"
            + R"({"id":"b","type":"custom"})" + "\n" + R"({"message":{},"id":"c","type":"message"})");
    // Counted by their endings alone, the last line without its newline included.
    EXPECT_EQ(count_journal_rows(path, fs::file_size(path), std::nullopt), 3u);
    json meta = { { "rowsBefore", 10 }, { "rows", { 1, 2 } } };
    // The sidecar gives 10 rows before plus 2 listed, so 12, although the file itself holds 3.
    EXPECT_EQ(count_journal_rows(path, fs::file_size(path), meta), 12u);
    json bad_meta = { { "rowsBefore", -1 }, { "rows", { 1, 2 } } };
    // A negative rowsBefore makes the sidecar unusable, and the count falls back to reading the
    // file.
    EXPECT_EQ(count_journal_rows(path, fs::file_size(path), bad_meta), 3u);

    // Larger than 16 MiB without a usable sidecar: no count.
    ASSERT_EQ(::truncate(path.c_str(), 20 * 1024 * 1024), 0);
    // truncate has grown the file to 20 MiB with zero bytes, so the size must be read again for
    // this call.
    EXPECT_FALSE(count_journal_rows(path, fs::file_size(path), std::nullopt));
}

TEST(Preview, Bindings)
{
    PreviewCompanion c;
    auto path = c.own_journal().string();
    // The customType is arbitrary on purpose: a line reached through the sidecar's rebinds isn't
    // judged by it.
    const std::string rebind = R"({"customType":"anything","data":{"binding":{"model":"m2"}},"id":"r"})";
    test::write_file(path, kHead + "\n" + kNative + "\n" + rebind + "\n");
    // Byte position of the rebind line: both earlier lines plus one newline each.
    const auto offset = kHead.size() + 1 + kNative.size() + 1;
    auto [first, second] = read_journal_head(path);
    const json from_second = { { "model", "m1" }, { "endpointSHA256", "ab" } };
    // The first entry covers a single byte, which is no JSON object, so a right answer can only
    // come from the last entry.
    auto with = [&](json last) { return json { { "rebinds", { json { { "offset", 0 }, { "length", 1 } }, last } } }; };

    EXPECT_EQ(read_session_binding(path, second, std::nullopt), from_second);
    EXPECT_EQ(read_session_binding(path, second, with({ { "offset", offset }, { "length", rebind.size() } })),
        (json { { "model", "m2" } }));
    // Each entry is unusable in its own way: empty, one byte over 1 MiB, a length given as a
    // string, or a range that starts mid-line and runs past the end of the file. The binding of
    // the second line then stands.
    for (const json& last : { json { { "offset", offset }, { "length", 0 } },
             json { { "offset", offset }, { "length", 1048577 } }, json { { "offset", offset }, { "length", "9" } },
             json { { "offset", offset + 10 }, { "length", rebind.size() } } })
        EXPECT_EQ(read_session_binding(path, second, with(last)), from_second) << last.dump();

    // A second line of another kind gives nothing, but a rebinding still can.
    json other = { { "customType", "qo-app.native.rebind.v1" }, { "data", { { "binding", { { "model", "x" } } } } } };
    EXPECT_FALSE(read_session_binding(path, other, std::nullopt));
    EXPECT_EQ(read_session_binding(path, other, with({ { "offset", offset }, { "length", rebind.size() } })),
        (json { { "model", "m2" } }));
    json not_object = { { "customType", "qo-app.native.v1" }, { "data", { { "binding", "m" } } } };
    // The kind is accepted here, but a binding that isn't an object counts as none.
    EXPECT_FALSE(read_session_binding(path, not_object, std::nullopt));
}

TEST(Preview, WholePreview)
{
    PreviewCompanion c;
    auto path = c.own_journal().string();
    const std::string text
        = kHead + "\n" + kNative + "\n" + R"({"message":{},"id":"a","parentId":"n","type":"message"})" + "\n";
    test::write_file(path, text);
    test::write_file(path + ".meta", R"({"rowsBefore":3,"rows":[]})");
    auto p = preview_session(c.root, session());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes, text.size());
    // The file holds one message row, so 3 can only come from the sidecar's rowsBefore.
    EXPECT_EQ(p->rows, 3u);
    EXPECT_EQ(p->cwd, "/Users/me/project");
    ASSERT_TRUE(p->binding);
    EXPECT_EQ((*p->binding)["model"], "m1");

    // An unreadable sidecar only costs its own part.
    test::write_file(path + ".meta", "{");
    p = preview_session(c.root, session());
    ASSERT_TRUE(p);
    // The count now comes from the journal itself, where only the last line is a message.
    EXPECT_EQ(p->rows, 1u);

    EXPECT_FALSE(preview_session(c.root, session("missing")));
}

} // namespace
