#include "LauncherCore/service_message.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

namespace vindo::launcher {

namespace {

struct Loopback {
    std::string text;
    std::uint16_t port;
};

std::optional<Loopback> parse_loopback(std::string_view text)
{
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    if (url.scheme() != "http")
        return std::nullopt;
    // The name "localhost" is refused too, since its host type is not an IPv4 address.
    if (!url.has_authority() || url.host_type() != boost::urls::host_type::ipv4 || url.encoded_host() != "127.0.0.1")
        return std::nullopt;
    if (!url.has_port() || url.port().empty())
        return std::nullopt;
    // A port beyond 16 bits names no socket; it is refused like a missing one.
    unsigned long port = 0;
    // The URL grammar allows only digits here. Checking after each one keeps the value at 65535 or
    // less before the next multiplication, so it cannot overflow.
    for (char c : url.port()) {
        port = port * 10 + unsigned(c - '0');
        if (port > 65535)
            return std::nullopt;
    }
    if (url.has_userinfo())
        return std::nullopt;
    return Loopback { std::string(url.buffer()), std::uint16_t(port) };
}

// The pointer leads into the object and is valid only while that object lives unchanged. A member
// of another type is treated like a missing one.
const std::string* text_member(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string*>();
}

} // namespace

std::optional<std::string> loopback_url(std::string_view text)
{
    auto url = parse_loopback(text);
    if (!url)
        return std::nullopt;
    return url->text;
}

ServiceMessage parse_service_message(std::string_view line)
{
    auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return OtherMessage {};
    // Tested before "login" alone, because a listening message carries both members and would
    // otherwise be taken for a LoginMessage.
    if (auto listening = text_member(value, "listening")) {
        auto base = parse_loopback(*listening);
        auto login_text = text_member(value, "login");
        if (!base || !login_text)
            return OtherMessage {};
        auto login = parse_loopback(*login_text);
        // Both URLs must name the same port: listening on 8080 with a login on 8081 gives
        // OtherMessage.
        if (!login || login->port != base->port)
            return OtherMessage {};
        return ListeningMessage { std::move(base->text), std::move(login->text) };
    }
    if (auto login = text_member(value, "login")) {
        if (auto url = loopback_url(*login))
            return LoginMessage { std::move(*url) };
        return OtherMessage {};
    }
    if (auto error = text_member(value, "error"))
        return ErrorMessage { *error };
    auto signed_out = value.find("signedOut");
    // The type is checked first because get<bool> throws on a value that is not a boolean. A false
    // value counts as no sign-out.
    if (signed_out != value.end() && signed_out->is_boolean() && signed_out->get<bool>())
        return SignedOutMessage {};
    return OtherMessage {};
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = at(i);
        if (b < 0x80) {
            out.push_back(char(b));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // These bounds apply to the second byte only; later bytes may be anything from 0x80 to
        // 0xBF. The narrower ranges below shut out overlong forms (after E0 and F0), surrogates
        // (after ED) and values above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        } else {
            // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced
            // by itself.
            out += kReplacement;
            ++i;
            continue;
        }
        // Replace the longest valid prefix of a broken sequence with one U+FFFD.
        std::size_t k = 1;
        // For E2 82 41 the loop stops at k = 2: one U+FFFD stands for E2 82, and 41 is read next
        // as "A". Input that ends inside a sequence stops it the same way.
        for (; k < len && i + k < n; ++k) {
            unsigned char c = at(i + k);
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (c < min || c > max)
                break;
        }
        if (k == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += kReplacement;
        }
        // k is at least 1, so the outer loop always moves forward.
        i += k;
    }
    return out;
}

} // namespace vindo::launcher
