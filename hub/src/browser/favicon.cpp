/*
 * Checks a favicon value and turns it into a record keyed by the hash of its image bytes. The
 * cheap tests on type, length and prefix come first, so that base64 decoding only ever sees text
 * of bounded size. The decoded bytes are then compared at both ends and the dimensions read from
 * fixed offsets; the pixel data is not decoded.
 */
#include "browser/favicon.hpp"

#include <cstdint>

#include "util/util.hpp"

namespace vindo::browser {

namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";
// Counts the whole data URL, prefix included. After the 22-character prefix, at most 65512
// characters form complete base64 groups, which is 49134 bytes.
constexpr std::size_t kMaxFaviconText = 65536;
constexpr std::uint32_t kMaxSide = 512;

constexpr unsigned char kSignature[16]
    = { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52 };
constexpr unsigned char kIend[12] = { 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82 };

// Gives -1 for anything outside the alphabet, '=' included; the decoder handles padding before
// calling this.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The caller must ensure that four bytes exist from `at`. Going through unsigned char stops a byte
// of 0x80 or more from being sign-extended over the higher bits.
std::uint32_t big_endian(const std::string& bytes, std::size_t at)
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24)
        | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16)
        | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8)
        | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

} // namespace

// Empty text decodes to an empty string, not to nothing, so a caller that needs data has to test
// for that itself.
std::optional<std::string> decode_base64_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text[g + static_cast<std::size_t>(i)];
            if (c == '=') {
                ++padding;
                values[i] = 0;
                continue;
            }
            if (padding > 0)
                return std::nullopt; // data after padding in the same group
            values[i] = sextet(c);
            if (values[i] < 0)
                return std::nullopt;
        }
        // Rejects groups such as "A===", which hold less than one byte, and padding before the
        // final group.
        if (padding > 2 || (padding > 0 && !last))
            return std::nullopt;
        // "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one padding character the first two
        // bytes, "Ma", are written.
        std::uint32_t n = (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12)
            | (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
        out += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2)
            out += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(n & 0xFF);
    }
    return out;
}

Result<std::optional<BrowserFavicon>> store_favicon(const json& value)
{
    // Null succeeds with an empty optional, which keeps clearing the icon distinct from an error.
    if (value.is_null())
        return std::optional<BrowserFavicon>();
    if (!value.is_string())
        return fail(invalid_error("Invalid faviconData"));
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < kPrefix.size() || text.size() > kMaxFaviconText || !text.starts_with(kPrefix))
        return fail(invalid_error("Favicon must be a PNG data URL of at most 64 KB"));
    std::string_view payload = std::string_view(text).substr(kPrefix.size());
    if (payload.size() % 4 != 0)
        return fail(invalid_error("Invalid PNG base64"));
    if (payload.empty())
        return fail(invalid_error("Invalid PNG"));
    auto bytes = decode_base64_strict(payload);
    if (!bytes)
        return fail(invalid_error("Invalid PNG base64"));
    // Only the signature, the header chunk's dimensions and the closing chunk are examined.
    if (bytes->size() < 45 || bytes->compare(0, 16, reinterpret_cast<const char*>(kSignature), 16) != 0
        || bytes->compare(bytes->size() - 12, 12, reinterpret_cast<const char*>(kIend), 12) != 0)
        return fail(invalid_error("Invalid PNG"));
    // The minimum of 45 bytes checked above keeps offsets 16 to 23 in range.
    auto width = big_endian(*bytes, 16);
    auto height = big_endian(*bytes, 20);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return fail(invalid_error("Favicon dimensions exceed 512 pixels"));
    // The key hashes the decoded bytes, while the stored data is the full URL text as received.
    return std::optional<BrowserFavicon>(BrowserFavicon { to_hex(sha256(*bytes)), text, 0 });
}

} // namespace vindo::browser
