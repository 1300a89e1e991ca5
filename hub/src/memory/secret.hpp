#pragma once
// The detector that keeps credentials out of the shared memory. It refuses, never redacts: a text
// that looks like a secret refuses the whole write. Plain linear scans, no regular expressions.

#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace vindo::memory {

// The wording of the first kind of secret found ("a password", "a GitHub token", ...), or none.
std::optional<std::string_view> detect_secret(std::string_view text);
// ("secret", "This looks like <kind>. Memory never stores secrets ...") when a secret is found.
Result<void> reject_secret(std::string_view text);
bool is_placeholder_value(std::string_view value);
// Bits per byte.
double shannon_entropy(std::string_view bytes);

} // namespace vindo::memory
