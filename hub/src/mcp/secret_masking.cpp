#include "mcp/secret_masking.hpp"

#include <algorithm>
#include <unordered_set>

// The forms and the masking only: kept apart from the rule that picks the values (which asks the
// shared memory's detector) so that the line readers, which mask what they cut, link on their own.
namespace vindo::mcp {

namespace {

using Runs = std::vector<std::pair<std::size_t, std::size_t>>;

// The stretches of `text` that some value covers, each occurrence of each value counted,
// overlapping ones included, so no value loses only part of itself to another: masking one value
// after the other would let a shorter one, met first, break a longer one that holds it and leave
// the rest of that one readable. Overlapping runs are merged, in text order.
Runs covered_runs(std::string_view text, const std::vector<std::string>& values)
{
    Runs spans;
    for (const auto& v : values) {
        if (v.empty())
            continue;
        for (auto at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1))
            spans.emplace_back(at, at + v.size());
    }
    std::sort(spans.begin(), spans.end());
    Runs runs;
    for (const auto& [start, end] : spans)
        if (!runs.empty() && start < runs.back().second)
            runs.back().second = std::max(runs.back().second, end);
        else
            runs.emplace_back(start, end);
    return runs;
}

bool continuation_byte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Bytes of the UTF-8 character that starts with `lead`; a stray byte counts as one.
std::size_t char_length(unsigned char lead)
{
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

std::size_t char_count(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !continuation_byte(c); }));
}

// The code point of the UTF-8 character at `at` and its length; length 0 for a malformed one.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(s[at]);
    const std::size_t n = char_length(lead);
    if (n == 1 || at + n > s.size())
        return { lead, lead < 0x80 ? 1u : 0u };
    char32_t cp = lead & (0xFF >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) {
        if (!continuation_byte(s[at + i]))
            return { 0, 0 };
        cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    }
    return { cp, n };
}

// How one JSON writer escapes a string: every writer escapes quotes, backslashes and control
// characters; some also non-ASCII characters (in lower or upper case hex), "/", or the characters
// that matter in HTML.
struct JsonStyle {
    bool ascii = false;
    bool upper = false;
    bool slash = false;
    bool html = false;
};

void append_u(std::string& out, char32_t unit, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xF];
}

std::string json_form(std::string_view v, JsonStyle style)
{
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
        const char c = v[i];
        const auto b = static_cast<unsigned char>(c);
        std::size_t used = 1;
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '/' && style.slash)
            out += "\\/";
        else if (c == '\b')
            out += "\\b";
        else if (c == '\f')
            out += "\\f";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (b < 0x20 || (style.html && (c == '<' || c == '>' || c == '&')))
            append_u(out, b, style.upper);
        else if (b >= 0x80 && (style.ascii || style.html)) {
            auto [cp, n] = decode_at(v, i);
            if (n == 0) {
                out += c;
            } else if (style.ascii && cp > 0xFFFF) {
                append_u(out, 0xD800 + ((cp - 0x10000) >> 10), style.upper);
                append_u(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), style.upper);
            } else if (style.ascii || cp == 0x2028 || cp == 0x2029) {
                append_u(out, cp, style.upper);
            } else {
                out.append(v.substr(i, n));
            }
            used = std::max<std::size_t>(n, 1);
        } else
            out += c;
        i += used;
    }
    return out;
}

// How one encoder percent-encodes: the characters besides letters and digits it leaves as they
// are, whether a space becomes "+", and the case of its hex digits.
struct PercentStyle {
    std::string_view kept;
    bool plus = false;
    bool upper = true;
};

std::string percent_form(std::string_view v, PercentStyle style)
{
    const char* digits = style.upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : v) {
        const auto b = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || style.kept.find(c) != std::string_view::npos) {
            out += c;
        } else if (c == ' ' && style.plus) {
            out += '+';
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    }
    return out;
}

constexpr JsonStyle kJsonStyles[] = {
    {}, // JavaScript, and most writers
    { false, false, true, false }, { true, false, false, false }, // ASCII only
    { true, false, true, false }, { true, true, false, false }, { true, true, true, false },
    { false, false, false, true }, // safe inside HTML
};

constexpr PercentStyle kPercentStyles[] = {
    { "-._~" }, // URI components as the URI standard reserves them
    { "-._~", false, false }, { "-._~!*'()" }, // JavaScript's components
    { "-._*", true }, // HTML forms
    { "-._~", true }, { "-._~/" }, // paths
};

// The lines of a value written on several lines, whether its line breaks are characters or the
// two characters "\n" of a value that holds escaped text (a key inside a JSON document).
std::vector<std::string_view> lines_of(std::string_view v)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v.size();) {
        std::size_t gap = 0;
        if (i == v.size())
            gap = 1;
        else if (v[i] == '\n')
            gap = 1;
        else if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n')
            gap = 2;
        if (gap == 0) {
            ++i;
            continue;
        }
        std::string_view line = v.substr(start, i - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        else if (line.ends_with("\\r"))
            line.remove_suffix(2);
        lines.push_back(line);
        i += gap;
        start = i;
    }
    if (lines.size() < 2)
        lines.clear();
    return lines;
}

} // namespace

std::vector<std::string> secret_forms(const std::vector<std::string>& values)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string text) {
        if (!text.empty() && seen.insert(text).second)
            out.push_back(std::move(text));
    };
    auto add_with_forms = [&](std::string_view text) {
        add(std::string(text));
        for (const auto& style : kJsonStyles)
            add(json_form(text, style));
        for (const auto& style : kPercentStyles)
            add(percent_form(text, style));
    };
    for (const auto& v : values) {
        add_with_forms(v);
        for (auto line : lines_of(v))
            if (char_count(line) >= 16)
                add_with_forms(line);
    }
    return out;
}

std::string mask_secret_values(std::string text, const std::vector<std::string>& values)
{
    if (values.empty())
        return text;
    return mask_secret_values_within(text, values, 0, text.size());
}

std::string mask_covered(std::string_view text, const std::vector<std::string>& values, std::string_view replacement)
{
    std::string out;
    std::size_t pos = 0;
    for (const auto& [start, end] : covered_runs(text, values)) {
        out.append(text.substr(pos, start - pos));
        out.append(replacement);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string mask_secret_values_within(
    std::string_view text, const std::vector<std::string>& values, std::size_t from, std::size_t to)
{
    static const std::string bullets = "\u2022\u2022\u2022";
    to = std::min(to, text.size());
    from = std::min(from, to);
    while (from < to && continuation_byte(text[from]))
        ++from;
    while (to > from && to < text.size() && continuation_byte(text[to]))
        --to;
    std::string out;
    std::size_t pos = from;
    for (const auto& [start, end] : covered_runs(text, values)) {
        if (end <= from || start >= to)
            continue;
        if (start > pos)
            out.append(text.substr(pos, start - pos));
        out += bullets;
        pos = std::max(pos, end);
    }
    if (pos < to)
        out.append(text.substr(pos, to - pos));
    return out;
}

} // namespace vindo::mcp
