/*
 * Turns a load error into what the error page shows. The from method first drops the errors that
 * need no page, then picks the failed address and gets its sentence from failureReason; hostText
 * shortens that address for display. Codes are read only together with their domain, so the same
 * number from another domain gets the general sentence.
 */
#include "BrowserCore/navigation_failure.hpp"

namespace vindo::browser_core {

std::string failureReason(std::string_view domain, long code)
{
    if (domain == kURLErrorDomain) {
        switch (code) {
        case -1009:
        case -1005:
            return "You appear to be offline. Check your internet connection and try again.";
        case -1006:
        case -1003:
            return "The server could not be found. Check the address and try again.";
        case -1004:
            return "The server is not responding. Try again in a moment.";
        case -1001:
            return "The server took too long to respond. Try again in a moment.";
        case -1100:
        case -1102:
            return "This file could not be opened. It may have moved or you may not have permission.";
        default:
            // Both ends belong to the range: -1200 and -1206 get this sentence, while -1207 falls
            // through to the general one.
            if (code >= -1206 && code <= -1200)
                return "A secure connection could not be made. The site's certificate may be invalid.";
        }
    }
    return "The page could not be loaded. Try again in a moment.";
}

std::optional<NavigationFailure> NavigationFailure::from(const LoadError& error, const Url& url)
{
    if (error.domain == kURLErrorDomain && error.code == -999)
        return std::nullopt;
    if (error.domain == kWebKitErrorDomain && error.code == 102)
        return std::nullopt;
    std::optional<Url> failed = error.failingURL;
    // The error's own URL wins, then the text in the user info; when that is missing or does not
    // parse, the caller's url is used.
    if (!failed && error.userInfo.is_object()) {
        auto text = error.userInfo.find(kFailingURLStringKey);
        if (text != error.userInfo.end() && text->is_string())
            failed = parseUrl(text->get<std::string>());
    }
    return NavigationFailure { failed ? *failed : url, failureReason(error.domain, error.code) };
}

std::string NavigationFailure::hostText() const
{
    if (auto host = hostOf(url))
        return *host;
    if (url.has_scheme() && url.scheme() == "file") {
        std::string path(url.path());
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return std::string(url.buffer());
}

} // namespace vindo::browser_core
