#pragma once
// Unicode White_Space handling over UTF-8 text: trimming and splitting into words. The set is
// small and fixed by the Unicode standard, so it is spelled out rather than looked up.

#include <string>
#include <string_view>
#include <vector>

namespace vindo {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// The text without leading and trailing Unicode white space. Invalid UTF-8 is kept as is.
std::string_view trim_unicode_space(std::string_view text);
// The text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii_space(std::string_view text);
// Pieces between runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> split_unicode_words(std::string_view text);
// Whether the text is empty or only white space.
bool is_blank(std::string_view text);

} // namespace vindo
