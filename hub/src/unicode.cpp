/*
 * Tests code points for Unicode White_Space with ICU and trims them from both ends of UTF-8 text.
 */
#include "unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vindo {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string trim_white_space(std::string_view text)
{
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // ICU sets c negative for ill-formed bytes, so trimming stops there and keeps them.
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = i;
    }
    int32_t end = n;
    // Bounded by begin, so text of only spaces gives an empty string.
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(s, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = i;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

} // namespace vindo
