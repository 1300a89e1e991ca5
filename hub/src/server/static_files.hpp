#pragma once
// Static files of the web interface, served from the folder given with --web.

#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace vindo::server {

std::string content_type_for(std::string_view relative_path);

// The relative path a request path names, or nothing when a segment is empty, hidden or holds a
// character outside [A-Za-z0-9._-]. The root names "index.html".
std::optional<std::string> static_relative_path(std::string_view request_path);

// The entity tag of a file of this size and modification time (ns since the epoch, 0 when unknown).
std::string entity_tag(std::uint64_t size, std::uint64_t mtime_ns);

// Answers GET and HEAD for a static file. Blocks on the file system: run it off the request task.
HttpResponse serve_static_file(const std::string& web, std::string_view request_path,
    const std::vector<std::pair<std::string, std::string>>& headers);

} // namespace vindo::server
