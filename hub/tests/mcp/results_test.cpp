// Rendering a tools/call result, masking, folders and the spilling of long outputs.
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mcp/tool.hpp"
#include "store/hub.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::mcp;

namespace {

TEST(McpResults, Rendering)
{
    struct Case {
        const char* name;
        json result;
        std::string text;
    } cases[] = {
        { "text and structured",
            json::parse(R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"b":1,"a":[2]}})"),
            "hi\nStructured content:\n{\"a\":[2],\"b\":1}" },
        { "audio", json::parse(R"({"content":[{"type":"audio","mimeType":"audio/wav","data":"AAAAAAAAAAAAAA=="}]})"),
            "[audio/wav result, 10 bytes]" },
        { "image", json::parse(R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}]})"), "[image]" },
        { "resource", json::parse(R"({"content":[{"type":"resource","resource":{"text":"inside"}},{"x":1}]})"),
            "inside\n[content result]" },
        { "empty content", json::parse(R"({"content":[],"isError":false})"), "{\"content\":[],\"isError\":false}" },
        { "text block of any type", json::parse(R"({"content":[{"type":"odd","text":""}]})"),
            "{\"content\":[{\"text\":\"\",\"type\":\"odd\"}]}" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(render_mcp_result(c.result), c.text) << c.name;
}

TEST(McpResults, MaskingTouchesOnlyValuesThatCanBeSecrets)
{
    McpServer s;
    s.env["API_TOKEN"] = "tok-5b1e0c9d7a3f4e21"; // long enough to be a secret
    s.env["LOGIN"] = "pwd=Abc1!"; // short, but the secret detector knows it for a password
    s.env["LOG_LEVEL"] = "info";
    s.env["MODE"] = "name";
    s.headers["X-Key"] = "abcd";
    s.headers["X-Short"] = "abc"; // too short to count as a secret
    s.headers["X-Api-Version"] = "2026"; // settings, not credentials
    s.headers["X-Client"] = "interop";
    EXPECT_EQ(mcp_result_secret_values(s), (std::vector<std::string> { "tok-5b1e0c9d7a3f4e21", "pwd=Abc1!", "abcd" }));

    // Error messages keep masking every configured value of 4 bytes or more.
    auto e = mask_mcp_error(s, ApiError { "mcp_remote_error", "refused tok-5b1e0c9d7a3f4e21, info and abc" });
    EXPECT_EQ(e.code, "mcp_remote_error");
    EXPECT_EQ(e.message, "refused \u2022\u2022\u2022, \u2022\u2022\u2022 and abc");

    // In a result only the string values change: keys, and so the result's shape, stay as sent.
    json result = json::parse(R"({"name":"echo","info":{"text":"more info here: tok-5b1e0c9d7a3f4e21 abcd"},)"
                              R"("tok-5b1e0c9d7a3f4e21":["name","pwd=Abc1!",1],"text":"text"})");
    json masked = mask_json_strings(result, mcp_result_secret_values(s));
    const std::string b = "\u2022\u2022\u2022";
    EXPECT_EQ(dump_json(masked),
        "{\"info\":{\"text\":\"more info here: " + b + " " + b + "\"},\"name\":\"echo\",\"text\":\"text\","
            + "\"tok-5b1e0c9d7a3f4e21\":[\"name\",\"" + b + "\",1]}");
    EXPECT_EQ(masked.size(), result.size());
}

// Values that hold one another or overlap in the text are masked whole, whichever comes first.
TEST(McpResults, NoPartOfAValueSurvivesAnother)
{
    const std::string b = "\u2022\u2022\u2022";
    struct Case {
        const char* name;
        std::vector<std::string> values;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        { "shorter value first", { "alice", "alice-key-0123456789abcdef" }, "key alice-key-0123456789abcdef",
            "key " + b },
        { "longer value first", { "alice-key-0123456789abcdef", "alice" }, "alice: alice-key-0123456789abcdef.",
            b + ": " + b + "." },
        { "inside the other", { "key-0123", "alice-key-0123456789" }, "alice-key-0123456789", b },
        { "overlapping", { "abcdef", "defghi" }, "xabcdefghiy", "x" + b + "y" },
        { "next to each other", { "abcd" }, "abcdabcd", b + b },
        { "repeating value", { "aaaa" }, "aaaaaa", b },
        { "none present", { "abcd" }, "nothing here", "nothing here" },
        { "no values", {}, "abcd", "abcd" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_secret_values(c.text, c.values), c.masked) << c.name;
}

TEST(McpResults, LongOutputsSpillIntoPrivateFiles)
{
    vindo::test::TestHub th;
    json details = json::object();
    std::string exact(kInlineOutputBytes, 'a');
    EXPECT_EQ(spill_long_output(th.hub(), "chat-1", exact, details), exact);
    EXPECT_FALSE(details.contains("fullOutput"));

    // A character that straddles the cut stays whole in the file and out of the inline part.
    std::string text = std::string(kInlineOutputBytes - 1, 'a') + "\u00e9";
    ASSERT_EQ(text.size(), kInlineOutputBytes + 1);
    std::string out = spill_long_output(th.hub(), "chat-1", text, details);
    ASSERT_TRUE(details.contains("fullOutput"));
    const std::string path = details["fullOutput"];
    EXPECT_EQ(out,
        std::string(kInlineOutputBytes - 1, 'a')
            + "\n\n[Output truncated: the first 50 KiB of 51 KiB are above. Full output: " + path + "]");
    // In the calling chat's own folder: no other chat's commands can read it.
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(th.hub().home) / "outputs" / "chat-1");
    EXPECT_EQ(vindo::test::read_file(path), text);
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No folder can be made: still cut, no path.
    th.hub().home = (th.home() / "hub.db").string();
    json none = json::object();
    std::string cut = spill_long_output(th.hub(), "chat-1", text, none);
    EXPECT_FALSE(none.contains("fullOutput"));
    EXPECT_TRUE(cut.ends_with("of 51 KiB are above.]")) << cut.substr(cut.size() - 80);
}

TEST(McpResults, FolderOfACall)
{
    vindo::test::TestHub th;
    ToolContext context { th.shared(), th.hub().engine, {}, nullptr, std::nullopt };
    EXPECT_EQ(mcp_workspace_folder(context), th.home().str());
    context.project_folder = "/some/project";
    EXPECT_EQ(mcp_workspace_folder(context), "/some/project");
    th.hub().child_env = { { "HOME", (th.home() / "missing").string() } };
    EXPECT_EQ(home_folder_or_root(th.hub()), "/");
    th.hub().child_env = ChildEnvironment {};
    EXPECT_EQ(home_folder_or_root(th.hub()), "/");
}

} // namespace
