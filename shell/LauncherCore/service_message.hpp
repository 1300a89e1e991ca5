#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vindo::launcher {

// One status line of the service, as the launcher understands it. URLs are loopback URLs as
// loopback_url accepted them.
struct ListeningMessage {
    std::string base;
    std::string login;
    bool operator==(const ListeningMessage&) const = default;
};
struct LoginMessage {
    std::string url;
    bool operator==(const LoginMessage&) const = default;
};
struct ErrorMessage {
    std::string text;
    bool operator==(const ErrorMessage&) const = default;
};
struct SignedOutMessage {
    bool operator==(const SignedOutMessage&) const = default;
};
struct OtherMessage {
    bool operator==(const OtherMessage&) const = default;
};

using ServiceMessage = std::variant<ListeningMessage, LoginMessage, ErrorMessage, SignedOutMessage, OtherMessage>;

// Never fails: every problem is OtherMessage.
ServiceMessage parse_service_message(std::string_view line);

// The URL when the text is an absolute "http" URL on host 127.0.0.1 with an explicit port and no
// user name or password; nothing otherwise. Path, query and fragment may be anything.
std::optional<std::string> loopback_url(std::string_view text);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The one command the launcher ever writes.
inline constexpr std::string_view kLoginCommand = "login\n";

} // namespace vindo::launcher
