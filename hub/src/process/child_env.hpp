#pragma once
// The environment handed to every child process the hub starts for the user: the login shell's
// variables captured at start (or the hub's own), kept read-only for the life of the process.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vindo {

// Names are unique; the capture keeps them sorted by name.
using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// The value of `name` (exact name), if the environment holds it.
inline std::optional<std::string> env_value(const ChildEnvironment& env, std::string_view name)
{
    for (const auto& [k, v] : env)
        if (k == name)
            return v;
    return std::nullopt;
}

} // namespace vindo
