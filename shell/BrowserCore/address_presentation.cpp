/*
 * Turns a web address into the text and marks that an address bar shows. An address without a
 * scheme, with one other than http or https, or without a host comes back whole and unmarked. For
 * the others the host is found in the parsed buffer, and its byte position is then counted again
 * in UTF-16 units.
 */
#include "BrowserCore/address_presentation.hpp"

#include "BrowserCore/browser_rules.hpp"

#include <algorithm>
#include <cctype>

namespace vindo::browser_core {
namespace {

std::size_t utf16Length(std::string_view text)
{
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80)
            continue; // continuation byte
        units += c >= 0xF0 ? 2 : 1; // four-byte sequences are surrogate pairs
    }
    return units;
}

} // namespace

AddressPresentation AddressPresentation::of(std::string_view address)
{
    AddressPresentation unchanged { std::string(address), std::nullopt, false };
    auto url = parseUrl(address);
    if (!url || !url->has_scheme())
        return unchanged;
    std::string scheme(url->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https")
        return unchanged;
    if (!hostOf(*url))
        return unchanged;
    auto marker = address.find("://");
    if (marker == std::string_view::npos)
        return unchanged;
    std::size_t start = marker + 3;

    // Positions in the parsed buffer are positions in the address, which parsed unchanged.
    std::string_view buffer = url->buffer();
    // The host is a view into the buffer, so the distance between the two pointers is its byte
    // offset.
    std::size_t hostStart = static_cast<std::size_t>(url->encoded_host().data() - buffer.data());
    std::size_t hostLength = url->encoded_host().size();
    if (hostStart < start)
        return unchanged;

    AddressPresentation out;
    out.text = std::string(address.substr(start));
    if (url->encoded_path() == "/" && !url->has_query() && !url->has_fragment())
        out.text.pop_back();
    out.hostRange = TextRange { utf16Length(address.substr(start, hostStart - start)),
        utf16Length(address.substr(hostStart, hostLength)) };
    out.secure = scheme == "https";
    return out;
}

} // namespace vindo::browser_core
