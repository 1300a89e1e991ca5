#pragma once
// Splitting slash-separated paths, for the callers that resolve or compare them segment by segment.

#include <string_view>
#include <vector>

namespace vindo {

// The non-empty segments of a slash-separated path ("." and ".." included), in order.
std::vector<std::string_view> split_path(std::string_view path);

} // namespace vindo
