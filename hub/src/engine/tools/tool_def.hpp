#pragma once
// One tool offered to the model; each tool owner supplies its own.

#include <string>

#include "util/json.hpp"

namespace vindo::engine {

struct ToolDef {
    std::string name;
    std::string description;
    json parameters; // JSON schema of the arguments
};

} // namespace vindo::engine
