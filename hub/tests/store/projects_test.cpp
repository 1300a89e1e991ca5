/*
 * Checks that a folder yields one project however its path is spelled, how projects are listed and
 * deleted, and how settings are stored and read back. Each test works on its own TestHub through
 * the store functions, and turns to SQL only to see or plant the raw text of a setting.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/chats.hpp"
#include "store/projects.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::TestHub;
using vindo::test::write_file;

TEST(Projects, CanonicalPathsAndDuplicates)
{
    TestHub t;
    auto dir = t.home() / "work" / "alpha";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directory_symlink(dir, t.home() / "link");
    // The symlink is resolved to its target, and the blank name gives way to the last part of that
    // path.
    auto p = create_project(t.hub(), (t.home() / "link").string(), std::string("  "));
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->path, std::filesystem::canonical(dir).string());
    EXPECT_EQ(p->name, "alpha");
    // Another spelling of the same folder returns the existing project, and the new name is
    // ignored.
    auto again = create_project(t.hub(), (dir / "." / "..").string() + "/alpha", std::string("Other"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, p->id);
    EXPECT_EQ(again->name, "alpha");
    EXPECT_EQ(list_projects(t.hub())->size(), 1u);

    auto missing = (t.home() / "nope").string();
    EXPECT_EQ(
        create_project(t.hub(), missing, std::nullopt).error(), (ApiError { "invalid", missing + " does not exist" }));
    write_file(t.home() / "file.txt", "x");
    auto file = (t.home() / "file.txt").string();
    EXPECT_EQ(create_project(t.hub(), file, std::nullopt).error(), (ApiError { "invalid", file + " is not a folder" }));
    // The root has no last part to take a name from, so the path itself serves.
    auto root = create_project(t.hub(), "/", std::nullopt);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "/");
}

TEST(Projects, ListOrderDeleteAndLookup)
{
    TestHub t;
    for (std::string name : { "gamma", "alpha", "Beta" }) {
        std::filesystem::create_directories(t.home() / name);
        ASSERT_TRUE(create_project(t.hub(), (t.home() / name).string(), " " + name + " "));
    }
    auto list = list_projects(t.hub());
    std::vector<std::string> names;
    for (auto& p : *list)
        names.push_back(p.name);
    // The order ignores case; by bytes "Beta" would come first. The spaces around the names are
    // gone.
    EXPECT_EQ(names, (std::vector<std::string> { "alpha", "Beta", "gamma" }));
    auto p = (*list)[0];
    EXPECT_EQ(project_to_json(p),
        (json { { "createdAt", p.created_at }, { "id", p.id }, { "name", "alpha" }, { "path", p.path } }));

    NewChat in;
    in.mode = "edit";
    in.project_id = p.id;
    auto chat = create_chat(t.hub(), in);
    ASSERT_TRUE(chat);
    ASSERT_TRUE(delete_project(t.hub(), p.id));
    // Deleting a project that is already gone succeeds as well.
    ASSERT_TRUE(delete_project(t.hub(), p.id));
    auto after = get_chat(t.hub(), chat->id);
    ASSERT_TRUE(after);
    // The chat outlives its project and only loses the link to it.
    EXPECT_FALSE(after->project_id);
    EXPECT_EQ(get_project(t.hub(), p.id).error(), (ApiError { "not_found", "That project no longer exists" }));
}

TEST(Settings, PutAndGet)
{
    TestHub t;
    // The star unwraps the result; a key that was never put is an empty value, not an error.
    EXPECT_FALSE(*get_setting(t.hub(), "never"));
    ASSERT_TRUE(put_setting(t.hub(), "retries", json::parse(R"({"z":1,"a":{"y":2,"b":3}})")));
    auto text = with_reader(t.db(), [](DbConn& c) -> Result<std::string> {
        TRY_ASSIGN(Statement s, c.prepare("SELECT value FROM settings WHERE key='retries'"));
        TRY(s.step_row());
        return s.text(0);
    });
    // Keys are stored sorted at both levels, whatever order they came in.
    EXPECT_EQ(*text, R"({"a":{"b":3,"y":2},"z":1})");
    ASSERT_TRUE(put_setting(t.hub(), "retries", json(5)));
    EXPECT_EQ(**get_setting(t.hub(), "retries"), json(5));
    ASSERT_TRUE(
        with_writer(t.db(), [](DbConn& c) { return c.exec("INSERT INTO settings VALUES ('raw', 'plain text')"); }));
    // Text that is not JSON reads as if the setting were not there.
    EXPECT_FALSE(*get_setting(t.hub(), "raw"));
}
