/*
 * Checks how a load error and the address asked for become what the error page shows.
 * NavigationFailure::from either returns nothing, for loads that were stopped on purpose, or a
 * failure with a reason text and the address that failed; hostText then shortens that address for
 * display. The tests build plain LoadError values, so no web engine takes part.
 */
#include "BrowserCore/navigation_failure.hpp"

#include <gtest/gtest.h>

namespace vindo::browser_core {
namespace {

// For literals known to be valid: the optional is dereferenced without a check.
Url mustParse(std::string_view text)
{
    return *parseUrl(text);
}

// Sets only domain and code. With failingURL and userInfo left empty, from() falls back on the
// address asked for, unless a test fills them in.
LoadError err(std::string domain, long code)
{
    LoadError error;
    error.domain = std::move(domain);
    error.code = code;
    return error;
}

// A code has meaning only together with its domain, so each silent pair is also tried with the
// domains swapped, where it must give a page.
TEST(NavigationFailure, CancelledAndPolicyStoppedLoadsShowNoPage)
{
    Url url = mustParse("https://example.com/");
    EXPECT_FALSE(NavigationFailure::from(err(kURLErrorDomain, -999), url));
    EXPECT_FALSE(NavigationFailure::from(err(kWebKitErrorDomain, 102), url));
    // The same codes in the other domain are ordinary failures.
    EXPECT_TRUE(NavigationFailure::from(err(kWebKitErrorDomain, -999), url));
    EXPECT_TRUE(NavigationFailure::from(err(kURLErrorDomain, 102), url));
}

TEST(NavigationFailure, ReasonsByDomainAndCode)
{
    // The texts are spelled out in full because people read them; changing the wording has to be
    // done here as well.
    const std::string offline = "You appear to be offline. Check your internet connection and try again.";
    const std::string notFound = "The server could not be found. Check the address and try again.";
    const std::string silent = "The server is not responding. Try again in a moment.";
    const std::string slow = "The server took too long to respond. Try again in a moment.";
    const std::string secure = "A secure connection could not be made. The site's certificate may be invalid.";
    const std::string file = "This file could not be opened. It may have moved or you may not have permission.";
    const std::string other = "The page could not be loaded. Try again in a moment.";
    // Rows sit on both sides of the boundaries: -1200 and -1206 are secure connection failures,
    // while -1199 and -1207 just outside get the general text. Likewise -1100 and -1102 are file
    // errors but -1101 between them is not. The last row gives the offline code in a foreign
    // domain, which must not read as offline.
    struct Case {
        const char* domain;
        long code;
        std::string reason;
    } cases[] = {
        { kURLErrorDomain, -1009, offline },
        { kURLErrorDomain, -1005, offline },
        { kURLErrorDomain, -1006, notFound },
        { kURLErrorDomain, -1003, notFound },
        { kURLErrorDomain, -1004, silent },
        { kURLErrorDomain, -1001, slow },
        { kURLErrorDomain, -1200, secure },
        { kURLErrorDomain, -1206, secure },
        { kURLErrorDomain, -1203, secure },
        { kURLErrorDomain, -1207, other },
        { kURLErrorDomain, -1199, other },
        { kURLErrorDomain, -1100, file },
        { kURLErrorDomain, -1102, file },
        { kURLErrorDomain, -1101, other },
        { kURLErrorDomain, -1008, other },
        { kURLErrorDomain, -1007, other },
        { kURLErrorDomain, -1002, other },
        { kWebKitErrorDomain, 101, other },
        { "NSPOSIXErrorDomain", -1009, other },
    };
    for (const auto& c : cases) {
        auto failure = NavigationFailure::from(err(c.domain, c.code), mustParse("https://example.com/"));
        // Ends the test here if there is no failure, since the next line dereferences it.
        ASSERT_TRUE(failure) << c.domain << c.code;
        EXPECT_EQ(failure->reason, c.reason) << c.domain << " " << c.code;
    }
}

// The sources are added from weakest to strongest: the address asked for, then the string in
// userInfo, then failingURL. The string is still set when failingURL is added, so the last check
// shows which of the two wins.
TEST(NavigationFailure, FailedAddressPrefersTheErrorsOwn)
{
    Url asked = mustParse("https://asked.example/");
    LoadError error = err(kURLErrorDomain, -1003);
    EXPECT_EQ(NavigationFailure::from(error, asked)->url.buffer(), "https://asked.example/");
    error.userInfo[kFailingURLStringKey] = "https://string.example/x";
    EXPECT_EQ(NavigationFailure::from(error, asked)->url.buffer(), "https://string.example/x");
    error.failingURL = mustParse("https://url.example/");
    EXPECT_EQ(NavigationFailure::from(error, asked)->url.buffer(), "https://url.example/");
    // A value of the wrong type counts as absent.
    LoadError wrongType = err(kURLErrorDomain, -1003);
    // A number under the string's key must be passed over, giving the address asked for, rather
    // than being converted or raising an error.
    wrongType.userInfo[kFailingURLStringKey] = 12;
    EXPECT_EQ(NavigationFailure::from(wrongType, asked)->url.buffer(), "https://asked.example/");
}

// A web address is cut to its host, without port or path. A file address gives its last path part
// with percent escapes decoded, so "My%20Page.html" reads "My Page.html". Addresses with neither
// are shown whole.
TEST(NavigationFailure, HostText)
{
    auto host = [](std::string_view text) { return NavigationFailure { mustParse(text), "" }.hostText(); };
    EXPECT_EQ(host("https://www.example.com:8443/a"), "www.example.com");
    EXPECT_EQ(host("file:///Users/me/My%20Page.html"), "My Page.html");
    EXPECT_EQ(host("about:blank"), "about:blank");
    EXPECT_EQ(host("data:text/html,hi"), "data:text/html,hi");
}

} // namespace
} // namespace vindo::browser_core
