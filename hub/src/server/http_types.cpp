/*
 * Looks up, replaces and checks HTTP headers kept as plain name/value pairs; every name match goes
 * through header_name_equals, so letter case never matters, and lookups take the first match.
 */
#include "server/http_types.hpp"

namespace vindo::server {

bool header_name_equals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds A-Z only, independent of locale: 'C' (67) becomes 67 - 65 + 97 = 99, 'c'.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_readable_header_value(std::string_view value)
{
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    return true;
}

std::optional<std::string> header_text(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name)
{
    for (const auto& [n, v] : headers) {
        if (header_name_equals(n, name)) {
            // An unreadable first match ends the search, even if a later duplicate is readable, so
            // has_header can be true where this returns nothing.
            if (!is_readable_header_value(v))
                return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name)
{
    for (const auto& h : headers)
        if (header_name_equals(h.first, name))
            return true;
    return false;
}

// The pointer refers into response.headers, so a later set_header on that response can invalidate
// it.
const std::string* find_response_header(const HttpResponse& response, std::string_view name)
{
    for (const auto& [n, v] : response.headers)
        if (header_name_equals(n, name))
            return &v;
    return nullptr;
}

void set_header(HttpResponse& response, std::string name, std::string value)
{
    // Erasing must come first, or the new entry would go too; a replaced header therefore moves to
    // the end.
    std::erase_if(response.headers, [&](const auto& h) { return header_name_equals(h.first, name); });
    response.headers.emplace_back(std::move(name), std::move(value));
}

HttpResponse text_response(unsigned status, std::string message)
{
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    r.body = std::move(message);
    return r;
}

bool is_json_content_type(const std::optional<std::string>& value)
{
    if (!value)
        return false;
    std::string_view v = *value;
    auto semi = v.find(';');
    if (semi != std::string_view::npos)
        v = v.substr(0, semi);
    // "application/json; charset=utf-8" passes after the cut; "application/json ;x" keeps its
    // space and fails, as does "Application/JSON".
    return v == "application/json";
}

} // namespace vindo::server
