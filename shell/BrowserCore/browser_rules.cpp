#include "BrowserCore/browser_rules.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace vindo::browser_core {
namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(
        out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string percentDecode(std::string_view text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Path extension of the last path segment, decoded.
std::string pathExtension(boost::urls::url_view url)
{
    std::string path = percentDecode(url.encoded_path());
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    return last.substr(dot + 1);
}

bool isSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim(std::string_view text)
{
    // Also drops the no-break and line/paragraph separators that a pasted address may carry.
    auto stripFront = [](std::string_view& t) {
        for (;;) {
            if (!t.empty() && isSpace(static_cast<unsigned char>(t.front()))) {
                t.remove_prefix(1);
            } else if (t.starts_with("\xC2\xA0") || t.starts_with("\xC2\x85")) {
                t.remove_prefix(2);
            } else if (t.starts_with("\xE2\x80\xA8") || t.starts_with("\xE2\x80\xA9")) {
                t.remove_prefix(3);
            } else {
                return;
            }
        }
    };
    auto stripBack = [](std::string_view& t) {
        for (;;) {
            if (!t.empty() && isSpace(static_cast<unsigned char>(t.back()))) {
                t.remove_suffix(1);
            } else if (t.ends_with("\xC2\xA0") || t.ends_with("\xC2\x85")) {
                t.remove_suffix(2);
            } else if (t.ends_with("\xE2\x80\xA8") || t.ends_with("\xE2\x80\xA9")) {
                t.remove_suffix(3);
            } else {
                return;
            }
        }
    };
    stripFront(text);
    stripBack(text);
    return text;
}

} // namespace

std::optional<Url> parseUrl(std::string_view text)
{
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed)
        return std::nullopt;
    return Url(*parsed);
}

std::optional<std::string> hostOf(boost::urls::url_view url)
{
    if (!url.has_authority() || url.encoded_host().empty())
        return std::nullopt;
    return std::string(url.encoded_host());
}

std::optional<Url> navigableURL(std::string_view text)
{
    if (text.size() > kMaxAddressBytes)
        return std::nullopt;
    auto url = parseUrl(text);
    if (!url)
        return std::nullopt;
    if (url->has_userinfo())
        return std::nullopt;
    std::string scheme = url->has_scheme() ? lower(url->scheme()) : std::string();
    if ((scheme == "http" || scheme == "https") && hostOf(*url))
        return url;
    if (scheme == "file") {
        auto host = url->has_authority() ? std::string(url->encoded_host()) : std::string();
        if (host.empty() || host == "localhost") {
            std::string ext = lower(pathExtension(*url));
            if (ext == "html" || ext == "htm")
                return url;
        }
    }
    if (text == "about:blank")
        return url;
    if (isTerminal(*url))
        return url;
    return std::nullopt;
}

