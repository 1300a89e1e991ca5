/*
 * Pins down the rules that decide what an address may do: whether it can be loaded, what typed
 * text turns into, which URLs share an origin, and which local files are granted. Most tests are
 * tables or independent calls; only the local file test builds up state, so the order of its calls
 * matters. Two helpers parse the inputs and turn optional URLs into comparable text.
 */
#include "BrowserCore/browser_rules.hpp"
#include "BrowserCore/local_file_access.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vindo::browser_core {
namespace {

std::string str(const std::optional<Url>& url)
{
    return url ? std::string(url->buffer()) : "<none>";
}

// Parses a URL the test relies on. A bad literal is recorded as a failure and an empty Url is
// returned, so the test goes on instead of reading an empty optional.
Url must(std::string_view text)
{
    auto url = parseUrl(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : Url();
}

TEST(NavigableURL, JudgesUpTo32768BytesAndRefusesOneMore)
{
    std::string prefix = "https://example.com/";
    // The prefix is 20 bytes, so 32748 letters fill the address to exactly the limit; one more
    // makes 32769.
    std::string good = prefix + std::string(kMaxAddressBytes - prefix.size(), 'a');
    ASSERT_EQ(good.size(), 32768u);
    EXPECT_EQ(str(navigableURL(good)), good);
    EXPECT_FALSE(navigableURL(good + "a"));
    // The size is judged first, whatever else the text holds.
    EXPECT_FALSE(navigableURL("about:blank" + std::string(kMaxAddressBytes, ' ')));
}

// A web address needs a host and no user name. A file must be local, with an empty host or
// localhost, and here only the HTML names pass, in either letter case. about:blank is matched
// exactly, and a vindo address takes no slashes before its name.
TEST(NavigableURL, TableOfAddresses)
{
    struct Case {
        const char* text;
        bool navigable;
    } cases[] = {
        { "https://example.com/a?b#c", true },
        { "HTTPS://Example.COM/", true },
        { "http://127.0.0.1:8080/", true },
        { "https:///path", false },
        { "https:path", false },
        { "https://user@example.com/", false },
        { "https://user:pw@example.com/", false },
        { "ftp://example.com/", false },
        { "file:///tmp/page.HTM", true },
        { "file://localhost/tmp/page.html", true },
        { "file:/tmp/page.html", true },
        { "file:///tmp/notes.txt", false },
        { "file://server/tmp/page.html", false },
        { "about:blank", true },
        { "about:blank#x", false },
        { "About:blank", false },
        { "vindo:terminal", true },
        { "vindo:terminal?cwd=/Users/me/app", true },
        { "vindo://terminal", false },
        { "example.com", false },
        { "", false },
        { "http://exa mple.com/", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(navigableURL(c.text).has_value(), c.navigable) << c.text;
    // The letters stay as typed.
    EXPECT_EQ(str(navigableURL("HTTPS://Example.COM/")), "HTTPS://Example.COM/");
}

// The rows have three outcomes: load, search or nothing. A bare name becomes https when it has a
// dot or is localhost, while a space turns even "two words.com" into a search. In the query &, =
// and + are escaped, as they would otherwise split it or read as a space.
TEST(AddressInput, TableOfTypedText)
{
    std::string search = "https://" VINDO_TEST_SEARCH_HOST "/search?q=";
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        { "  example.com \n", "https://example.com" },
        { "", "<none>" },
        { " \t\n ", "<none>" },
        { "localhost", "https://localhost" },
        { "localhost:3000/x", "https://localhost:3000/x" },
        { "https://example.com/a", "https://example.com/a" },
        { "http://example.com", "http://example.com" },
        { "word", search + "word" },
        { "two words.com", search + "two%20words.com" },
        { "mailto://someone", search + "mailto://someone" },
        { "a&b=c+d", search + "a%26b%3Dc%2Bd" },
        { "about:blank", "about:blank" },
        { "About:blank", search + "About:blank" },
        { "vindo:terminal", "vindo:terminal" },
        // An address with a user name or password is neither loaded nor sent out as a search.
        { "http://user:pw@127.0.0.1:8080/page1.html", "<none>" },
        { " https://token@example.com/ ", "<none>" },
        { "ftp://user:pw@files", "<none>" },
        { "user:pw@example.com/x", "<none>" },
        { "user:pw@localhost", "<none>" },
        { "someone@host", search + "someone@host" },
        { "what is http://user:pw@x", "<none>" },
        { "what is http://x", search + "what%20is%20http://x" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(urlForAddressInput(c.text)), c.expected) << c.text;
    EXPECT_TRUE(addressInputHoldsCredentials("http://user:pw@127.0.0.1:8080/"));
    // An @ after the path has begun is part of the path, not the end of a user name.
    EXPECT_FALSE(addressInputHoldsCredentials("http://127.0.0.1:8080/a@b"));
    EXPECT_FALSE(addressInputHoldsCredentials("someone@host"));
}

TEST(SameOrigin, TheServiceOriginOnly)
{
    Url base = must("http://127.0.0.1:4000/");
    EXPECT_TRUE(sameOrigin(must("http://127.0.0.1:4000/any/path?x#y"), base));
    EXPECT_FALSE(sameOrigin(must("http://localhost:4000/"), base));
    EXPECT_FALSE(sameOrigin(must("http://127.0.0.1:4001/"), base));
    EXPECT_FALSE(sameOrigin(must("http://me@127.0.0.1:4000/"), base));
    EXPECT_FALSE(sameOrigin(must("https://127.0.0.1:4000/"), base));
    // Only the first argument is examined for credentials.
    EXPECT_TRUE(sameOrigin(base, must("http://me@127.0.0.1:4000/")));
    // Default ports count as explicit ones.
    EXPECT_TRUE(sameOrigin(must("https://example.com/"), must("https://example.com:443/x")));
    // No default port for other schemes: same scheme and host are the same origin.
    EXPECT_EQ(effectivePort(must("ftp://example.com/")), std::nullopt);
    // Neither URL has a known port here, and two missing ports must count as equal.
    EXPECT_TRUE(sameOrigin(must("ftp://example.com/a"), must("ftp://example.com/b")));
    EXPECT_EQ(effectivePort(must("http://a/")), 80u);
    EXPECT_EQ(effectivePort(must("http://a:81/")), 81u);
    // The scheme compares as written.
    EXPECT_EQ(effectivePort(must("HTTP://a/")), std::nullopt);
}

TEST(Terminal, PageURLOfATab)
{
    const std::string tab = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    Url base = must("http://127.0.0.1:4567/");
    // The tab's id and folder travel in the fragment, so the "?cwd" after the id belongs to the
    // fragment and not to the page's own query.
    EXPECT_EQ(terminalPageURL(must("vindo:terminal?cwd=/Users/me/app"), tab, base).buffer(),
        "http://127.0.0.1:4567/#/terminal/" + tab + "?cwd=/Users/me/app");
    // Without a folder the item keeps its name but has no equals sign, the same as for a cwd given
    // without a value.
    EXPECT_EQ(terminalPageURL(must("vindo:terminal"), tab, base).buffer(),
        "http://127.0.0.1:4567/#/terminal/" + tab + "?cwd");
    EXPECT_EQ(terminalPageURL(must("vindo:terminal?cwd"), tab, base).buffer(),
        "http://127.0.0.1:4567/#/terminal/" + tab + "?cwd");
    // The folder is decoded, then encoded for a query item; the base's path is replaced and its
    // query kept.
    EXPECT_EQ(terminalPageURL(must("vindo:terminal?x=1&cwd=/My%20Docs/a%26b&cwd=/other"), tab,
                  must("http://127.0.0.1:4567/app/x?k=v#old"))
                  .buffer(),
        "http://127.0.0.1:4567/?k=v#/terminal/" + tab + "?cwd=/My%20Docs/a%26b");
    EXPECT_TRUE(isTerminal(must("vindo:terminal?cwd=/")));
    EXPECT_FALSE(isTerminal(must("vindo://terminal")));
    EXPECT_FALSE(isTerminal(must("vindo:/terminal")));
    EXPECT_FALSE(isTerminal(must("Vindo:terminal")));
}

TEST(ZoomAndFileNames, Table)
{
    EXPECT_EQ(zoomHost(must("https://Example.COM/x")), "example.com");
    EXPECT_EQ(zoomHost(must("file:///tmp/a.html")), std::nullopt);
    EXPECT_EQ(zoomHost(must("about:blank")), std::nullopt);
    EXPECT_EQ(zoomHost(must("vindo:terminal")), std::nullopt);
    EXPECT_EQ(fileName("folder/sub/re:port.pdf"), "re_port.pdf");
    EXPECT_EQ(fileName("folder/name/"), "name");
    // Names that are empty or mean a folder, such as . and .., fall back to a fixed name; "a/.."
    // shows that the check applies after the folders are cut off.
    EXPECT_EQ(fileName(""), "Download");
    EXPECT_EQ(fileName("."), "Download");
    EXPECT_EQ(fileName("a/.."), "Download");
    EXPECT_EQ(fileName("///"), "Download");
    EXPECT_TRUE(allowsExternalOpen(true, true));
    // An unknown second answer counts as consent; only a definite false refuses, and the first
    // flag must hold in either case.
    EXPECT_TRUE(allowsExternalOpen(true, std::nullopt));
    EXPECT_FALSE(allowsExternalOpen(true, false));
    EXPECT_FALSE(allowsExternalOpen(false, true));
    EXPECT_FALSE(allowsExternalOpen(false, std::nullopt));
}

TEST(LocalFileAccess, OnlyGrantedFiles)
{
    LocalFileAccess access;
    EXPECT_FALSE(access.allows(must("file:///docs/a.html")));
    // The query and fragment do not become part of the grant, so the bare path is allowed below.
    access.grant(must("file:///docs/a.html?q=1#top"));
    access.grant(must("https://example.com/")); // not a file: nothing changes
    EXPECT_EQ(access.documents.size(), 1u);
    EXPECT_TRUE(access.allows(must("file:///docs/a.html")));
    EXPECT_TRUE(access.allows(must("file:///docs/a.html#other")));
    // Dot segments are resolved before the comparison, so sub/../a.html is the granted a.html.
    EXPECT_TRUE(access.allows(must("file:///docs/./a.html")));
    EXPECT_TRUE(access.allows(must("file:///docs/sub/../a.html")));
    // A grant covers one document, not its folder.
    EXPECT_FALSE(access.allows(must("file:///docs/b.html")));
    EXPECT_FALSE(access.allows(must("https://example.com/")));
}

} // namespace
} // namespace vindo::browser_core
