#pragma once
// The favicon a tab update sends: a PNG data URL of at most 64 KB and 512 x 512 pixels, stored
// once per image under the SHA-256 of its bytes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browser/records.hpp"

namespace vindo::browser {

// Strict standard base64 (padding only at the very end); none on any malformed group.
std::optional<std::string> decode_base64_strict(std::string_view text);

// null: none (clear the favicon); otherwise (key, data) to store, or an "invalid" error.
Result<std::optional<BrowserFavicon>> store_favicon(const json& value);

} // namespace vindo::browser
