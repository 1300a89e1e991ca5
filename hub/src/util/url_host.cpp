/*
 * Reads hosts written as numbers and renders them as dotted decimal IPv4. host_ends_in_number
 * decides whether a host must be an address at all; parse_ipv4_host then gives the address or
 * refuses it. Both split at the dots and read parts with ipv4_number, which takes its digits from
 * hex_digit_value, as percent_decode does.
 */
#include "util/url_host.hpp"

#include <algorithm>
#include <vector>

namespace vindo {

namespace {

// Above the largest bound parse_ipv4_host applies (2^32), yet small enough that one more step of
// value * 16 + 15 cannot overflow 64 bits.
constexpr std::uint64_t kNumberCeiling = std::uint64_t { 1 } << 40;

bool has_hex_prefix(std::string_view part)
{
    return part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
}

// Gives at least one part, even for an empty host, so callers may use back() unchecked. "1.2."
// gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find('.');
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

} // namespace

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoded bytes are not looked at again, so "%2541" ends
        // as "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int base = 10;
    if (has_hex_prefix(part)) {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int d = hex_digit_value(c);
        // hex_digit_value accepts a to f whatever the base, so this also refuses "1a" as decimal
        // and "08" as octal.
        if (d < 0 || d >= base)
            return std::nullopt;
        value = std::min(value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d), kNumberCeiling);
    }
    return value;
}

bool host_ends_in_number(std::string_view host)
{
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool digits = !last.empty();
    // Digits alone decide, even where ipv4_number would refuse them: a host ending in "08" is a
    // bad address, not a name.
    for (char c : last)
        digits = digits && c >= '0' && c <= '9';
    return digits || (has_hex_prefix(last) && ipv4_number(last));
}

std::optional<std::string> parse_ipv4_host(std::string_view host)
{
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // The last number fills all the bytes the earlier ones leave: below 2^8 with four parts, 2^24
    // with two, 2^32 with one.
    if (numbers.back() >= (std::uint64_t { 1 } << (8 * (5 - numbers.size()))))
        return std::nullopt;
    std::uint64_t address = numbers.back();
    // "127.1" gives 1 + (127 << 24), which is 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "."
        + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

} // namespace vindo
