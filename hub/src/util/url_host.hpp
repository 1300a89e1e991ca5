#pragma once
// Pieces of reading a URL's host the way the URL standard's host parser does, shared by every
// place that must see an address exactly as an HTTP client or a browser will.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vindo {

// The value of one hexadecimal digit; -1 for any other character.
int hex_digit_value(char c);

// %XX sequences decoded to their bytes; a % without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal ("0x" alone is 0). Values past
// 2^40 are held at 2^40, which every range check refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part);

// Whether a host (already lowercased ASCII) ends in a number, which makes it an IPv4 address or
// nothing: the last label (before one trailing dot) is all digits, or a valid 0x number.
bool host_ends_in_number(std::string_view host);

// A host that ends in a number read as an IPv4 address ("0x7f.1" is "127.0.0.1"); none when it is
// not a valid one.
std::optional<std::string> parse_ipv4_host(std::string_view host);

} // namespace vindo
