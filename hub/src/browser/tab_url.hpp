#pragma once
// Enough of the WHATWG URL parser to tell whether a tab address parses as an absolute URL, and
// to read its scheme, whether it has a host, and its path.

#include <optional>
#include <string>
#include <string_view>

namespace vindo::browser {

struct UrlParts {
    std::string scheme; // lower case
    bool has_host = false;
    std::string path; // as written (an opaque path, or the path after the host)
};

// None when the URL parser would fail on the text with no base URL.
std::optional<UrlParts> parse_absolute_url(std::string_view text);

} // namespace vindo::browser
