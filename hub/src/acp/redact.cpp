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

Redactor new_redactor(SecretList secrets)
{
    return Redactor { {}, secrets ? std::move(secrets) : make_secret_list({}) };
}

std::string redact_stream(Redactor& r, bool final)
{
    static const std::vector<std::string> none;
    auto [out, settled] = mcp::mask_settled(r.pending, r.secrets ? *r.secrets : none, kRedacted, final);
    r.pending.erase(0, settled);
    return out;
}

std::string redact_chunk(Redactor& r, std::string_view piece)
{
    r.pending.append(piece);
    return redact_stream(r, false);
}

std::string redact_text(const SecretList& secrets, std::string_view text)
{
    Redactor r = new_redactor(secrets);
    r.pending.assign(text);
    return redact_stream(r, true);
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
