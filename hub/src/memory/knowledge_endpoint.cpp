// The check of a knowledge endpoint address. The address is read the way the URL standard's basic
// parser reads a special URL (so what the check accepts is exactly what an HTTP client will
// reach), but only as far as needed to tell one address apart: scheme, credentials, host, port,
// path, query and fragment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <idn2.h>

#include "memory/knowledge_grants.hpp"
#include "util/url_host.hpp"

namespace vindo::memory {

namespace {

constexpr const char* kInvalid = "Invalid knowledge endpoint";
constexpr const char* kNotLocal = "Knowledge uses a 127.0.0.1 service endpoint";

// Plain range tests, so the locale plays no part and bytes above 0x7f are not letters.
bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// For a scheme other than the five special ones only `scheme` is filled in, and the defaults of
// the rest mean nothing.
struct ParsedUrl {
    std::string scheme;
    bool credentials = false;
    std::string host; // serialized
    std::optional<std::uint32_t> port; // none when absent or the scheme's default
    std::string path;
    bool query = false;
    bool fragment = false;
};

// The host of a special URL, serialized; none when the host parser fails. An IPv6 literal is
// kept as written: it can never be 127.0.0.1.
std::optional<std::string> parse_host(std::string_view input)
{
    if (input.empty())
        return std::nullopt;
    if (input.front() == '[')
        return input.back() == ']' ? std::optional<std::string>(std::string(input)) : std::nullopt;
    std::string decoded = percent_decode(input);
    char* ascii = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(decoded.c_str()), reinterpret_cast<std::uint8_t**>(&ascii),
            IDN2_NONTRANSITIONAL)
        != IDN2_OK)
        return std::nullopt;
    // The library allocated this buffer; once it is copied and freed, the returns below have
    // nothing to clean up.
    std::string host(ascii);
    idn2_free(ascii);
    for (char& c : host)
        c = lower(c);
    // This has to look at the decoded text: "a%2Fb" holds no separator as written but becomes
    // "a/b" here and is refused.
    for (char c : host) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    // The IPv4 parser has the last word on such a host: when it fails, the host fails and is not
    // taken as a name.
    if (host_ends_in_number(host))
        return parse_ipv4_host(host);
    return host;
}

bool is_single_dot(std::string_view s)
{
    return s == "." || s == "%2e" || s == "%2E";
}
// A dot may be written as "%2e" in either letter case, so "%2E." is lowered to "%2e." and matches.
bool is_double_dot(std::string_view s)
{
    std::string l;
    for (char c : s)
        l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::optional<ParsedUrl> parse_url(std::string_view raw)
{
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    // Must happen before the scheme is split off, since a line feed inside "ht\ntp:" would
    // otherwise fail the scheme check.
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    ParsedUrl url;
    auto colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(input[0]))
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = input[i];
        if (!is_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        url.scheme += lower(c);
    }
    std::string_view rest = std::string_view(input).substr(colon + 1);
    const bool special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss"
        || url.scheme == "ftp";
    if (!special)
        return url; // parses; its parts never matter, as only http is accepted

    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    // `rest` keeps its delimiter as the first character, which the path, query and fragment steps
    // rely on.
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        url.credentials = !userinfo.empty() && userinfo != ":";
        authority.remove_prefix(at + 1);
    }
    // The port follows the last colon outside an IPv6 literal.
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    auto bracket = authority.rfind(']');
    auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
        has_port = true;
    }
    auto host = parse_host(host_text);
    if (!host)
        return std::nullopt;
    url.host = *host;
    // A colon with nothing after it counts as no port.
    if (has_port && !port_text.empty()) {
        std::uint64_t port = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c))
                return std::nullopt;
            port = port * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit, so the value stays at or below 655359 and cannot overflow
            // however long the text is; leading zeros pass, "05000" being 5000.
            if (port > 65535)
                return std::nullopt;
        }
        std::uint64_t default_port = url.scheme == "http" || url.scheme == "ws" ? 80 : url.scheme == "ftp" ? 21 : 443;
        if (port != default_port)
            url.port = static_cast<std::uint32_t>(port);
    }

    // The fragment goes first because a "?" after "#" belongs to it: "/a#b?c" has no query. A bare
    // "#" or "?" still sets its flag.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = true;
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = true;
        rest = rest.substr(0, question);
    }
    std::vector<std::string_view> segments;
    if (!rest.empty()) {
        rest.remove_prefix(1); // the leading separator
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        // Running to i == size pushes the final piece even when it is empty, so "/knowledge/"
        // keeps its trailing slash and differs from "/knowledge".
        for (std::size_t i = 0; i <= rest.size(); ++i)
            if (i == rest.size() || rest[i] == '/' || rest[i] == '\\') {
                pieces.push_back(rest.substr(start, i - start));
                start = i + 1;
            }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            bool last = i + 1 == pieces.size();
            if (is_double_dot(pieces[i])) {
                // At the root ".." has nothing to remove and is ignored. As the last piece it
                // leaves an empty segment: "/a/b/.." becomes "/a/", while "/x/../knowledge"
                // becomes "/knowledge".
                if (!segments.empty())
                    segments.pop_back();
                if (last)
                    segments.push_back({});
            } else if (is_single_dot(pieces[i])) {
                if (last)
                    segments.push_back({});
            } else {
                segments.push_back(pieces[i]);
            }
        }
    }
    if (segments.empty())
        url.path = "/";
    for (auto s : segments)
        url.path += "/" + std::string(s);
    return url;
}

} // namespace

Result<std::string> check_knowledge_endpoint(std::string_view text)
{
    auto url = parse_url(text);
    if (!url)
        return fail("invalid", kInvalid);
    // An explicit ":80" is refused just like a missing port, as parse_url drops the scheme's
    // default.
    if (url->scheme != "http" || url->host != "127.0.0.1" || !url->port || url->path != "/knowledge" || url->credentials
        || url->query || url->fragment)
        return fail("invalid", kNotLocal);
    return "http://127.0.0.1:" + std::to_string(*url->port) + "/knowledge";
}

} // namespace vindo::memory
