#include "memory/secret.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "util/whitespace.hpp"

namespace vindo::memory {

namespace {

struct PrefixRow {
    std::string_view prefix;
    std::size_t min_length;
    std::string_view kind;
};

// The prefixes each service publishes for its credentials, in the order they are tried.
constexpr std::array<PrefixRow, 19> kPrefixes = { {
    { "sk-", 20, "an API key" },
    { "sk_live_", 20, "an API key" },
    { "sk_test_", 20, "an API key" },
    { "rk_live_", 20, "an API key" },
    { "ghp_", 30, "a GitHub token" },
    { "gho_", 30, "a GitHub token" },
    { "ghu_", 30, "a GitHub token" },
    { "ghs_", 30, "a GitHub token" },
    { "ghr_", 30, "a GitHub token" },
    { "github_pat_", 30, "a GitHub token" },
    { "glpat-", 20, "a GitLab token" },
    { "xoxb-", 15, "a Slack token" },
    { "xoxp-", 15, "a Slack token" },
    { "xoxa-", 15, "a Slack token" },
    { "xapp-", 15, "a Slack token" },
    { "AIza", 35, "a Google API key" },
    { "npm_", 36, "an npm token" },
    { "pypi-", 50, "a PyPI token" },
    { "hf_", 30, "a Hugging Face token" },
} };

constexpr std::string_view kPrivateKey = "a private key";
constexpr std::string_view kAwsKey = "an AWS key";
constexpr std::string_view kToken = "a token";
constexpr std::string_view kPassword = "a password";
constexpr std::string_view kLinkSecret = "a secret in a link";

constexpr std::array<std::string_view, 4> kPasswordWords = { "password", "passwd", "passphrase", "pwd" };
constexpr std::array<std::string_view, 10> kTokenWords = { "secret", "token", "api_key", "apikey", "api-key",
    "access_key", "private_key", "key", "authorization", "bearer" };

constexpr std::array<std::string_view, 18> kPlaceholderWords = { "no", "nil", "tbd", "n/a", "yes", "none", "null",
    "todo", "true", "unset", "empty", "false", "hidden", "example", "required", "optional", "redacted", "placeholder" };

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}
bool is_lower(char c)
{
    return c >= 'a' && c <= 'z';
}
bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_token_char(char c)
{
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '+' || c == '/' || c == '=' || c == '.' || c == '~';
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The code point at `i` and its length in bytes; an invalid byte counts as one unit of its own.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i)
{
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return { b, 1 };
    std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return { 0xFFFD, 1 };
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return { 0xFFFD, 1 };
        cp = (cp << 6) | (c & 0x3F);
    }
    return { cp, len };
}

// Length of the white-space character at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i)
{
    auto [cp, len] = decode_at(s, i);
    return is_unicode_space(cp) ? len : 0;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (is_upper(c))
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::optional<std::string_view> random_looking(std::string_view token)
{
    if (starts_with(token, "/") || starts_with(token, "./") || starts_with(token, "~/") || contains(token, "//"))
        return std::nullopt;
    bool all_hex = true, hex_or_hyphen = true;
    std::size_t separators = 0, digits = 0;
    bool upper = false, lower = false;
    for (char c : token) {
        if (!is_hex(c))
            all_hex = false;
        if (!is_hex(c) && c != '-')
            hex_or_hyphen = false;
        if (c == '-' || c == '_' || c == '.')
            ++separators;
        if (is_digit(c))
            ++digits;
        upper = upper || is_upper(c);
        lower = lower || is_lower(c);
    }
    if (all_hex)
        return token.size() >= 48 ? std::optional(kToken) : std::nullopt;
    if (hex_or_hyphen)
        return std::nullopt;
    if (token.size() >= 32 && separators <= 3 && digits >= 2 && (digits >= 6 || (upper && lower))
        && shannon_entropy(token) >= 4.0)
        return kToken;
    return std::nullopt;
}

std::optional<std::string_view> examine_token(std::string_view token)
{
    for (const auto& row : kPrefixes)
        if (starts_with(token, row.prefix) && token.size() >= row.min_length)
            return row.kind;
    if (token.size() == 20 && (starts_with(token, "AKIA") || starts_with(token, "ASIA"))) {
        bool shape = true;
        for (char c : token)
            shape = shape && (is_upper(c) || is_digit(c));
        if (shape)
            return kAwsKey;
    }
    if (starts_with(token, "eyJ")) {
        std::size_t long_pieces = 0, start = 0;
        for (;;) {
            std::size_t dot = token.find('.', start);
            std::size_t end = dot == std::string_view::npos ? token.size() : dot;
            if (end - start >= 8)
                ++long_pieces;
            if (dot == std::string_view::npos)
                break;
            start = dot + 1;
        }
        if (long_pieces >= 3)
            return kToken;
    }
    return random_looking(token);
}

std::optional<std::string_view> token_scan(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_token_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && is_token_char(text[i]))
            ++i;
        std::string_view token = text.substr(start, i - start);
        while (!token.empty() && token.front() == '.')
            token.remove_prefix(1);
        while (!token.empty() && token.back() == '.')
            token.remove_suffix(1);
        if (token.size() < 16)
            continue;
        if (auto kind = examine_token(token))
            return kind;
    }
    return std::nullopt;
}

