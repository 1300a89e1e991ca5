#pragma once
// Engine words of chats: "vindo" or "acp:" and an agent id.

#include <string_view>

#include "util/error.hpp"

namespace vindo {

// Accepts exactly "vindo", or "acp:" followed by 1 to 128 ASCII letters, digits, "_" or "-".
Result<void> validate_engine(std::string_view engine);

} // namespace vindo
