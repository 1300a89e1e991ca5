/*
 * Checks how connection options, a chat's effort and a tool list turn into the headers and JSON
 * body of a provider request. Tests that need a whole request get it from one helper, which parses
 * the options, builds the request and then adds the ids. The body is built from that request plus
 * the message history, and is compared either whole or one key at a time through a JSON pointer.
 * The id cleaner and the URL joiner are also called directly.
 */
#include <gtest/gtest.h>

#include "engine/request.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

// The URL, key, model and instructions are fixed, so a test varies only options, effort and tools.
// The chat id holds a space, a slash and a two-byte UTF-8 letter, so what the tests see as
// "chat42" has always passed through the cleaning.
ProviderRequest make(
    const char* options, std::optional<std::string> chat_effort = std::nullopt, std::vector<ToolDef> tools = {})
{
    auto r = connection_request_options("https://p.example/v1//", json::parse(options), std::string("k"), "m",
        chat_effort, "be brief", std::move(tools));
    // The chat id enters the request only here. Without this call the body would have no "chat42"
    // for its session_id and prompt_cache_key.
    request_headers(r, "chat 42/\xC3\xA9", "turn-1");
    return r;
}

TEST(ProviderRequest, HeaderSafeIds)
{
    EXPECT_EQ(header_safe_id("chat 42/\xC3\xA9"), "chat42");
    // None of these characters survives, and an empty id is replaced by a fixed word.
    EXPECT_EQ(header_safe_id("!?/ ."), "unknown");
    std::string long_id(100, 'a');
    // Index 70 lies past the 64-character cut, so the "b" must not show up in the result.
    long_id[70] = 'b';
    EXPECT_EQ(header_safe_id(long_id), std::string(64, 'a'));
}

TEST(ProviderRequest, ExtraHeadersAreFilteredAndOverrideOurs)
{
    // The first five names are dropped whatever their case, and "x-num" is dropped because its
    // value is a number. "x-turn-id" replaces the "turn-1" that the helper passed in.
    auto r = make(R"({"headers":{"Authorization":"x","CONTENT-TYPE":"y","Host":"h","accept":"a","Content-Length":"1",
        "X-Team":"blue","x-num":5,"x-turn-id":"mine"}})");
    // The whole map is compared, so a header that slips through the filter fails the test too.
    std::map<std::string, std::string> expected { { "X-Team", "blue" }, { "session_id", "chat42" },
        { "x-client-request-id", "chat42" }, { "x-session-id", "chat42" }, { "x-turn-id", "mine" } };
    EXPECT_EQ(r.request_headers, expected);
    EXPECT_EQ(r.session_id, "chat42");
}

TEST(ProviderRequest, BodyOfAReasoningModel)
{
    ToolDef tool { "read", "Reads a file", json::parse(R"({"type":"object"})") };
    // The limit of 5 is below the minimum and comes out as 16.
    auto r = make(R"({"effort":"high","maxOutputTokens":5})", std::nullopt, { tool });
    json body = build_request_body(r, { json { { "role", "user" }, { "content", "hi" } } });
    json expected = json::parse(R"({
        "disable_fallbacks": true,
        "include": ["reasoning.encrypted_content"],
        "input": [{"content":"be brief","role":"developer"},{"content":"hi","role":"user"}],
        "max_output_tokens": 16,
        "metadata": {"session_id":"chat42"},
        "model": "m",
        "prompt_cache_key": "chat42",
        "reasoning": {"effort":"high","summary":"auto"},
        "store": false,
        "stream": true,
        "tools": [{"type":"function","name":"read","description":"Reads a file","parameters":{"type":"object"}}]
    })");
    EXPECT_EQ(body, expected);
    // Comparing parsed JSON ignores spacing and key order in the text, so this pins the start of
    // the dump: no spaces, and disable_fallbacks first.
    EXPECT_EQ(dump_json(body).substr(0, 22), R"({"disable_fallbacks":t)");
}

struct BodyCase {
    const char* name;
    const char* options;
    // With no value here, the effort in the options applies, if there is one.
    std::optional<std::string> chat_effort;
    const char* pointer;
    json expected; // null: the key is absent
};