bool is_value_terminator(std::string_view s, std::size_t i)
{
    switch (s[i]) {
    case '"':
    case '\'':
    case '`':
    case ',':
    case ';':
    case ')':
    case ']':
    case '}':
    case '&':
        return true;
    default:
        return space_at(s, i) > 0;
    }
}

bool is_closing_char(char c)
{
    switch (c) {
    case '!':
    case '"':
    case '\'':
    case ')':
    case ',':
    case '.':
    case ';':
    case '?':
    case ']':
    case '`':
    case '}':
        return true;
    default:
        return false;
    }
}

bool is_quote(char c)
{
    return c == '"' || c == '\'' || c == '`';
}

bool password_value_counts(std::string_view value, bool ends_line)
{
    if (value.size() < 4)
        return false;
    if (value.size() >= 12 || ends_line)
        return true;
    for (std::size_t k = 0; k < value.size(); ++k) {
        char c = value[k];
        if (is_digit(c) || !is_ascii_alnum(c) || (k > 0 && is_upper(c)))
            return true;
    }
    return false;
}

bool token_value_counts(std::string_view value)
{
    if (value.size() >= 24)
        return true;
    bool letter = false, digit = false;
    for (char c : value) {
        letter = letter || is_upper(c) || is_lower(c);
        digit = digit || is_digit(c);
    }
    return value.size() >= 12 && letter && digit;
}

// One occurrence of a key word at `pos`: whether it carries a value that counts.
bool key_value_at(std::string_view text, std::string_view lower, std::size_t pos, std::string_view word, bool password)
{
    std::size_t n = text.size();
    if (pos > 0 && is_ascii_alnum(lower[pos - 1]))
        return false;
    std::size_t i = pos + word.size();
    while (i < n && (is_ascii_alnum(text[i]) || text[i] == '_'))
        ++i;
    bool bare_bearer = word == "bearer" && i == pos + word.size() && i < n && text[i] == ' ';
    while (i < n && (text[i] == ' ' || is_quote(text[i])))
        ++i;
    std::string_view rest = text.substr(i);
    if (starts_with(rest, ":=") || starts_with(rest, "=>"))
        i += 2;
    else if (starts_with(rest, ":") || starts_with(rest, "="))
        i += 1;
    else if (starts_with(rest, "is ") || starts_with(rest, "IS "))
        i += 3;
    else if (!bare_bearer)
        return false;
    while (i < n && (text[i] == ' ' || is_quote(text[i])))
        ++i;
    std::string_view lowered_rest = lower.substr(i);
    for (std::string_view scheme :
        { std::string_view("bearer "), std::string_view("basic "), std::string_view("token ") })
        if (starts_with(lowered_rest, scheme)) {
            i += scheme.size();
            break;
        }
    std::size_t start = i;
    while (i < n && !is_value_terminator(text, i))
        i += decode_at(text, i).second;
    std::string_view value = text.substr(start, i - start);
    while (!value.empty() && value.back() == '.')
        value.remove_suffix(1);
    if (value.empty())
        return false;
    std::size_t after = i;
    while (after < n && is_closing_char(text[after]))
        ++after;
    bool ends_line
        = after == n || text[after] == '\n' || (text[after] == '\r' && after + 1 < n && text[after + 1] == '\n');
    if (is_placeholder_value(value))
        return false;
    return password ? password_value_counts(value, ends_line) : token_value_counts(value);
}

