#include "mcp/config.hpp"

#include <algorithm>

// Kept apart from the configuration so that the line readers, which mask what they cut, link
// without the hub's storage.
namespace vindo::mcp {

namespace {

// The stretches of `text` that some value covers, each occurrence of each value counted,
// overlapping ones included, so no value loses only part of itself to another: masking one value
// after the other would let a shorter one, met first, break a longer one that holds it and leave
// the rest of that one readable. Runs that touch or overlap are merged, in text order.
std::vector<std::pair<std::size_t, std::size_t>> covered_runs(
    std::string_view text, const std::vector<std::string>& values)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& v : values) {
        if (v.empty())
            continue;
        for (auto at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1))
            spans.emplace_back(at, at + v.size());
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<std::size_t, std::size_t>> runs;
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

} // namespace

std::string mask_secret_values(std::string text, const std::vector<std::string>& values)
{
    if (values.empty())
        return text;
    return mask_secret_values_within(text, values, 0, text.size());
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
