/*
 * Trims and splits UTF-8 text at white space without copying: the results are views into the
 * caller's buffer, which must outlive them. Forward scans decode a code point and step by its byte
 * length. The backward trim must first find where the last character starts. Bytes that fail to
 * decode count as ordinary text, so they end a trim and belong to a word.
 */
#include "util/whitespace.hpp"

#include <cstdint>

namespace vindo {

bool is_unicode_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F
        || cp == 0x3000;
}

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
    // Checked before the loop below reads ahead, so a sequence cut off by the end of the text is
    // never read past it.
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFFFFFF;
    }
    // The shift leaves the lead byte's payload bits. For E2 80 83, n is 3 and the mask 0x0F,
    // giving 2, then 0x80, then 0x2003.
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

// Byte length of the white space that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end)
{
    // Three bytes are enough: the highest white space, U+3000, takes three in UTF-8.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        if ((static_cast<unsigned char>(s[end - n]) & 0xC0) == 0x80)
            continue; // a continuation byte: the character starts further back
        std::size_t len = 0;
        char32_t cp = decode_at(s, end - n, len);
        // The character must end exactly at `end`; a stray continuation byte after a shorter
        // character fails this and is kept.
        if (len == n)
            return is_unicode_space(cp) ? n : 0;
    }
    return 0;
}

} // namespace

std::string_view trim_unicode_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        char32_t cp = decode_at(text, begin, len);
        if (!is_unicode_space(cp))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    // Cannot pass `begin`, which stands on a character that is not white space, or at the end of a
    // blank text.
    while (end > begin) {
        std::size_t n = space_before(text, end);
        if (n == 0)
            break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < text.size()) {
        std::size_t len = 0;
        char32_t cp = decode_at(text, i, len);
        if (is_unicode_space(cp)) {
            if (in_word)
                words.push_back(text.substr(start, i - start));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = i;
        }
        i += len;
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (in_word)
        words.push_back(text.substr(start));
    return words;
}

std::string_view trim_ascii_space(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(kSpace);
    return text.substr(begin, end - begin + 1);
}

bool is_blank(std::string_view text)
{
    return trim_unicode_space(text).empty();
}

} // namespace vindo
