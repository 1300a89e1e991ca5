/*
 * Writes skill folders into a temporary home and project, runs discovery over them and checks
 * which skills come back and in what state. The front matter parser is then driven alone through a
 * table of short texts, each with its expected map or a refusal. The last test skips the disk: it
 * builds skills by hand and passes them to the code that checks a user's choices and renders skill
 * lists. The id and content hash link the halves, since discovery computes them and selection
 * compares them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "skills/skills.hpp"
#include "support/temp_home.hpp"
#include "util/util.hpp"

using namespace vindo;
using vindo::test::TempHome;
using vindo::test::write_file;
namespace fs = std::filesystem;

namespace {

// Puts the front matter between two "---" lines. The body starts right after the second one, so a
// test can compare it exactly, with no leading line break.
std::string skill_md(const std::string& front, const std::string& body = "Do the thing.")
{
    return "---\n" + front + "\n---\n" + body;
}

// The temporary folder is declared first because the two paths are computed from it while the
// members are initialised. The constructor body then creates both folders, so discovery has real
// directories to look at.
struct Dirs {
    TempHome t;
    std::string home = fs::canonical(t.path()).string() + "/home";
    std::string project = fs::canonical(t.path()).string() + "/project";
    Dirs()
    {
        fs::create_directories(home);
        fs::create_directories(project);
    }
    std::vector<Skill> discover() { return discover_skills(home, project); }
    // Returns a pointer into the caller's vector, so the vector must outlive it, or null when no
    // skill has the name. With duplicate names the first one wins.
    const Skill* find(const std::vector<Skill>& skills, const std::string& name)
    {
        for (const auto& s : skills)
            if (s.name == name)
                return &s;
        return nullptr;
    }
};

} // namespace

TEST(SkillDiscovery, PoliciesAndReasons)
{
    Dirs d;
    std::string root = d.home + "/.codex/skills";
    write_file(root + "/good/SKILL.md", skill_md("name: good\ndescription: Good skill"));
    // Lies below a folder that already has its own SKILL.md, where the search does not go on.
    write_file(root + "/good/inner/SKILL.md", skill_md("name: inner\ndescription: never found"));
    // The flag is read without regard to case, so "TRUE" counts as true. The "yes" of the next
    // skill is no accepted boolean and makes that skill malformed.
    write_file(root + "/upper/SKILL.md", skill_md("name: upper\ndescription: d\ndisable-model-invocation: TRUE"));
    write_file(root + "/yes/SKILL.md", skill_md("name: yes\ndescription: d\ndisable-model-invocation: yes"));
    write_file(root + "/pol/SKILL.md", skill_md("name: pol\ndescription: d"));
    // The policy can also come from this side file: the front matter of "pol" says nothing about
    // it, yet the skill ends up explicit only.
    write_file(root + "/pol/agents/openai.yaml", "policy:\n  allow_implicit_invocation: false\n");
    write_file(root + "/badname/SKILL.md", skill_md("name: -bad\ndescription: d"));
    write_file(root + "/spaced/SKILL.md", skill_md("name: has space\ndescription: d"));
    write_file(root + "/long/SKILL.md", skill_md("name: " + std::string(65, 'n') + "\ndescription: d"));
    write_file(root + "/nodesc/SKILL.md", skill_md("name: nodesc"));
    // Without a name the folder's name is taken, and since that is a valid name the skill is fully
    // usable.
    write_file(root + "/folder-name/SKILL.md", skill_md("description: from folder"));
    write_file(root + "/open/SKILL.md", "---\nname: open\ndescription: d\nno closing");
    // Windows line ends must neither hide the closing "---" nor remain in the body, which is
    // expected back with plain "\n".
    write_file(root + "/crlf/SKILL.md", "---\r\nname: crlf\r\ndescription: d\r\n---\r\nline1\r\nline2");
    write_file(root + "/loose.md", "just text");
    // The extension is matched by case, so this file yields no skill at all, unlike loose.md
    // above.
    write_file(root + "/LOUD.MD", "ignored");

    auto skills = d.discover();
    EXPECT_FALSE(d.find(skills, "inner"));
    const Skill* good = d.find(skills, "good");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->policy, "implicitAllowed");
    EXPECT_TRUE(good->reasons.empty());
    EXPECT_EQ(good->body, "Do the thing.");
    EXPECT_EQ(good->scope, "user");
    // The id depends on the path alone, so editing a skill keeps its id. The content hash covers
    // the whole file, front matter included, so an edit to either part shows.
    EXPECT_EQ(good->id, sha256_hex(good->path));
    EXPECT_EQ(good->content_hash, sha256_hex(skill_md("name: good\ndescription: Good skill")));
    EXPECT_EQ(d.find(skills, "upper")->policy, "explicitOnly");
    EXPECT_EQ(d.find(skills, "yes")->reasons, (std::vector<std::string> { std::string(kSkillMalformed) }));
    EXPECT_EQ(d.find(skills, "pol")->policy, "explicitOnly");
    for (const char* name : { "-bad", "has space", "nodesc" })
        EXPECT_EQ(
            d.find(skills, name)->reasons, (std::vector<std::string> { std::string(kSkillNeedsNameAndDescription) }))
            << name;
    EXPECT_EQ(d.find(skills, std::string(65, 'n'))->policy, "needsAttention");
    EXPECT_EQ(d.find(skills, "folder-name")->policy, "implicitAllowed");
    const Skill* open = d.find(skills, "open");
    ASSERT_TRUE(open);
    // Only the first reason is pinned here. With no closing line nothing can be split off, so the
    // body is the entire text.
    EXPECT_EQ(open->reasons.front(), kSkillMalformed);
    EXPECT_EQ(open->body, "---\nname: open\ndescription: d\nno closing");
    EXPECT_EQ(d.find(skills, "crlf")->body, "line1\nline2");
    // The loose file takes its folder's name and needs a description.
    const Skill* loose = d.find(skills, "skills");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->reasons, (std::vector<std::string> { std::string(kSkillNeedsNameAndDescription) }));
    EXPECT_EQ(loose->body, "just text");
    // Fourteen SKILL.md and loose files would be too many: "inner" and LOUD.MD drop out, while the
    // broken skills stay in the list so that their reasons can be shown.
    EXPECT_EQ(skills.size(), 12u);
    // Sorted by name.
    for (std::size_t i = 1; i < skills.size(); ++i)
        EXPECT_LE(skills[i - 1].name, skills[i].name);
}

TEST(SkillDiscovery, LinkedRootsAndProjects)
{
    Dirs d;
    write_file(d.home + "/.codex/skills/a/SKILL.md", skill_md("name: a\ndescription: d"));
    fs::create_directories(d.home + "/.agents");
    // Both user roots now lead to the same folder. Skill "a" must still be listed once, which
    // leaves two skills in total with the project's.
    fs::create_symlink(d.home + "/.codex/skills", d.home + "/.agents/skills");
    // The folder is "b" but the declared name is "a" again. Equal names from different scopes are
    // both kept, the user's first, and their ids differ because their paths do.
    write_file(d.project + "/.agents/skills/b/SKILL.md", skill_md("name: a\ndescription: same name"));
    auto skills = d.discover();
    ASSERT_EQ(skills.size(), 2u);
    EXPECT_EQ(skills[0].scope, "user");
    EXPECT_EQ(skills[1].scope, "project");
    EXPECT_NE(skills[0].id, skills[1].id);
    // A project that is the home folder lists the home's ".agents/skills" once, as the user's.
    auto same = discover_skills(d.home, d.home);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].scope, "user");
    // With neither a home nor a project there is nothing to search, and the result is an empty
    // list.
    EXPECT_TRUE(discover_skills(std::nullopt, std::nullopt).empty());
}

// An empty "want" means the parser must refuse the whole text, which differs from an empty map.
// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct FrontCase {
    const char* name;
    std::string text;
    std::optional<std::map<std::string, std::string>> want;
};

class FrontMatter : public ::testing::TestWithParam<FrontCase> { };

TEST_P(FrontMatter, Parses)
{
    EXPECT_EQ(parse_front_matter(GetParam().text), GetParam().want);
}

using Map = std::map<std::string, std::string>;
// A "#" starts a comment after a space, so "b #c" gives "b" while "e#f" stays whole. One bad line
// refuses the entire text. List items are skipped, and nested keys are joined with a dot; a key
// with no value, such as "empty:", gives no entry. A literal block loses the indent of its first
// line, so "two", indented four, keeps two spaces. A folded block joins its lines with a space,
// and words after ">" are ignored.
INSTANTIATE_TEST_SUITE_P(Texts, FrontMatter,
    ::testing::Values(FrontCase { "Comment", "a: b #c\nd: e#f", Map { { "a", "b" }, { "d", "e#f" } } },
        FrontCase { "DoubleQuoted", "\"k\": \"x: y\\n\" # note", Map { { "k", "x: y\n" } } },
        FrontCase { "SingleQuoted", "k: 'it''s'", Map { { "k", "it's" } } },
        FrontCase { "NoColon", "name: a\nplain words", std::nullopt }, FrontCase { "LoneQuote", "k: \"", std::nullopt },
        FrontCase { "TextAfterQuote", "k: 'a' b", std::nullopt },
        FrontCase { "ListsAndComments", "# c\n- x\n-\nk: v", Map { { "k", "v" } } },
        FrontCase { "Nested", "policy:\n  allow: false\n  empty:\nother: 1",
            Map { { "policy.allow", "false" }, { "other", "1" } } },
        FrontCase { "LiteralBlock", "d: |\n    one\n      two\n\nn: x", Map { { "d", "one\n  two" }, { "n", "x" } } },
        FrontCase { "FoldedBlock", "d: > keep\n  one\n  two\n", Map { { "d", "one two" } } },
        FrontCase { "LaterWins", "k: 1\nk: 2\r\n", Map { { "k", "2" } } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SkillSelection, ChecksChoicesAgainstCurrentSkills)
{
    // The fields are filled by position: id, name, description, path, base folder, reasons,
    // content hash, body, scope and policy. The three skills cover the three policies.
    Skill a { "ida", "alpha", "A", "/s/a/SKILL.md", "/s/a", {}, "ha", "body a", "user", "implicitAllowed" };
    Skill b { "idb", "beta", "B", "/s/b/SKILL.md", "/s/b", {}, "hb", "body b", "project", "explicitOnly" };
    Skill c { "idc", "gamma", "C", "/s/c/SKILL.md", "/s/c", { "r1", "r2" }, "hc", "", "user", "needsAttention" };
    std::vector<Skill> skills { a, b, c };
    auto choose = [&](json choices) { return resolve_skill_selection(skills, choices); };

    // Three choices give two results: "idb" is repeated and kept once, at its first place. Results
    // follow the order of choosing, not that of the skills, and an explicit-only skill may be
    // chosen this way.
    auto ok = choose(json::array({ { { "id", "idb" }, { "contentHash", "hb" } },
        { { "id", "ida" }, { "contentHash", "ha" } }, { { "id", "idb" } } }));
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0],
        (json { { "id", "idb" }, { "name", "beta" }, { "path", "/s/b/SKILL.md" }, { "baseDir", "/s/b" },
            { "contentHash", "hb" }, { "scope", "project" }, { "policy", "explicitOnly" }, { "body", "body b" },
            { "arguments", "" } }));

    // None of these nine ids exists, yet the error is about the number, so the count is checked
    // before any id is looked up.
    json nine = json::array();
    for (int i = 0; i < 9; ++i)
        nine.push_back({ { "id", "x" } });
    EXPECT_EQ(choose(nine).error(), (ApiError { "invalid", "Choose at most 8 skills for one message" }));
    EXPECT_EQ(choose(json::array({ { { "id", 1 } } })).error(), (ApiError { "invalid", "A skill needs its id" }));
    EXPECT_EQ(choose(json::array({ { { "id", "gone" } } })).error(),
        (ApiError { "skill_unavailable", "A chosen skill is no longer available. Choose it again." }));
    // The hash matches, but a skill that needs attention is refused all the same. Its reasons are
    // joined with a space into the message.
    EXPECT_EQ(choose(json::array({ { { "id", "idc" }, { "contentHash", "hc" } } })).error(),
        (ApiError { "skill_unavailable", "\u201Cgamma\u201D needs attention before it can be used: r1 r2" }));
    // The id still exists but the text behind it is not what the user picked, so the choice is
    // refused rather than silently using the new version.
    EXPECT_EQ(choose(json::array({ { { "id", "ida" }, { "contentHash", "old" } } })).error(),
        (ApiError { "skill_changed",
            "\u201C"
            "alpha\u201D changed after it was chosen. Choose it again to use the current version." }));

    // Of the three skills only "alpha" is listed, since the others are explicit only or need
    // attention.
    EXPECT_EQ(implicit_skills_list(skills), "\"alpha\": \"A\"; read \"/s/a/SKILL.md\" only when relevant.");
    // Repeats are not removed here, and line breaks stand between entries with none at the end.
    EXPECT_EQ(implicit_skills_list({ a, b, a }), implicit_skill_line(a) + "\n" + implicit_skill_line(a));
    EXPECT_EQ(skills_json(c)["reasons"], json::array({ "r1", "r2" }));
    // The listing form leaves the body out; the selection result above carries it.
    EXPECT_FALSE(skills_json(c).contains("body"));
}
