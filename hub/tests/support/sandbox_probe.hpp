#pragma once
// Sandboxed children in tests: a workspace with a real sandbox, and whether this kernel lets the
// launcher set the sandbox up at all.

#include <optional>
#include <string>
#include <vector>

#include "engine/tools/tools.hpp"
#include "sandbox/policy.hpp"

namespace vindo::test {

// Runs /bin/true under the sandbox. Nothing when that works; the launcher's complaint when the
// kernel refuses the namespaces (exit 125), so the caller can skip. An error when it cannot run.
Result<std::optional<std::string>> sandbox_refusal(const Sandbox& sandbox);

// A workspace below `base` (an existing, canonical folder): project/ is the root, user/ the HOME,
// hub/ the hub's home (its outputs/ the tools' output folder), and a sandbox that also protects
// `protect`.
Result<engine::Workspace> sandboxed_workspace(const std::string& base, const std::vector<std::string>& protect);

} // namespace vindo::test
