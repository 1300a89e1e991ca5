/*
 * Splits UTF-8 text into words in one forward pass, with the white space test taken from
 * unicode.hpp. The words are views into the caller's text and stay valid only as long as it does.
 */
#include "whitespace.hpp"

#include <cstdint>

#include "unicode.hpp"

namespace vindo {

namespace {

// Decodes the code point at `i`; `len` receives its byte length (1 for an invalid byte, which
// decodes to a value that is never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len)
{
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFFFFFF;
    }
    // For C2 A0, n is 2 and the mask 0x1F, giving 2; the second byte adds 0x20 to 0x80, so the
    // result is 0xA0.
    char32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            len = 1;
            return 0xFFFFFFFF;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    len = n;
    return cp;
}

} // namespace

std::vector<std::string_view> split_unicode_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < text.size()) {
        std::size_t len = 0;
        char32_t cp = decode_at(text, i, len);
        if (is_white_space(cp)) {
            if (in_word)
                words.push_back(text.substr(start, i - start));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = i;
        }
        // `len` is at least 1 even for an invalid byte, so the scan always moves on.
        i += len;
    }
    if (in_word)
        words.push_back(text.substr(start));
    return words;
}

// Splits the whole text, so the cost grows with its length even when the first character already
// settles the answer.
bool is_blank(std::string_view text) { return split_unicode_words(text).empty(); }

} // namespace vindo
