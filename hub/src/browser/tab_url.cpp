/*
 * Parses an absolute URL into a lowercase scheme, a flag for a host and a path without query or
 * fragment. After trimming and reading the scheme, control goes one of three ways: "file", the
 * other special schemes, or everything else, each with its own host rules. The host and port are
 * checked but not returned, and any failure gives an empty result.
 */
#include "browser/tab_url.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <idn2.h>

#include "util/url_host.hpp"

namespace vindo::browser {

namespace {

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_special(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

// inet_pton needs a terminated string, and a view into the URL has none, hence the copy. The
// brackets must already be removed.
bool valid_ipv6(std::string_view inside)
{
    std::string text(inside);
    unsigned char buf[16];
    return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool forbidden_host_char(unsigned char c)
{
    switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Stricter than the opaque rule, which lets '%' through. It runs on the decoded host, so a '%'
// found here is a literal one, as from "%25".
bool forbidden_domain_char(unsigned char c)
{
    return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool valid_domain(std::string_view raw)
{
    if (raw.size() >= 2 && raw.front() == '[') {
        return raw.back() == ']' && valid_ipv6(raw.substr(1, raw.size() - 2));
    }
    // Decoding comes before the character check so that an escape cannot hide a separator: "a%2Fb"
    // becomes "a/b" and is refused.
    std::string decoded = percent_decode(raw);
    bool ascii = true;
    for (unsigned char c : decoded)
        ascii = ascii && c < 0x80;
    std::string host;
    if (ascii) {
        for (char c : decoded)
            host += lower(c);
    } else {
        char* out = nullptr;
        // Non-ASCII names are converted to their ASCII form, first by the nontransitional rules
        // and, if that fails, by the transitional ones. The library allocates `out`, so it is
        // copied and then freed with idn2_free.
        int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        if (rc != IDN2_OK || !out)
            rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
        if (rc != IDN2_OK || !out)
            return false;
        host = out;
        idn2_free(out);
        for (auto& c : host)
            c = lower(c);
    }
    if (host.empty())
        return false;
    for (unsigned char c : host)
        if (forbidden_domain_char(c))
            return false;
    // A host that ends in a number has to parse as an IPv4 address and cannot pass as an ordinary
    // name.
    if (host_ends_in_number(host))
        return parse_ipv4_host(host).has_value();
    return true;
}

bool valid_opaque_host(std::string_view raw)
{
    if (raw.size() >= 1 && raw.front() == '[')
        return raw.size() >= 2 && raw.back() == ']' && valid_ipv6(raw.substr(1, raw.size() - 2));
    for (unsigned char c : raw)
        if (forbidden_host_char(c))
            return false;
    return true;
}

bool valid_port(std::string_view port)
{
    if (port.empty())
        return true;
    std::uint64_t value = 0;
    for (char c : port) {
        if (!is_digit(c))
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the value small, so a long run of digits cannot overflow.
        // Leading zeros are fine: "00080" is 80.
        if (value > 65535)
            return false;
    }
    return true;
}

// Splits "userinfo@host:port"; checks the port and returns the host text.
std::optional<std::string_view> host_of_authority(std::string_view authority)
{
    // The last '@' ends the user info, so in "a@b@host" the host is "host".
    auto at = authority.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host = hostport;
    std::string_view port;
    // An IPv6 address contains colons, so the port is sought after the closing bracket: "[::1]:80"
    // gives "[::1]" and "80".
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = hostport.substr(0, close + 1);
        auto after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon; a second one lands in the port and fails the digit check
        // there.
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    if (!valid_port(port))
        return std::nullopt;
    return host;
}

} // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view text)
{
    // Leading and trailing C0 controls and spaces are ignored, tabs and newlines anywhere too.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    if (input.empty() || !is_alpha(input[0]))
        return std::nullopt;
    std::size_t colon = 1;
    while (colon < input.size() && input[colon] != ':') {
        char c = input[colon];
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
        ++colon;
    }
    // Without a colon there is no scheme, so relative text such as "page.html" is refused.
    if (colon >= input.size())
        return std::nullopt;

    UrlParts parts;
    for (std::size_t i = 0; i < colon; ++i)
        parts.scheme += lower(input[i]);
    std::string_view rest = std::string_view(input).substr(colon + 1);
    auto is_slash = [](char c) { return c == '/' || c == '\\'; };

    if (parts.scheme == "file") {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            auto end = rest.find_first_of("/\\?#");
            auto host = rest.substr(0, end);
            // A drive letter such as "C:" stands where a host would, but it is not one and would
            // fail valid_domain because of its colon. It leaves has_host false.
            bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
            if (!host.empty() && !drive) {
                if (!valid_domain(host))
                    return std::nullopt;
                parts.has_host = true;
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
        return parts;
    }

    if (is_special(parts.scheme)) {
        while (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
        auto end = rest.find_first_of("/\\?#");
        auto authority = rest.substr(0, end);
        auto host = host_of_authority(authority);
        if (!host || host->empty() || !valid_domain(*host))
            return std::nullopt;
        parts.has_host = true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
        return parts;
    }

    // Other schemes have a host only after exactly these two forward slashes; "mailto:a@b" has
    // none, and its path is "a@b".
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        auto authority = rest.substr(0, end);
        auto host = host_of_authority(authority);
        if (!host || !valid_opaque_host(*host))
            return std::nullopt;
        parts.has_host = true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return parts;
}

} // namespace vindo::browser
