/*
 * Checks how an address is split for display: the text to show, where the host lies in it, and
 * whether it counts as secure. Each row goes through AddressPresentation::of, and the three
 * results are compared with the row.
 */
#include "BrowserCore/address_presentation.hpp"

#include <gtest/gtest.h>

namespace vindo::browser_core {
namespace {

TEST(AddressPresentation, Table)
{
    struct Case {
        const char* address;
        std::string text;
        std::optional<TextRange> host;
        bool secure;
    } cases[] = {
        { "https://example.com/", "example.com", TextRange { 0, 11 }, true },
        { "http://example.com/a/b?q=1", "example.com/a/b?q=1", TextRange { 0, 11 }, false },
        { "https://example.com/?q=1", "example.com/?q=1", TextRange { 0, 11 }, true },
        { "https://example.com/#top", "example.com/#top", TextRange { 0, 11 }, true },
        { "https://example.com", "example.com", TextRange { 0, 11 }, true },
        { "HTTPS://Example.com:8443/", "Example.com:8443", TextRange { 0, 11 }, true },
        { "https://user@example.com/x", "user@example.com/x", TextRange { 5, 11 }, true },
        { "file:///tmp/a.html", "file:///tmp/a.html", std::nullopt, false },
        { "about:blank", "about:blank", std::nullopt, false },
        { "https:///nohost", "https:///nohost", std::nullopt, false },
        { "not a url", "not a url", std::nullopt, false },
        { "", "", std::nullopt, false },
    };
    for (const auto& c : cases) {
        auto shown = AddressPresentation::of(c.address);
        EXPECT_EQ(shown.text, c.text) << c.address;
        EXPECT_EQ(shown.hostRange, c.host) << c.address;
        EXPECT_EQ(shown.secure, c.secure) << c.address;
    }
}

} // namespace
} // namespace vindo::browser_core
