/*
 * Describes the workspace tools as JSON schemas, checks a call's arguments against such a schema,
 * and supplies the path and UTF-8 helpers that tools share. The definitions use only string,
 * boolean and integer properties, and the checker knows just those three types, so a new type has
 * to be added on both sides. The accessors do not report a wrong type, which is why the check
 * should run before a tool reads its arguments. No mutable state is kept between calls.
 */
#include "engine/tools/tools.hpp"

#include "util/paths.hpp"
#include "util/whitespace.hpp"

#include <cstdint>
#include <limits>

namespace vindo::engine {

namespace {

json text_arg()
{
    return json { { "type", "string" } };
}
json flag_arg()
{
    return json { { "type", "boolean" } };
}
// The minimum is there for the model to read. `check_tool_arguments` does not look it up but
// applies a fixed lower bound of 1 to every integer.
json count_arg()
{
    return json { { "type", "integer" }, { "minimum", 1 } };
}

// The path's segments without the "." ones.
std::vector<std::string_view> components(std::string_view path)
{
    auto parts = split_path(path);
    std::erase(parts, std::string_view("."));
    return parts;
}

} // namespace

json tool_schema(const json& properties, const std::vector<std::string>& required)
{
    json schema = json::object();
    schema["type"] = "object";
    schema["properties"] = properties;
    // Set to an array up front, so a tool without required arguments, such as `ls`, gets `[]` and
    // not a missing member.
    schema["required"] = json::array();
    for (const auto& r : required)
        schema["required"].push_back(r);
    schema["additionalProperties"] = false;
    return schema;
}

// The list also decides what may run: `handle_work_tool_request` looks names up in it, so a tool
// left out in read-only mode is unknown there.
std::vector<ToolDef> workspace_tool_definitions(bool read_only)
{
    std::vector<ToolDef> tools;
    tools.push_back({ "read",
        "Read a file. Supports UTF-8 text and images (jpg, png, gif, webp, bmp); images are sent as attachments. "
        "For text, offset is a 1-based line number; use limit for paging. Large output is truncated explicitly.",
        tool_schema({ { "path", text_arg() }, { "offset", count_arg() }, { "limit", count_arg() } }, { "path" }) });
    tools.push_back({ "ls", "List a directory, including hidden entries. Results are sorted and bounded.",
        tool_schema({ { "path", text_arg() }, { "limit", count_arg() } }, {}) });
    tools.push_back({ "find",
        "Find paths matching a shell-style glob, relative to path (default workspace). No shell execution.",
        tool_schema({ { "pattern", text_arg() }, { "path", text_arg() }, { "limit", count_arg() } }, { "pattern" }) });
    tools.push_back({ "grep",
        "Search UTF-8 files for a literal string or regular expression. Results include path and line number.",
        tool_schema({ { "pattern", text_arg() }, { "path", text_arg() }, { "literal", flag_arg() },
                        { "ignoreCase", flag_arg() }, { "limit", count_arg() } },
            { "pattern" }) });
    if (read_only)
        return tools;
    tools.push_back(
        { "write", "Write UTF-8 content to a file, creating parent directories. This replaces existing content.",
            tool_schema({ { "path", text_arg() }, { "content", text_arg() } }, { "path", "content" }) });
    tools.push_back({ "edit",
        "Replace exactly one occurrence of oldText with newText. Fails if text is missing or ambiguous; no fuzzy "
        "edit.",
        tool_schema({ { "path", text_arg() }, { "oldText", text_arg() }, { "newText", text_arg() } },
            { "path", "oldText", "newText" }) });
    tools.push_back({ "bash",
        "Run a non-interactive bash command in the workspace. Output is bounded and retained in a file when large. "
        "timeout is seconds (1\u2013600).",
        tool_schema({ { "command", text_arg() }, { "timeout", count_arg() } }, { "command" }) });
    return tools;
}

// Reports the first fault found, in the order unknown name, missing name, wrong type. Only the top
// level of the arguments is checked.
Result<void> check_tool_arguments(const json& schema, const json& arguments)
{
    if (!arguments.is_object())
        return fail("invalid", "Tool arguments must be an object");
    const json* properties = find_field(schema, "properties");
    // Static because `properties` may point at it for the rest of the call. A schema without
    // properties therefore rejects every argument.
    static const json no_properties = json::object();
    if (!properties || !properties->is_object())
        properties = &no_properties;
    // This pass must come before the type pass, which indexes the const `properties` by name. That
    // is only defined for names known to be present.
    for (const auto& [name, value] : arguments.items()) {
        (void)value;
        if (!properties->contains(name))
            return fail("invalid", "Unknown argument " + name);
    }
    if (const json* required = find_field(schema, "required"); required && required->is_array()) {
        for (const auto& r : *required) {
            if (r.is_string() && !arguments.contains(r.get<std::string>()))
                return fail("invalid", "Missing argument " + r.get<std::string>());
        }
    }
    for (const auto& [name, value] : arguments.items()) {
        const json& property = (*properties)[name];
        const json* type = find_field(property, "type");
        if (!type || !type->is_string())
            continue;
        const std::string& t = type->get_ref<const std::string&>();
        bool ok = true;
        if (t == "string") {
            ok = value.is_string();
        } else if (t == "boolean") {
            ok = value.is_boolean();
        } else if (t == "integer") {
            // Unsigned is tested first because `is_number_integer` is also true for unsigned
            // values. The upper bound keeps each accepted number within a signed 64-bit integer: 0
            // and 2^63 fail, 1 and 2^63-1 pass. A float such as 1.0 fails too.
            if (value.is_number_unsigned())
                ok = value.get<std::uint64_t>() >= 1
                    && value.get<std::uint64_t>()
                        <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            else if (value.is_number_integer())
                ok = value.get<std::int64_t>() >= 1;
            else
                ok = false;
        } else {
            continue;
        }
        if (!ok)
            return fail("invalid", name + " must be a " + t);
    }
    return {};
}

// A missing member, one of another type and an empty string all look the same to the caller.
std::string arg_str(const json& arguments, std::string_view key)
{
    if (!arguments.is_object())
        return {};
    const json* v = find_field(arguments, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::uint64_t> arg_u64(const json& arguments, std::string_view key)
{
    return uint_field(arguments, key);
}

std::string expand_home(const Workspace& workspace, std::string_view path)
{
    std::string p(trim_unicode_space(path));
    // Only a leading `~/` is expanded. A bare `~`, or `~/a` without HOME in the environment, is
    // treated as a relative name and joined onto the root.
    if (p.size() > 1 && p.compare(0, 2, "~/") == 0) {
        if (auto home = env_value(workspace.environment, "HOME")) {
            std::string rest = p.substr(2);
            std::string base = *home;
            // HOME as `/h` or `/h/` turns `~/a` into `/h/a` either way. A relative HOME gives a
            // relative result, which is then joined onto the root below.
            p = (!base.empty() && base.back() == '/') ? base + rest : base + "/" + rest;
        }
    }
    if (!p.empty() && p[0] == '/')
        return p;
    const std::string& root = workspace.root;
    if (!root.empty() && root.back() == '/')
        return root + p;
    // An empty path ends up here and names the root itself, with a trailing slash.
    return root + "/" + p;
}

std::string relative_display_path(std::string_view root, std::string_view path)
{
    bool absolute = !path.empty() && path[0] == '/';
    bool root_absolute = !root.empty() && root[0] == '/';
    // The leading slash is compared apart from the segments, so that `a/b` is not taken to lie
    // inside `/a`.
    if (absolute == root_absolute && !root.empty()) {
        auto rc = components(root);
        auto pc = components(path);
        // Whole segments are compared, so `/a/bc` is not inside `/a/b`. The root itself matches
        // with nothing left over and gives an empty string.
        if (pc.size() >= rc.size() && std::equal(rc.begin(), rc.end(), pc.begin())) {
            std::string rest;
            for (std::size_t i = rc.size(); i < pc.size(); ++i) {
                if (!rest.empty())
                    rest += "/";
                rest += pc[i];
            }
            return lossy_utf8(rest);
        }
    }
    return lossy_utf8(path);
}

// Looks back at most three bytes, since a UTF-8 character has at most four and an incomplete one
// lacks at least one. For `61 E2 82`, 82 is a continuation and E2 announces three bytes with two
// present, so the answer is 2. Once AC follows, the lead is found at distance three, the character
// is complete and the answer is 0.
std::size_t incomplete_utf8_tail(std::string_view s)
{
    std::size_t n = s.size();
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        auto c = static_cast<unsigned char>(s[n - k]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for the lead
        // ASCII and bytes that can never lead a character (C0, C1, F5 and up) count as length 1,
        // so nothing is held back for them.
        std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
        if (len <= k)
            return 0;
        // The bytes after the lead must be a valid start of that character.
        if (k >= 2) {
            auto d = static_cast<unsigned char>(s[n - k + 1]);
            // Four leads narrow the range of their second byte, ruling out overlong forms (E0,
            // F0), surrogates (ED) and values above U+10FFFF (F4). `E0 80` can never become valid,
            // so waiting for more bytes would be pointless and the answer is 0.
            unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
            unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
            if (d < lo || d > hi)
                return 0;
        }
        return k;
    }
    // Reached for empty input, or when the bytes looked at are all continuations without a lead.
    return 0;
}

} // namespace vindo::engine
