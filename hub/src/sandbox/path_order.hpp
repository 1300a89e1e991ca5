#pragma once
// Ordering of absolute paths shared by the sandbox profile builder and the sandbox launcher.
// Kept free of every library but the standard one: the launcher compiles it without the core.

#include <string>

namespace vindo {

// Component-wise order: "/a/b" before "/a-b", a folder before everything inside it. Repeated
// separators do not count.
bool path_less(const std::string& a, const std::string& b);

struct PathLess {
    bool operator()(const std::string& a, const std::string& b) const { return path_less(a, b); }
};

} // namespace vindo
