#pragma once
// The one rule for the secrets of the processes the hub starts, MCP servers and ACP agents alike:
// which of the values they are given are secrets, the forms in which their output may carry them,
// and the masking of those forms in a whole text (text that arrives in pieces goes through the
// matcher of secret_matcher.hpp). The engines differ only in what they write in a secret's place.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vindo::mcp {

// Whether the name of a variable, header or cookie marks its value as a credential. The name is
// read as words, split at "_", "-", "." and other punctuation and where the case or a run of digits
// changes ("apiKey", "SQLPassword", "DB_PASS"); a credential word must be one of them, or end one
// of them for the longer words ("PGPASSWORD", "GHTOKEN", "PGPASS"). So GIT_AUTHOR_NAME, MAX_TOKENS,
// KEYBOARD_THEME and XAUTHORITY are plain names. A name of a folder, a socket or a process (PWD,
// OLDPWD, HOME, and names ending in _DIR, _PATH, _SOCK or _PID) is never a credential name, whatever
// words it holds: SSH_AUTH_SOCK and PASSWORD_STORE_DIR name places.
bool credential_name(std::string_view name);

// Where a named value comes from.
enum class SecretSource {
    // Given to this server or agent by the user: a secret by its name (from 4 bytes), by its length
    // (16 characters or more) or by its shape (the shared memory's secret detector).
    Configured,
    // The owner's login environment, which every child inherits and which is full of long plain
    // values (PATH): only values whose name marks a credential.
    Inherited,
};

// Appends the texts one environment variable gives to mask: its value when the rule above makes
// it a secret, and the password of any URL inside it ("postgres://app:pw@db"), as written and
// decoded. A credential-named value that is only a word of configuration ("true", "none") is no
// secret, since masking it would blank that word in every answer.
void add_variable_secrets(
    std::vector<std::string>& out, std::string_view name, std::string_view value, SecretSource source);
// The same for a header of an HTTP server, plus the credentials inside its value: what follows
// the scheme word of Authorization and Proxy-Authorization (for Basic, also the pair it encodes
// and its password), and the value of each cookie whose name marks a credential or a session, or
// that is long or shaped like a secret ("consent=true" leaves "true" alone).
void add_header_secrets(std::vector<std::string>& out, std::string_view name, std::string_view value);

// Every text to mask for `values`: each value, each line of 16 characters or more of a value of
// several lines (a key in PEM form, also when its line breaks are written "\n"), and each of them
// as the JSON writers in use escape it (quotes and backslashes; control characters; non-ASCII
// characters as \uXXXX in either case; "/" as "\/"; "<", ">" and "&" as \u003c…) and as it is
// percent-encoded in URLs and forms, where those forms differ from it. Empty texts dropped, no
// text twice; each value comes before its forms.
std::vector<std::string> secret_forms(const std::vector<std::string>& values);

// Every occurrence of each value replaced by "•••". Where occurrences overlap or one value holds
// another, the whole covered stretch becomes one "•••": no part of any value is left.
std::string mask_secret_values(std::string text, const std::vector<std::string>& values);
// The same with `replacement` in each stretch's place. For a whole text at hand; text that arrives
// in pieces goes through mask_stream, which gives the same.
std::string mask_covered(std::string_view text, const std::vector<std::string>& values, std::string_view replacement);
// The bytes from `from` to `to` of `text` (moved to whole characters), masked as by
// mask_secret_values over the whole text before the cut: a value that either end of the cut
// halves still reads "•••", so no piece of it is left on the kept side.
std::string mask_secret_values_within(
    std::string_view text, const std::vector<std::string>& values, std::size_t from, std::size_t to);

} // namespace vindo::mcp
