#include "acp/redact.hpp"
#include "util/json.hpp"

#include <algorithm>

namespace vindo::acp {

namespace {

// Bytes of the UTF-8 character that starts with `lead`; a stray byte counts as one.
std::size_t char_length(unsigned char lead)
{
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

// Bytes of `text` that hold whole characters; a cut character waits for its rest.
std::size_t whole_prefix(std::string_view text)
{
    std::size_t i = text.size();
    std::size_t back = 0;
    while (i > 0 && back < 4) {
        unsigned char c = static_cast<unsigned char>(text[i - 1]);
        if ((c & 0xC0) != 0x80) {
            if (c >= 0xC0 && char_length(c) > back + 1)
                return i - 1;
            return text.size();
        }
        --i;
        ++back;
    }
    return text.size();
}

} // namespace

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
        values.push_back(*token);
    return make_secret_list(std::move(values));
}

Redactor new_redactor(SecretList secrets)
{
    return Redactor { {}, secrets ? std::move(secrets) : make_secret_list({}) };
}

std::string redact_stream(Redactor& r, bool final)
{
    const std::string& p = r.pending;
    const auto& secrets = r.secrets ? *r.secrets : std::vector<std::string> {};
    // Outside the final step a character cut between pieces waits for its remaining bytes.
    std::size_t end = final ? p.size() : whole_prefix(p);
    std::string out;
    std::size_t pos = 0;
    while (pos < end) {
        std::string_view rest(p.data() + pos, p.size() - pos);
        if (!final) {
            bool hold = std::any_of(secrets.begin(), secrets.end(),
                [&](const std::string& s) { return rest.size() < s.size() && s.compare(0, rest.size(), rest) == 0; });
            if (hold)
                break;
        }
        auto hit
            = std::find_if(secrets.begin(), secrets.end(), [&](const std::string& s) { return rest.starts_with(s); });
        if (hit != secrets.end()) {
            out.append(kRedacted);
            pos += hit->size();
            continue;
        }
        std::size_t n = std::min(char_length(static_cast<unsigned char>(p[pos])), p.size() - pos);
        out.append(p, pos, n);
        pos += n;
    }
    r.pending.erase(0, pos);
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
