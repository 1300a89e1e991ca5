// Which of the values given to a server or an agent are secrets: the half of the masking rule that
// reads names and asks the shared memory's detector.
#include "mcp/secret_masking.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "memory/secret.hpp"
#include "util/url_host.hpp"
#include "util/util.hpp"

namespace vindo::mcp {

namespace {

bool is_lower(char c)
{
    return c >= 'a' && c <= 'z';
}
bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// The words of a name, in lower case: split at every character that is not an ASCII letter or
// digit, between a lower-case and an upper-case letter, before the last capital of a run of
// capitals that a lower-case letter follows ("SQLPassword"), and between letters and digits.
std::vector<std::string> name_words(std::string_view name)
{
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty())
            words.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!is_lower(c) && !is_upper(c) && !is_digit(c)) {
            flush();
            continue;
        }
        if (!word.empty()) {
            const char p = name[i - 1];
            const bool case_up = is_lower(p) && is_upper(c);
            const bool capitals_end = is_upper(p) && is_upper(c) && i + 1 < name.size() && is_lower(name[i + 1]);
            const bool digits_change = is_digit(p) != is_digit(c);
            if (case_up || capitals_end || digits_change)
                flush();
        }
        word += lower(c);
    }
    flush();
    return words;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool credential_word(std::string_view word)
{
    if (one_of(word,
            { "accesskey", "apikey", "auth", "authorization", "bearer", "cookie", "cred", "creds", "credential",
                "credentials", "jwt", "key", "keys", "pass", "passcode", "passphrase", "passwd", "password", "pin",
                "private", "privatekey", "pw", "pwd", "secret", "secretkey", "secrets", "sessid", "sessionid",
                "token" }))
        return true;
    // Words run together without a separator ("PGPASSWORD", "GHTOKEN"): only the longer words, whose
    // endings no ordinary word shares, and "pass" after a tool's name ("PGPASS") but not in the
    // words that end alike (a program that asks for one, GIT_ASKPASS, is a path).
    for (std::string_view ending : { "passwd", "password", "passphrase", "secret", "token" })
        if (word.ends_with(ending))
            return true;
    return word.ends_with("pass")
        && !one_of(
            word, { "askpass", "bypass", "compass", "encompass", "overpass", "surpass", "trespass", "underpass" });
}

// Names whose value is a place or a process, not a credential, whatever words they hold: the
// working folders the shell keeps (PWD, OLDPWD), the home, and a folder, path, socket or process
// id by its last word (XDG_RUNTIME_DIR, SSH_AUTH_SOCK, SSH_AGENT_PID). Masking their values would
// blank every path under them.
bool names_a_place(std::string_view name, const std::vector<std::string>& words)
{
    if (one_of(lower_ascii(name), { "pwd", "oldpwd", "home" }))
        return true;
    return !words.empty() && one_of(words.back(), { "dir", "path", "pid", "sock" });
}

bool session_name(const std::vector<std::string>& words)
{
    for (const auto& w : words)
        if (one_of(w, { "session", "sess", "sid", "jsessionid", "phpsessid" }))
            return true;
    return false;
}

// Values that configure rather than authenticate, however their variable is named: masking them
// would blank the same word wherever an answer uses it.
bool configuration_word(std::string_view value)
{
    const std::string v = lower_ascii(value);
    return one_of(v, { "true", "false", "yes", "no", "on", "off", "null", "none", "nil", "enabled", "disabled" });
}

// A value that can be a secret wherever it was configured: long enough to be a key, or shaped
// like one.
bool secret_like(std::string_view value)
{
    const auto chars = std::count_if(
        value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return chars >= 16 || memory::detect_secret(std::string(value));
}

void keep(std::vector<std::string>& out, std::string_view value, bool credential)
{
    if (value.size() < 4)
        return;
    if (!((credential && !configuration_word(value)) || secret_like(value)))
        return;
    if (std::find(out.begin(), out.end(), value) == out.end())
        out.emplace_back(value);
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> base64_decoded(std::string_view text)
{
    std::string out;
    std::uint32_t bits = 0;
    int have = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A'
            : c >= 'a' && c <= 'z'   ? c - 'a' + 26
            : c >= '0' && c <= '9'   ? c - '0' + 52
            : c == '+' || c == '-'   ? 62
            : c == '/' || c == '_'   ? 63
                                     : -1;
        if (c == '=')
            break;
        if (v < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<char>((bits >> have) & 0xFF));
        }
    }
    return out;
}

