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
    s.env["DB_PASSWORD"] = "hunter22"; // short and plain, but named as a credential
    s.env["API_KEY"] = "k3y-short";
    s.env["GITHUB_TOKEN"] = "ghp_abc123";
    s.env["SESSION_ID"] = "abc";
    s.env["LOG_LEVEL"] = "info";
    s.env["APP_MODE"] = "production";
    s.env["BUILD"] = "2026";
    s.headers["X-Key"] = "abcd";
    s.headers["X-Short"] = "abc"; // too short to count as a secret
    s.headers["X-Api-Version"] = "2026"; // settings, not credentials
    s.headers["X-Client"] = "interop";
    EXPECT_EQ(mcp_secret_values(s, {}),
        secret_forms({ "k3y-short", "tok-5b1e0c9d7a3f4e21", "hunter22", "ghp_abc123", "pwd=Abc1!", "abcd" }));

    // Errors go by the same rule as answers: settings quoted in them stay.
    vindo::test::TestHub th;
    auto e = mask_mcp_error(th.hub(), s,
        ApiError { "mcp_remote_error",
            "refused tok-5b1e0c9d7a3f4e21 (mode production, build "
            "2026, level info, password hunter22)" });
    EXPECT_EQ(e.code, "mcp_remote_error");
    EXPECT_EQ(
        e.message, "refused \u2022\u2022\u2022 (mode production, build 2026, level info, password \u2022\u2022\u2022)");

    // Member names are masked as values are; two that then read the same keep the last.
    json result = json::parse(R"({"name":"echo","info":{"text":"more info here: tok-5b1e0c9d7a3f4e21 abcd"},)"
                              R"("sessions":{"tok-5b1e0c9d7a3f4e21":["name","pwd=Abc1!",1],"hunter22":"a","z":"b"}})");
    json masked = mask_json_strings(result, mcp_secret_values(s, {}));
    const std::string b = "\u2022\u2022\u2022";
    EXPECT_EQ(dump_json(masked),
        "{\"info\":{\"text\":\"more info here: " + b + " " + b + "\"},\"name\":\"echo\",\"sessions\":{\"z\":\"b\",\""
            + b + "\":[\"name\",\"" + b + "\",1]}}");
}

// The credentials a header value holds are masked on their own too: after an authorization
// scheme word (and what Basic encodes), and the value of each cookie that a credential's or a
// session's name marks, or that is long.
TEST(McpResults, HeaderValuesGiveTheCredentialsInsideThem)
{
    struct Case {
        const char* name;
        std::string header;
        std::string value;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        { "bearer", "Authorization", "Bearer tok-0123456789abcdefghij",
            { "Bearer tok-0123456789abcdefghij", "tok-0123456789abcdefghij" } },
        { "short token, any case", "authorization", "token  ab12 ", { "token  ab12 ", "ab12" } },
        // "alice:hunter22"
        { "basic", "Proxy-Authorization", "Basic YWxpY2U6aHVudGVyMjI=",
            { "Basic YWxpY2U6aHVudGVyMjI=", "YWxpY2U6aHVudGVyMjI=", "alice:hunter22", "hunter22" } },
        { "scheme alone", "Authorization", "Negotiate", { "Negotiate" } },
        { "cookies", "Cookie", "session=abc123def456ghi789; theme=dark; q=\"quoted1\"; consent=true; auth_t=\"tok9\"",
            { "session=abc123def456ghi789; theme=dark; q=\"quoted1\"; consent=true; auth_t=\"tok9\"",
                "abc123def456ghi789", "tok9" } },
        { "a long cookie of any name", "Cookie", "prefs=0123456789abcdefXYZ",
            { "prefs=0123456789abcdefXYZ", "0123456789abcdefXYZ" } },
        { "other header keeps its value whole", "X-Api-Key", "Bearer k-1234", { "Bearer k-1234" } },
    };
    for (const auto& c : cases) {
        McpServer s;
        s.headers[c.header] = c.value;
        EXPECT_EQ(mcp_secret_values(s, {}), secret_forms(c.secrets)) << c.name;
    }
}

// A cut made after masking: a value either end of the cut would halve reads "•••", whole
// characters are kept, and text outside the values is cut where asked.
TEST(McpResults, MaskingBeforeACutLeavesNoPieceOfAValue)
{
    const std::string b = "\u2022\u2022\u2022";
    const std::vector<std::string> values { "sk-0123456789" };
    const std::string text = "head sk-0123456789 middle sk-0123456789 tail";
    struct Case {
        const char* name;
        std::size_t from, to;
        std::string kept;
    };
    const Case cases[] = {
        { "whole", 0, text.size(), "head " + b + " middle " + b + " tail" },
        { "end inside a value", 0, 10, "head " + b },
        { "start inside a value", 30, text.size(), b + " tail" },
        { "both inside values", 8, 30, b + " middle " + b },
        { "outside the values", 19, 25, "middle" },
        { "past the end", 40, 999, "tail" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_secret_values_within(text, values, c.from, c.to), c.kept) << c.name;
    // A cut inside a character moves to its edge.
    EXPECT_EQ(mask_secret_values_within("a\u00e9b", {}, 2, 4), "b");
    EXPECT_EQ(mask_secret_values_within("a\u00e9b", {}, 0, 2), "a");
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
