#pragma once
// The HTTP request and response records the router works on. They carry no Beast types so that the
// router, the static files, the sign-in and their tests compile without the HTTP library.

#include <cstdint>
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

// What identifies the version of a web-folder file that was read: a file whose stat shows the same
// stamp still has the bytes that were read.
struct StaticFileStamp {
    std::string relative; // the path under the web folder, as static_relative_path gives it
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t ctime_ns = 0;
    bool same_file(const StaticFileStamp& other) const
    {
        return device == other.device && inode == other.inode && size == other.size && mtime_ns == other.mtime_ns
            && ctime_ns == other.ctime_ns;
    }
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in the order they are sent
    std::string body;
    // Set on a 101 answer of /ws: the session token the WebSocket connection runs with once the
    // HTTP connection hands its socket over.
    std::optional<std::string> upgrade_token;
    // Set on a 200 answer with a web-folder file: the stamp of the file whose bytes are the body.
    std::optional<StaticFileStamp> static_file;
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
