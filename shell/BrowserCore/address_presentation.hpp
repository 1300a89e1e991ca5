#pragma once
// The calm form of an address in the address bar: no scheme, the host marked, a lock for https.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vindo::browser_core {

struct TextRange {
    std::size_t location = 0; // in UTF-16 code units
    std::size_t length = 0;
    bool operator==(const TextRange&) const = default;
};

struct AddressPresentation {
    std::string text;
    std::optional<TextRange> hostRange;
    bool secure = false;

    static AddressPresentation of(std::string_view address);
};

} // namespace vindo::browser_core
