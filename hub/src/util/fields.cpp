/*
 * Checks for an object before the lookup, then gives absent, non-string and empty fields the same
 * error.
 */
#include "util/fields.hpp"

#include "util/json.hpp"

namespace vindo {

Result<std::string> required_string_field(const json& request, std::string_view name)
{
    if (request.is_object()) {
        auto it = request.find(name);
        // The type test must come first: get_ref throws on a value that is not a string.
        if (it != request.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return fail("invalid", "Missing " + std::string(name));
}

} // namespace vindo
