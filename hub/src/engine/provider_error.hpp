#pragma once
// Translation of a provider's refusal (an HTTP status and its body) into the hub's error value.

#include <string_view>

#include "util/error.hpp"

namespace vindo::engine {

// Code: "provider_auth" (401, 403), "context_overflow" (the text speaks of the context being too
// long), "rate_limited" (429) or "provider"; message "The provider answered <status>: <text>".
ApiError provider_error(int status, std::string_view body);

} // namespace vindo::engine
