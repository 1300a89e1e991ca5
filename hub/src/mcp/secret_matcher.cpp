#include "mcp/secret_matcher.hpp"

#include <algorithm>

namespace vindo::mcp {

namespace {

std::uint32_t matcher_child(const SecretMatcher::Node& node, unsigned char byte)
{
    auto it = std::lower_bound(node.next.begin(), node.next.end(), std::make_pair(byte, std::uint32_t { 0 }));
    return it != node.next.end() && it->first == byte ? it->second : 0;
}

std::uint32_t matcher_step(const SecretMatcher& m, std::uint32_t node, unsigned char byte)
{
    for (;;) {
        if (std::uint32_t child = matcher_child(m.nodes[node], byte))
            return child;
        if (node == 0)
            return 0;
        node = m.nodes[node].fail;
    }
}

// Bytes of `text` that hold whole UTF-8 characters: a character cut at the end waits for the rest.
std::size_t whole_chars_prefix(std::string_view text)
{
    std::size_t back = 0;
    for (std::size_t i = text.size(); i > 0 && back < 4; --i, ++back) {
        const auto c = static_cast<unsigned char>(text[i - 1]);
        if ((c & 0xC0) == 0x80)
            continue;
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back + 1 ? i - 1 : text.size();
    }
    return text.size();
}

// Adds the occurrence [start, end), whose end is the furthest yet, merging the stretches it overlaps.
void add_covered(std::deque<std::pair<std::uint64_t, std::uint64_t>>& stretches, std::uint64_t start, std::uint64_t end)
{
    while (!stretches.empty() && stretches.back().second > start) {
        start = std::min(start, stretches.back().first);
        stretches.pop_back();
    }
    stretches.emplace_back(start, end);
}

} // namespace

std::shared_ptr<const SecretMatcher> build_secret_matcher(const std::vector<std::string>& secrets)
{
    auto m = std::make_shared<SecretMatcher>();
    auto& nodes = m->nodes;
    nodes.emplace_back();
    std::vector<bool> ends_secret { false };
    for (const auto& secret : secrets) {
        std::uint32_t at = 0;
        for (char ch : secret) {
            const auto byte = static_cast<unsigned char>(ch);
            std::uint32_t child = matcher_child(nodes[at], byte);
            if (child == 0) {
                child = static_cast<std::uint32_t>(nodes.size());
                SecretMatcher::Node node;
                node.depth = nodes[at].depth + 1;
                nodes.push_back(std::move(node));
                ends_secret.push_back(false);
                auto& next = nodes[at].next;
                next.insert(std::lower_bound(next.begin(), next.end(), std::make_pair(byte, std::uint32_t { 0 })),
                    { byte, child });
            }
            at = child;
        }
        if (at != 0)
            ends_secret[at] = true;
    }
    // Breadth first, so that a node's failure link is complete before its children need it.
    std::deque<std::uint32_t> queue;
    for (const auto& [byte, child] : nodes[0].next) {
        nodes[child].longest_end = ends_secret[child] ? nodes[child].depth : 0;
        nodes[child].open = nodes[child].next.empty() ? 0 : nodes[child].depth;
        queue.push_back(child);
    }
    while (!queue.empty()) {
        const std::uint32_t u = queue.front();
        queue.pop_front();
        for (const auto& [byte, v] : nodes[u].next) {
            std::uint32_t f = nodes[u].fail;
            for (;;) {
                if (std::uint32_t c = matcher_child(nodes[f], byte); c != 0 && c != v) {
                    f = c;
                    break;
                }
                if (f == 0)
                    break;
                f = nodes[f].fail;
            }
            nodes[v].fail = f;
            nodes[v].longest_end = ends_secret[v] ? nodes[v].depth : nodes[f].longest_end;
            nodes[v].open = nodes[v].next.empty() ? nodes[f].open : nodes[v].depth;
            queue.push_back(v);
        }
    }
    return m;
}

std::string mask_stream(const SecretMatcher& m, MaskPlace& place, std::string& pending, std::string_view piece,
    std::string_view replacement, bool final)
{
    std::uint64_t pos = place.base + pending.size();
    pending.append(piece);
    for (char ch : piece) {
        place.node = matcher_step(m, place.node, static_cast<unsigned char>(ch));
        ++pos;
        if (std::uint32_t length = m.nodes[place.node].longest_end)
            add_covered(place.stretches, pos - length, pos);
    }
    // No secret that more text completes can begin before the longest end that may still grow into one.
    std::size_t keep = pending.size();
    if (!final)
        keep = whole_chars_prefix(std::string_view(pending).substr(0, pending.size() - m.nodes[place.node].open));
    const std::uint64_t limit = place.base + keep;

    std::string out;
    std::uint64_t at = place.base;
    while (!place.stretches.empty() && place.stretches.front().first < limit) {
        const auto [start, end] = place.stretches.front();
        if (start >= at) {
            out.append(pending, at - place.base, start - at);
            out.append(replacement);
        }
        at = std::max(at, std::min(end, limit));
        if (end > limit)
            break;
        place.stretches.pop_front();
    }
    if (limit > at)
        out.append(pending, at - place.base, limit - at);
    pending.erase(0, keep);
    place.base = limit;
    if (final)
        place = MaskPlace {};
    return out;
}

} // namespace vindo::mcp
