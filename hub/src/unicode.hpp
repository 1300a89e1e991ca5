#pragma once
// The older names of the Unicode White_Space helpers (whitespace.hpp), kept for the modules that
// still use them.

#include <string>
#include <string_view>

#include "whitespace.hpp"

namespace vindo {

inline std::string trim_white_space(std::string_view text) { return std::string(trim_unicode_space(text)); }
inline bool is_white_space(char32_t c) { return is_unicode_space(c); }

} // namespace vindo
