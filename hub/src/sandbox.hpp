#pragma once
// PLACEHOLDER until the sandbox module lands: only what opening the hub needs. The sandbox
// module's own sandbox.hpp/.cpp replace these two files whole.

#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vindo {

using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

struct Sandbox {
    std::string profile;
};

Result<Sandbox> build_sandbox_policy(
    const std::string& home, const ChildEnvironment& env, const std::vector<std::string>& protect);

} // namespace vindo