std::string encodeQueryItem(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool keep = std::isalnum(c)
            || std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Url webSearchURL(std::string_view text)
{
    Url url;
    url.set_scheme("https");
    url.set_encoded_host(VINDO_WEB_SEARCH_HOST);
    url.set_encoded_path("/search");
    url.set_encoded_query("q=" + encodeQueryItem(text));
    return url;
}

namespace {

bool wordHoldsCredentials(std::string_view word)
{
    if (word.find("://") != std::string_view::npos) {
        auto url = parseUrl(word);
        return url && url->has_authority() && url->has_userinfo();
    }
    // "user:pw@host" without a scheme parses with "user" as its scheme; typed as an address it
    // is the https one. A bare "name@host" stays a search for it.
    auto url = parseUrl("https://" + std::string(word));
    return url && url->has_authority() && url->has_password();
}

} // namespace

bool addressInputHoldsCredentials(std::string_view text)
{
    // An address pasted into a sentence is searched for with the sentence, so each word counts.
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    for (std::size_t at = text.find_first_not_of(kBlanks); at != std::string_view::npos;) {
        std::size_t end = std::min(text.find_first_of(kBlanks, at), text.size());
        if (wordHoldsCredentials(text.substr(at, end - at)))
            return true;
        at = text.find_first_not_of(kBlanks, end);
    }
    return false;
}

std::optional<Url> urlForAddressInput(std::string_view text)
{
    std::string_view trimmed = trim(text);
    if (trimmed.empty())
        return std::nullopt;
    if (auto url = navigableURL(trimmed))
        return url;
    if (addressInputHoldsCredentials(trimmed))
        return std::nullopt;
    bool search = trimmed.find(' ') != std::string_view::npos || trimmed.find("://") != std::string_view::npos
        || (trimmed.find('.') == std::string_view::npos && !trimmed.starts_with("localhost"));
    if (search)
        return webSearchURL(trimmed);
    return navigableURL("https://" + std::string(trimmed));
}

std::optional<std::uint32_t> effectivePort(boost::urls::url_view url)
{
    if (url.has_port() && !url.port().empty()) {
        std::uint64_t value = 0;
        for (char c : url.port()) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > 0xFFFFFFFFull)
                return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }
    if (!url.has_scheme())
        return std::nullopt;
    if (url.scheme() == "https")
        return 443;
    if (url.scheme() == "http")
        return 80;
    return std::nullopt;
}

bool sameOrigin(boost::urls::url_view url, boost::urls::url_view base)
{
    if (url.has_scheme() != base.has_scheme())
        return false;
    if (url.has_scheme() && url.scheme() != base.scheme())
        return false;
    if (hostOf(url) != hostOf(base))
        return false;
    if (effectivePort(url) != effectivePort(base))
        return false;
    return !url.has_userinfo();
}

bool isTerminal(boost::urls::url_view url)
{
    return url.has_scheme() && url.scheme() == "vindo" && !url.has_authority() && url.encoded_path() == "terminal";
}

Url terminalPageURL(boost::urls::url_view terminal, std::string_view tabID, boost::urls::url_view base)
{
    std::optional<std::string> cwd;
    if (terminal.has_query()) {
        std::string_view query = terminal.encoded_query();
        std::size_t start = 0;
        while (start <= query.size()) {
            std::size_t end = query.find('&', start);
            if (end == std::string_view::npos)
                end = query.size();
            std::string_view item = query.substr(start, end - start);
            std::size_t eq = item.find('=');
            std::string_view name = item.substr(0, eq);
            if (percentDecode(name) == "cwd") {
                if (eq != std::string_view::npos)
                    cwd = percentDecode(item.substr(eq + 1));
                break;
            }
            start = end + 1;
        }
    }
    std::string queryText = "cwd";
    if (cwd)
        queryText += "=" + encodeQueryItem(*cwd);
    std::string text;
    if (base.has_scheme())
        text += std::string(base.scheme()) + ":";
    if (base.has_authority())
        text += "//" + std::string(base.encoded_authority());
    text += "/";
    if (base.has_query())
        text += "?" + std::string(base.encoded_query());
    text += "#/terminal/" + std::string(tabID) + "?" + queryText;
    if (auto page = parseUrl(text))
        return *page;
    return Url(base); // unreachable for the http base with a host that callers pass
}

std::optional<std::string> zoomHost(boost::urls::url_view url)
{
    if (!url.has_scheme() || (url.scheme() != "http" && url.scheme() != "https"))
        return std::nullopt;
    auto host = hostOf(url);
    if (!host)
        return std::nullopt;
    return lower(*host);
}

std::string fileName(std::string_view suggested)
{
    std::string_view text = suggested;
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    auto slash = text.rfind('/');
    std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
    std::replace(name.begin(), name.end(), ':', '_');
    if (name.empty() || name == "." || name == "..")
        return "Download";
    return name;
}

bool allowsExternalOpen(bool sourceIsMainFrame, std::optional<bool> targetIsMainFrame)
{
    return sourceIsMainFrame && targetIsMainFrame.value_or(true);
}

} // namespace vindo::browser_core
