/*
 * Checks JSON text in one forward pass, without building a value. An index moves from token to
 * token, and a stack of open brackets takes the place of recursion, so nesting uses no call stack.
 * The string and number helpers take the index where a token starts and return the one just past
 * it, or npos, which ends the check with false. They judge only their own token; whether the byte
 * after it fits is left to the main loop.
 */
#include "util/json_text.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "util/json.hpp"

namespace vindo {

namespace {

// The bytes that may stand in a string as they are: printable ASCII but the quote and backslash.
constexpr bool plain_string_byte(unsigned char c)
{
    // 0x7F passes too: JSON forbids only the control bytes below 0x20 unescaped.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The length of the well-formed UTF-8 character at `at` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_character(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    const std::size_t left = text.size() - at;
    const auto follows = [&](std::size_t i) { return (byte(at + i) & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF)
        return left >= 2 && follows(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !follows(1) || !follows(2))
            return 0;
        const unsigned char c1 = byte(at + 1);
        // The second byte decides these cases: E0 80 80 would be an overlong form, and ED A0 80
        // would be the surrogate U+D800.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !follows(1) || !follows(2) || !follows(3))
            return 0;
        const unsigned char c1 = byte(at + 1);
        // F0 needs at least 90 next, or three bytes would have done; F4 90 80 80 would be
        // U+110000, one past the last character.
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The code unit of the \uXXXX escape at `at` (pointing at the backslash), or -1.
long unicode_escape(std::string_view text, std::size_t at)
{
    // The length test comes first: after a high surrogate at the very end of the text, `at` equals
    // the size and nothing may be read. Callers keep `at` within the size, so the subtraction
    // cannot wrap.
    if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    long unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        const int d = hex_digit(text[at + i]);
        if (d < 0)
            return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// Past the string whose opening quote is at `at`, or npos when it is malformed.
std::size_t valid_string_end(std::string_view text, std::size_t at)
{
    std::size_t i = at + 1;
    const std::size_t n = text.size();
    for (;;) {
        // Most of a long text is plain: eight bytes at a time while none of them needs a look.
        while (n - i >= 8) {
            std::uint64_t word = 0;
            // Copied rather than read through a cast pointer, since the position may have any
            // alignment.
            std::memcpy(&word, text.data() + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            const auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
            // Each term sets a byte's high bit when a byte is non-ASCII, below 0x20, a quote or a
            // backslash. The XOR turns the sought character into zero, which has_zero finds. A
            // newline gives 0x0A - 0x20 = 0xEA, high bit set, while 'a' gives 0x41, clear. A
            // borrow may also mark the byte above a real hit, which does no harm because the word
            // is only tested as a whole.
            const std::uint64_t special = (word & highs) | ((word - ones * 0x20) & ~word & highs)
                | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'));
            if (special)
                break;
            i += 8;
        }
        if (i >= n)
            return std::string_view::npos;
        const auto c = static_cast<unsigned char>(text[i]);
        if (plain_string_byte(c)) {
            ++i;
        } else if (c == '"') {
            return i + 1;
        } else if (c == '\\') {
            if (i + 1 >= n)
                return std::string_view::npos;
            const char e = text[i + 1];
            if (e == 'u') {
                const long unit = unicode_escape(text, i);
                // A low surrogate may not come first, so it is refused here; the one that ends a
                // pair is read below.
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
                    return std::string_view::npos;
                i += 6;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate stands only before a low one.
                    const long low = unicode_escape(text, i);
                    if (low < 0xDC00 || low > 0xDFFF)
                        return std::string_view::npos;
                    i += 6;
                }
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                i += 2;
            } else {
                return std::string_view::npos;
            }
        } else if (c < 0x20) {
            return std::string_view::npos;
        } else {
            const std::size_t len = utf8_character(text, i);
            if (!len)
                return std::string_view::npos;
            i += len;
        }
    }
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Past the number at `at`, or npos when it is malformed.
std::size_t valid_number_end(std::string_view text, std::size_t at)
{
    std::size_t i = at;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-')
        ++i;
    if (i >= n || !is_digit(text[i]))
        return std::string_view::npos;
    if (text[i] == '0') {
        // A leading zero stands alone: for "01" the end returned is at the '1', which the main
        // loop then refuses as neither comma nor bracket.
        ++i;
    } else {
        while (i < n && is_digit(text[i]))
            ++i;
    }
    if (i < n && text[i] == '.') {
        ++i;
        if (i >= n || !is_digit(text[i]))
            return std::string_view::npos;
        while (i < n && is_digit(text[i]))
            ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (i >= n || !is_digit(text[i]))
            return std::string_view::npos;
        while (i < n && is_digit(text[i]))
            ++i;
    }
    return i;
}

std::size_t json_space_end(std::string_view text, std::size_t i)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    return i;
}

} // namespace

bool json_text_valid(std::string_view text)
{
    // The open containers, innermost last: '{' or '['.
    std::string open;
    std::size_t i = json_space_end(text, 0);
    const std::size_t n = text.size();
    constexpr std::size_t npos = std::string_view::npos;
    for (;;) {
        // A value is due at `i`.
        if (i >= n)
            return false;
        const char c = text[i];
        if (c == '{' || c == '[') {
            // Tested before the push, so 256 open containers pass and the 257th is refused.
            if (open.size() >= kJsonMaxDepth)
                return false;
            open.push_back(c);
            i = json_space_end(text, i + 1);
            // An empty container is already a finished value, so it skips to the loop after
            // values. Otherwise the outer loop goes round again for the first element, or for the
            // first member's value once its key and colon are read.
            if (i < n && text[i] == (c == '{' ? '}' : ']')) {
                open.pop_back();
                ++i;
            } else if (c == '{') {
                if (i >= n || text[i] != '"' || (i = valid_string_end(text, i)) == npos)
                    return false;
                i = json_space_end(text, i);
                if (i >= n || text[i] != ':')
                    return false;
                i = json_space_end(text, i + 1);
                continue;
            } else {
                continue;
            }
        } else if (c == '"') {
            if ((i = valid_string_end(text, i)) == npos)
                return false;
        } else if (c == '-' || is_digit(c)) {
            if ((i = valid_number_end(text, i)) == npos)
                return false;
        } else if (text.substr(i, 4) == "true" || text.substr(i, 4) == "null") {
            i += 4;
        } else if (text.substr(i, 5) == "false") {
            i += 5;
        } else {
            return false;
        }
        // After a value: a comma and the next, or the ends of the containers it closes.
        for (;;) {
            i = json_space_end(text, i);
            // With nothing open the top-level value is complete, and only the space already
            // skipped may follow it.
            if (open.empty())
                return i == n;
            if (i >= n)
                return false;
            const bool object = open.back() == '{';
            if (text[i] == ',') {
                i = json_space_end(text, i + 1);
                if (object) {
                    if (i >= n || text[i] != '"' || (i = valid_string_end(text, i)) == npos)
                        return false;
                    i = json_space_end(text, i);
                    if (i >= n || text[i] != ':')
                        return false;
                    i = json_space_end(text, i + 1);
                }
                // Back to the outer loop, where a value must follow. "[1,]" fails there because
                // ']' starts no value; in an object the key test above refuses '}' after a comma.
                break;
            }
            if (text[i] != (object ? '}' : ']'))
                return false;
            // The closed container is itself a value of its parent, so the loop repeats. In "[{}]"
            // the '}' is taken above, ']' empties the stack here, and the next round finds the
            // end.
            open.pop_back();
            ++i;
        }
    }
}

} // namespace vindo
