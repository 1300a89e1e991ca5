#pragma once
// Splitting and joining slash-separated paths.

#include <string>
#include <string_view>
#include <vector>

namespace vindo {

// The non-empty segments of a slash-separated path ("." and ".." included), in order.
std::vector<std::string_view> split_path(std::string_view path);

// `name` inside `folder` (one separator between them, whatever `folder` ends with).
std::string path_in(const std::string& folder, std::string_view name);

} // namespace vindo
