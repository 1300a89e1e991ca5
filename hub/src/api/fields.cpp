/*
 * Reads single fields out of a request without throwing on a wrong shape. A value that is no
 * object, a missing name and a wrong type all give the same empty result, or false for a flag, so
 * callers cannot tell them apart.
 */
#include "api/fields.hpp"
#include "util/json.hpp"

namespace vindo::server {

// An empty string counts as absent here, while string_field_copy returns it as a value.
std::optional<std::string> optional_string_field(const json& request, std::string_view name)
{
    if (request.is_object()) {
        auto it = request.find(name);
        if (it != request.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> string_field_copy(const json& value, std::string_view name)
{
    if (value.is_object()) {
        auto it = value.find(name);
        if (it != value.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::nullopt;
}

bool flag_field(const json& request, std::string_view name)
{
    if (!request.is_object())
        return false;
    auto it = request.find(name);
    return it != request.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::int64_t> signed_field(const json& request, std::string_view name)
{
    if (!request.is_object())
        return std::nullopt;
    auto it = request.find(name);
    if (it == request.end())
        return std::nullopt;
    // The JSON library parses non-negative integers as unsigned, so -3 is taken here and 5 below.
    // 9223372036854775808 exceeds INT64_MAX and gives nothing, as does 3.0, a float.
    if (it->is_number_integer() && !it->is_number_unsigned())
        return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_field(const json& request, std::string_view name)
{
    return uint_field(request, name);
}

} // namespace vindo::server
