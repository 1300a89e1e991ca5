#include "engine/tools/tools.hpp"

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
json count_arg()
{
    return json { { "type", "integer" }, { "minimum", 1 } };
}

// Length of the Unicode White_Space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s)
{
    if (s.empty())
        return 0;
    auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0))
        return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) // U+1680
        return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3; // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) // U+205F
        return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) // U+3000
        return 3;
    return 0;
}

std::string_view trim_white_space(std::string_view s)
{
    while (std::size_t n = white_space_at(s))
        s.remove_prefix(n);
    // From the end: find the last character that is not white space.
    std::size_t keep = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = white_space_at(s.substr(i));
        if (n) {
            i += n;
        } else {
            auto c = static_cast<unsigned char>(s[i]);
            std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            i = std::min(s.size(), i + len);
            keep = i;
        }
    }
    return s.substr(0, keep);
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".")
            out.push_back(part);
        i = end + 1;
    }
    return out;
}

} // namespace

json tool_schema(const json& properties, const std::vector<std::string>& required)
{
    json schema = json::object();
    schema["type"] = "object";
    schema["properties"] = properties;
    schema["required"] = json::array();
    for (const auto& r : required)
        schema["required"].push_back(r);
    schema["additionalProperties"] = false;
    return schema;
}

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

Result<void> check_tool_arguments(const json& schema, const json& arguments)
{
    if (!arguments.is_object())
        return fail("invalid", "Tool arguments must be an object");
    const json* properties = find_field(schema, "properties");
    static const json no_properties = json::object();
    if (!properties || !properties->is_object())
        properties = &no_properties;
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
    std::string p(trim_white_space(path));
    if (p.size() > 1 && p.compare(0, 2, "~/") == 0) {
        if (auto home = env_value(workspace.environment, "HOME")) {
            std::string rest = p.substr(2);
            std::string base = *home;
            p = (!base.empty() && base.back() == '/') ? base + rest : base + "/" + rest;
        }
    }
    if (!p.empty() && p[0] == '/')
        return p;
    const std::string& root = workspace.root;
    if (!root.empty() && root.back() == '/')
        return root + p;
    return root + "/" + p;
}

std::string relative_display_path(std::string_view root, std::string_view path)
{
    bool absolute = !path.empty() && path[0] == '/';
    bool root_absolute = !root.empty() && root[0] == '/';
    if (absolute == root_absolute && !root.empty()) {
        auto rc = components(root);
        auto pc = components(path);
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

} // namespace vindo::engine
