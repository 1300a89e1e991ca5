/*
 * Turns an Outcome into one JSON object and back, refusing a reply with missing or mistyped
 * members before any value is taken.
 */
#include "sandbox/outcome.hpp"

namespace vindo::sandbox {

std::string outcome_json(const Outcome& outcome)
{
    // Joined by hand so that the member order does not depend on how json orders its keys.
    return "{\"output\":" + dump_json(json(outcome.output)) + ",\"is_error\":" + (outcome.is_error ? "true" : "false")
        + ",\"details\":" + dump_json(outcome.details) + "}";
}

Result<Outcome> parse_outcome(std::string_view text)
{
    TRY_ASSIGN(json value, parse_json(text));
    if (!value.is_object())
        return fail(json_error("the reply is not an object"));
    const json* output = find_field(value, "output");
    const json* is_error = find_field(value, "is_error");
    const json* details = find_field(value, "details");
    if (!output || !output->is_string())
        return fail(json_error("missing string field `output`"));
    if (!is_error || !is_error->is_boolean())
        return fail(json_error("missing boolean field `is_error`"));
    // Only presence is checked, since details may hold any JSON type.
    if (!details)
        return fail(json_error("missing field `details`"));
    return Outcome { output->get<std::string>(), *details, is_error->get<bool>() };
}

} // namespace vindo::sandbox
