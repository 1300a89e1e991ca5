#pragma once
// Unicode properties the hub needs, from ICU.

#include <string>
#include <string_view>

namespace vindo {

// Removes characters with the White_Space property from both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);
bool is_white_space(char32_t c);

} // namespace vindo