std::optional<std::string_view> key_value_scan(std::string_view text, std::string_view lower)
{
    auto group = [&](const auto& words, bool password) -> bool {
        for (std::string_view word : words) {
            std::size_t from = 0;
            for (;;) {
                std::size_t pos = lower.find(word, from);
                if (pos == std::string_view::npos)
                    break;
                if (key_value_at(text, lower, pos, word, password))
                    return true;
                from = pos + word.size();
            }
        }
        return false;
    };
    if (group(kPasswordWords, true))
        return kPassword;
    if (group(kTokenWords, false))
        return kToken;
    return std::nullopt;
}

bool link_has_credentials(std::string_view text)
{
    std::size_t from = 0;
    for (;;) {
        std::size_t pos = text.find("://", from);
        if (pos == std::string_view::npos)
            return false;
        std::size_t start = pos + 3, i = start;
        while (i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != '#' && space_at(text, i) == 0)
            i += decode_at(text, i).second;
        std::string_view authority = text.substr(start, i - start);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view user = authority.substr(0, at);
            std::size_t colon = user.find(':');
            if (colon != std::string_view::npos) {
                std::string_view password = user.substr(colon + 1);
                if (!password.empty() && !is_placeholder_value(password))
                    return true;
            }
        }
        from = start;
    }
}

} // namespace

double shannon_entropy(std::string_view bytes)
{
    if (bytes.empty())
        return 0.0;
    std::array<std::size_t, 256> counts {};
    for (char c : bytes)
        ++counts[static_cast<unsigned char>(c)];
    double total = static_cast<double>(bytes.size()), sum = 0.0;
    for (std::size_t count : counts)
        if (count) {
            double p = static_cast<double>(count) / total;
            sum -= p * std::log2(p);
        }
    return sum;
}

bool is_placeholder_value(std::string_view value)
{
    if (value.empty())
        return true;
    char first = value.front(), last = value.back();
    if (first == '<' || first == '[' || first == '{' || first == '$' || first == '%' || last == '>' || last == '}')
        return true;
    bool masked = true;
    for (std::size_t i = 0; i < value.size() && masked;) {
        auto [cp, len] = decode_at(value, i);
        masked = cp == '*' || cp == 'x' || cp == 'X' || cp == '.' || cp == '-' || cp == '_' || cp == '#' || cp == 0x2022
            || cp == 0x2026;
        i += len;
    }
    if (masked)
        return true;
    std::string lowered = ascii_lower(value);
    for (std::string_view word : kPlaceholderWords)
        if (lowered == word)
            return true;
    return false;
}

std::optional<std::string_view> detect_secret(std::string_view text)
{
    if ((contains(text, "-----BEGIN") && contains(text, "PRIVATE KEY")) || contains(text, "PuTTY-User-Key-File"))
        return kPrivateKey;
    if (auto kind = token_scan(text))
        return kind;
    std::string lower = ascii_lower(text);
    if (auto kind = key_value_scan(text, lower))
        return kind;
    if (contains(lower, "hooks.slack.com/services/") || contains(lower, "discord.com/api/webhooks/")
        || contains(lower, "discordapp.com/api/webhooks/"))
        return kLinkSecret;
    if (link_has_credentials(text))
        return kLinkSecret;
    return std::nullopt;
}

Result<void> reject_secret(std::string_view text)
{
    auto kind = detect_secret(text);
    if (!kind)
        return {};
    return fail("secret",
        "This looks like " + std::string(*kind)
            + ". Memory never stores secrets (API keys, tokens, private keys or passwords). Save where the secret "
              "lives instead, for example \u201Cthe deploy key is in the Keychain\u201D.");
}

} // namespace vindo::memory
