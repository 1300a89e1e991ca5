#pragma once
// Splitting UTF-8 text into words at Unicode White_Space (trimming lives in unicode.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "unicode.hpp"

namespace vindo {

// Pieces between runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> split_unicode_words(std::string_view text);
// Whether the text is empty or only white space.
bool is_blank(std::string_view text);

} // namespace vindo
