#pragma once
// Whether a failed load gets the shell's error page, which address failed and the sentence that
// explains it to the user.
#include "BrowserCore/browser_rules.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vindo::browser_core {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";
// In kWebKitErrorDomain: the page's content process died and the page was not started again.
inline constexpr long kWebContentProcessTerminated = 2;
inline constexpr const char* kFailingURLKey = "NSErrorFailingURLKey";
inline constexpr const char* kFailingURLStringKey = "NSErrorFailingURLStringKey";

// A platform error as the web engine reports it. A failing URL, when the engine gives one as a
// URL value, is in failingURL; the user-info map holds the rest (a text under the string key).
struct LoadError {
    std::string domain;
    long code = 0;
    std::optional<Url> failingURL;
    nlohmann::json userInfo = nlohmann::json::object();
};

struct NavigationFailure {
    Url url;
    std::string reason;

    // Nothing means no error page is due (a cancelled load, or one the navigation policy stopped).
    static std::optional<NavigationFailure> from(const LoadError& error, const Url& url);
    std::string hostText() const;
};

std::string failureReason(std::string_view domain, long code);

} // namespace vindo::browser_core
