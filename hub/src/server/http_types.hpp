#pragma once
// The HTTP request and response records the router works on. They carry no Beast types so that the
// router, the static files, the sign-in and their tests compile without the HTTP library.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vindo::server {

struct HttpRequest {
    std::string method; // as sent, e.g. "GET"
    std::string target; // path and query as sent
    std::string path; // target up to the first '?'
    std::optional<std::string> query; // text after the first '?', when there is one
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order, names as sent
    std::string body; // read only on the routes that take a body
    bool body_complete = true; // false when a body was sent but not read (the connection then closes)
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in the order they are sent
    std::string body;
    // Set on a 101 answer of /ws: the session token the WebSocket connection runs with once the
    // HTTP connection hands its socket over.
    std::optional<std::string> upgrade_token;
};

// Case-insensitive ASCII comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

// A header value is readable when every byte is a tab or in 0x20..0x7E.
bool is_readable_header_value(std::string_view value);

// The first value of the named header when it is readable; a missing or unreadable header is absent.
std::optional<std::string> header_text(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);

// Value of a response header (first match), or nothing.
const std::string* find_response_header(const HttpResponse& response, std::string_view name);
// Sets a header, replacing every header of the same name.
void set_header(HttpResponse& response, std::string name, std::string value);

HttpResponse text_response(unsigned status, std::string message);

// True when the part of the value before the first ';' is exactly "application/json".
bool is_json_content_type(const std::optional<std::string>& value);

} // namespace vindo::server
