#include "acp/redact.hpp"
#include "mcp/secret_masking.hpp"
#include "util/json.hpp"

#include <algorithm>

namespace vindo::acp {

SecretList make_secret_list(std::vector<std::string> values)
{
    return std::make_shared<const std::vector<std::string>>(sort_secret_values(std::move(values)));
}

SecretList session_redactor(const SecretList& agent_secrets, const std::optional<std::string>& token)
{
    std::vector<std::string> values;
    if (agent_secrets)
        values = *agent_secrets;
    if (token)
        for (auto& form : mcp::secret_forms({ *token }))
            values.push_back(std::move(form));
    return make_secret_list(std::move(values));
}

namespace {

const std::vector<std::string>& values_of(const SecretList& secrets)
{
    static const std::vector<std::string> none;
    return secrets ? *secrets : none;
}

std::shared_ptr<const mcp::SecretMatcher> matcher_of(const SecretList& secrets)
{
    return mcp::build_secret_matcher(values_of(secrets));
}

} // namespace

Redactor new_redactor(SecretList secrets)
{
    Redactor r { {}, secrets ? std::move(secrets) : make_secret_list({}), nullptr, {} };
    r.matcher = matcher_of(r.secrets);
    return r;
}

std::string redact_stream(Redactor& r, bool final)
{
    if (!r.matcher)
        r.matcher = matcher_of(r.secrets);
    return mcp::mask_stream(*r.matcher, r.place, r.pending, {}, kRedacted, final);
}

std::string redact_chunk(Redactor& r, std::string_view piece)
{
    if (!r.matcher)
        r.matcher = matcher_of(r.secrets);
    return mcp::mask_stream(*r.matcher, r.place, r.pending, piece, kRedacted, false);
}

// A whole text, and the many small texts of one JSON value, are looked through value by value:
// building the stream's matcher would cost more than reading them.
std::string redact_text(const SecretList& secrets, std::string_view text)
{
    return mcp::mask_covered(text, values_of(secrets), kRedacted);
}

json redact_json(const SecretList& secrets, const json& value)
{
    if (value.is_string())
        return redact_text(secrets, value.get_ref<const std::string&>());
    if (value.is_array()) {
        json out = json::array();
        for (const auto& e : value)
            out.push_back(redact_json(secrets, e));
        return out;
    }
    if (value.is_object()) {
        // Keys come in sorted order, so of two keys equal after redaction the one that sorts last
        // stays.
        json out = json::object();
        for (const auto& [k, v] : value.items())
            out[redact_text(secrets, k)] = redact_json(secrets, v);
        return out;
    }
    if (value.is_number() || value.is_boolean()) {
        // A reader sees a number as its text: a PIN given as 48213907 is the secret "48213907".
        const std::string text = dump_json(value);
        std::string redacted = redact_text(secrets, text);
        if (redacted != text)
            return redacted;
    }
    return value;
}

bool json_contains_secret(const SecretList& secrets, const json& value)
{
    if (!secrets)
        return false;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        return std::any_of(
            secrets->begin(), secrets->end(), [&](const std::string& x) { return s.find(x) != std::string::npos; });
    }
    if (value.is_array() || value.is_object()) {
        for (const auto& e : value)
            if (json_contains_secret(secrets, e))
                return true;
    }
    return false;
}

} // namespace vindo::acp
