#pragma once
// Field readers shared by every operation of the client API. Missing fields and fields of
// another JSON type count as absent; none of them throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fields.hpp"
#include "util/json_fwd.hpp"

namespace vindo::server {

// A non-empty JSON string, else ("invalid", "Missing <name>") (util/fields).
using vindo::required_string_field;
// A non-empty JSON string, else nothing.
std::optional<std::string> optional_string_field(const json& request, std::string_view name);
// Any JSON string, the empty one included, else nothing.
std::optional<std::string> string_field_copy(const json& value, std::string_view name);
// JSON true; anything else is false.
bool flag_field(const json& request, std::string_view name);
// A JSON integer that fits in 64 signed bits; fractions and other types count as absent.
std::optional<std::int64_t> signed_field(const json& request, std::string_view name);
// A JSON integer of zero or more.
std::optional<std::uint64_t> unsigned_field(const json& request, std::string_view name);

} // namespace vindo::server