// The password of every address inside the value that carries one ("scheme://user:password@host"),
// as written and as it reads decoded: a server may quote it alone, as a client library's error
// message does.
void add_url_passwords(std::vector<std::string>& out, std::string_view value)
{
    for (auto at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
        std::string_view rest = value.substr(at + 3);
        rest = rest.substr(0, rest.find_first_of("/?# \t\r\n\"'"));
        const auto end_of_user = rest.rfind('@');
        if (end_of_user == std::string_view::npos)
            continue;
        const std::string_view userinfo = rest.substr(0, end_of_user);
        const auto colon = userinfo.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view password = userinfo.substr(colon + 1);
        keep(out, password, true);
        const std::string decoded = percent_decode(password);
        if (is_utf8(decoded))
            keep(out, decoded, true);
    }
}

// The credentials a header value carries inside it, each with whether it is one by its place.
std::vector<std::pair<std::string, bool>> credential_parts(std::string_view name, std::string_view value)
{
    std::vector<std::pair<std::string, bool>> parts;
    const std::string header = lower_ascii(name);
    if (header == "authorization" || header == "proxy-authorization") {
        value = trim_blanks(value);
        const auto gap = value.find_first_of(" \t");
        if (gap == std::string_view::npos)
            return parts;
        const std::string scheme = lower_ascii(value.substr(0, gap));
        const std::string_view credential = trim_blanks(value.substr(gap));
        parts.emplace_back(credential, true);
        if (scheme == "basic")
            if (auto pair = base64_decoded(credential); pair && is_utf8(*pair)) {
                parts.emplace_back(*pair, true);
                if (auto colon = pair->find(':'); colon != std::string::npos)
                    parts.emplace_back(pair->substr(colon + 1), true);
            }
    } else if (header == "cookie") {
        std::size_t at = 0;
        while (at <= value.size()) {
            auto end = value.find(';', at);
            std::string_view cookie
                = value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            if (auto eq = cookie.find('='); eq != std::string_view::npos) {
                const std::string_view cookie_name = trim_blanks(cookie.substr(0, eq));
                std::string_view v = trim_blanks(cookie.substr(eq + 1));
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                    v = v.substr(1, v.size() - 2);
                parts.emplace_back(v, credential_name(cookie_name) || session_name(name_words(cookie_name)));
            }
            if (end == std::string_view::npos)
                break;
            at = end + 1;
        }
    }
    return parts;
}

} // namespace

bool credential_name(std::string_view name)
{
    const auto words = name_words(name);
    if (names_a_place(name, words))
        return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (credential_word(words[i]))
            return true;
        if (words[i] == "session" && i + 1 < words.size() && words[i + 1] == "id")
            return true;
    }
    return false;
}

void add_variable_secrets(
    std::vector<std::string>& out, std::string_view name, std::string_view value, SecretSource source)
{
    if (value.empty())
        return;
    const bool credential = credential_name(name);
    if (source == SecretSource::Configured)
        keep(out, value, credential);
    else if (credential && value.size() >= 4 && !configuration_word(value)
        && std::find(out.begin(), out.end(), value) == out.end())
        out.emplace_back(value);
    add_url_passwords(out, value);
}

void add_header_secrets(std::vector<std::string>& out, std::string_view name, std::string_view value)
{
    add_variable_secrets(out, name, value, SecretSource::Configured);
    for (const auto& [part, credential] : credential_parts(name, value))
        keep(out, part, credential);
}

} // namespace vindo::mcp
