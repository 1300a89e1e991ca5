#pragma once
// The instructions of a turn: the instruction files composed with the hub's block.

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vindo {

struct Sandbox;

// The instructions of a turn's request: the home folder's and the project's instruction files
// composed with the hub block. Blocking (it may run the sandboxed helper).
Result<std::string> turn_instructions(const std::optional<std::string>& project_folder,
    const std::optional<std::string>& home, const std::string& hub_block, const Sandbox& sandbox);

} // namespace vindo
