#pragma once
// The reader of a required text field that every operation and tool argument shares, so each
// says "Missing <name>" the same way.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace vindo {

// A non-empty JSON string, else ("invalid", "Missing <name>"). Anything but an object has no fields.
Result<std::string> required_string_field(const nlohmann::json& obj, std::string_view name);

} // namespace vindo