class RequestBody : public testing::TestWithParam<BodyCase> { };

TEST_P(RequestBody, Key)
{
    const auto& c = GetParam();
    ToolDef tool { "t", "d", json::object() };
    auto r = make(c.options, c.chat_effort, { tool });
    // The history is empty, so /input/0 is the message made from the instructions.
    json body = build_request_body(r, {});
    json::json_pointer p(c.pointer);
    // Absence needs its own check: value() returns the null default for a missing key, so it can't
    // tell missing from null.
    if (c.expected.is_null())
        EXPECT_FALSE(body.contains(p)) << body.dump();
    else
        EXPECT_EQ(body.value(p, json()), c.expected) << body.dump();
}

// Wrongly typed options fall back to the default: only a JSON false turns reasoning off, and only
// a JSON true allows fallbacks. For the token limit, 0 is raised to 16 and 4000 passes, while -1
// and 2.5 remove the key. Each case name becomes part of the test name, so it must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RequestBody,
    testing::Values(BodyCase { "effort_off", R"({})", "off", "/reasoning", json::parse(R"({"effort":"none"})") },
        BodyCase { "effort_off_still_includes", R"({})", "off", "/include/0", "reasoning.encrypted_content" },
        BodyCase { "effort_default_no_reasoning", R"({})", std::nullopt, "/reasoning", nullptr },
        BodyCase { "effort_default_includes", R"({})", std::nullopt, "/include/0", "reasoning.encrypted_content" },
        BodyCase { "chat_effort_wins", R"({"effort":"low"})", "medium", "/reasoning/effort", "medium" },
        BodyCase {
            "not_reasoning_no_include", R"({"reasoning":false,"effort":"high"})", std::nullopt, "/include", nullptr },
        BodyCase { "not_reasoning_no_reasoning", R"({"reasoning":false,"effort":"high"})", std::nullopt, "/reasoning",
            nullptr },
        BodyCase { "not_reasoning_system_role", R"({"reasoning":false})", std::nullopt, "/input/0/role", "system" },
        BodyCase {
            "reasoning_text_counts_as_true", R"({"reasoning":"no"})", std::nullopt, "/input/0/role", "developer" },
        BodyCase { "no_developer_role", R"({"compat":{"supportsDeveloperRole":false}})", std::nullopt, "/input/0/role",
            "system" },
        BodyCase { "max_zero", R"({"maxOutputTokens":0})", std::nullopt, "/max_output_tokens", 16 },
        BodyCase { "max_large", R"({"maxOutputTokens":4000})", std::nullopt, "/max_output_tokens", 4000 },
        BodyCase { "max_missing", R"({})", std::nullopt, "/max_output_tokens", nullptr },
        BodyCase { "max_negative", R"({"maxOutputTokens":-1})", std::nullopt, "/max_output_tokens", nullptr },
        BodyCase { "max_fraction", R"({"maxOutputTokens":2.5})", std::nullopt, "/max_output_tokens", nullptr },
        BodyCase {
            "allow_fallbacks", R"({"compat":{"allowFallbacks":true}})", std::nullopt, "/disable_fallbacks", nullptr },
        BodyCase { "allow_fallbacks_text", R"({"compat":{"allowFallbacks":"true"}})", std::nullopt,
            "/disable_fallbacks", true },
        BodyCase { "strict_mode", R"({"compat":{"supportsStrictMode":true}})", std::nullopt, "/tools/0/strict", false },
        BodyCase { "no_strict_mode", R"({})", std::nullopt, "/tools/0/strict", nullptr },
        BodyCase { "options_not_object", R"([1])", std::nullopt, "/input/0/role", "developer" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProviderRequest, NoToolsNoToolsKey)
{
    auto r = make("{}");
    // An empty tool list leaves the key out instead of sending an empty array.
    EXPECT_FALSE(build_request_body(r, {}).contains("tools"));
}

TEST(ProviderRequest, EndpointDropsTrailingSlashes)
{
    EXPECT_EQ(endpoint_url("https://p.example/v1//", "/responses"), "https://p.example/v1/responses");
    EXPECT_EQ(endpoint_url("http://127.0.0.1:9", "/models"), "http://127.0.0.1:9/models");
}

} // namespace
