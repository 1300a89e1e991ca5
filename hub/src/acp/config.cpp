/*
 * Keeps the configured agents in two places: a settings list with everything but the environment
 * values, and a vault entry for each agent with those values. Loading joins the two by agent id.
 * Saving and removing load the whole list, change it and write it back, so callers must not let
 * two changes overlap; the client operations hold the configuration lock for this. Validation
 * comes before the first write.
 */
#include "acp/config.hpp"

#include <algorithm>
#include <cctype>

#include "mcp/config.hpp"
#include "mcp/secret_masking.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::acp {

namespace {

const char* const kSettingsKey = "acp.agents";
constexpr std::size_t kMaxArgs = 256;
constexpr std::size_t kMaxEnv = 64;

const char* const kShortFields = "Agent fields must be short strings";
const char* const kSandboxFlag = "Run in Vindo's sandbox must be on or off";
const char* const kNotConfigured = "That ACP agent is not configured";

std::string vault_key(const std::string& id)
{
    return "acp:" + id;
}

ApiError invalid(const char* message)
{
    return ApiError { "invalid", message };
}

bool valid_agent_id(std::string_view id)
{
    if (id.empty() || id.size() > 128)
        return false;
    // The parameter is an unsigned char because isalnum is undefined for negative values, which
    // bytes above 127 can be as plain char.
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// A short text at `key`, or the shared error (also for a missing key).
Result<std::string> short_field(const json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || !mcp::is_short_text(it->get_ref<const std::string&>()))
        return fail(invalid(kShortFields));
    return it->get<std::string>();
}

Result<AcpAgent> agent_from_stored(Hub& hub, const json& e)
{
    static const json kEmpty = json::object();
    // An entry that is not an object is read as an empty one and so fails at its missing id.
    const json& obj = e.is_object() ? e : kEmpty;
    AcpAgent a;
    TRY_ASSIGN(a.id, short_field(obj, "id"));
    json secrets = json::object();
    // A missing or unreadable vault entry is no error: the agent loads with its variable names and
    // no values.
    if (auto text = get_vault_value(hub.vault, vault_key(a.id)))
        if (auto parsed = parse_json(*text); parsed && parsed->is_object())
            secrets = std::move(*parsed);
    if (auto env = obj.find("env"); env != obj.end() && env->is_array()) {
        for (const auto& n : *env) {
            if (!n.is_string())
                continue;
            std::optional<std::string> value;
            if (auto v = secrets.find(n.get<std::string>()); v != secrets.end() && v->is_string())
                value = v->get<std::string>();
            // The name is kept even without a value, so the agent still lists the variable.
            // Entries that are not strings are skipped, whereas a bad argument below fails the
            // agent: env ["A", 3] gives A, but args ["-v", 3] is refused.
            a.env[n.get<std::string>()] = std::move(value);
        }
    }
    TRY_ASSIGN(a.name, short_field(obj, "name"));
    TRY_ASSIGN(a.command, short_field(obj, "command"));
    if (auto args = obj.find("args"); args != obj.end() && args->is_array()) {
        for (const auto& v : *args) {
            if (!v.is_string() || !mcp::is_short_text(v.get_ref<const std::string&>()))
                return fail(invalid(kShortFields));
            a.args.push_back(v.get<std::string>());
        }
    }
    // A record without the flag keeps the default of AcpAgent.
    if (auto sb = obj.find("sandbox"); sb != obj.end()) {
        if (!sb->is_boolean())
            return fail(invalid(kSandboxFlag));
        a.sandbox = sb->get<bool>();
    }
    return a;
}

} // namespace

std::vector<std::string> sort_secret_values(std::vector<std::string> values)
{
    // An empty value would match at every position of a text.
    std::erase_if(values, [](const std::string& v) { return v.empty(); });
    // Longest first, so that replacing in this order hides a value before its own part: with "abc"
    // ahead of "abcdef", the "def" would remain visible.
    std::stable_sort(
        values.begin(), values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

json acp_agent_stored_json(const AcpAgent& a)
{
    json env = json::array();
    // Only the names go into the settings. The values belong to acp_agent_vault_json.
    for (const auto& [k, v] : a.env)
        env.push_back(k);
    return json { { "id", a.id }, { "name", a.name }, { "command", a.command }, { "args", a.args },
        { "env", std::move(env) }, { "sandbox", a.sandbox } };
}

json acp_agent_vault_json(const AcpAgent& a)
{
    json out = json::object();
    // A name without a value is left out, and agent_from_stored reads it back as unset. An empty
    // string is a value and is kept.
    for (const auto& [k, v] : a.env)
        if (v)
            out[k] = *v;
    return out;
}

json acp_agent_json(const AcpAgent& a)
{
    json j = acp_agent_stored_json(a);
    // Replaces the list of names with what is set and what is not, so a client never receives the
    // values.
    j["env"] = mcp::write_env_presence(a.env);
    return j;
}

std::string acp_agent_fingerprint(const AcpAgent& a)
{
    // The values are included, so changing only a secret changes the fingerprint, and null keeps
    // an unset variable apart from an empty one. The text holds secrets in the clear and must not
    // be logged or shown.
    json values = json::object();
    for (const auto& [k, v] : a.env)
        values[k] = v ? json(*v) : json(nullptr);
    return dump_json(json::array({ acp_agent_stored_json(a), std::move(values) }));
}

bool is_sensitive_env_name(std::string_view name)
{
    return mcp::credential_name(name);
}

std::vector<std::string> sensitive_env_values(const AcpAgent& agent, const ChildEnvironment& base)
{
    std::vector<std::string> values;
    for (const auto& [k, v] : agent.env)
        if (v)
            mcp::add_variable_secrets(values, k, *v, mcp::SecretSource::Configured);
    // An inherited variable counts only when the agent's own value does not replace it, since only
    // then does the agent receive it.
    for (const auto& [k, v] : base)
        if (auto own = agent.env.find(k); own == agent.env.end() || !own->second)
            mcp::add_variable_secrets(values, k, v, mcp::SecretSource::Inherited);
    return sort_secret_values(mcp::secret_forms(values));
}

Result<std::vector<AcpAgent>> load_acp_agents(Hub& hub)
{
    TRY_ASSIGN(auto row, get_setting(hub, kSettingsKey));
    std::vector<AcpAgent> out;
    // No row yet means no agents, while a row of another type is an error.
    if (!row)
        return out;
    if (!row->is_array())
        return fail("internal", "Invalid ACP settings");
    for (const auto& e : *row) {
        // One bad entry fails the whole load, and with it every find, save and removal.
        TRY_ASSIGN(auto agent, agent_from_stored(hub, e));
        out.push_back(std::move(agent));
    }
    return out;
}

Result<AcpAgent> find_acp_agent(Hub& hub, const std::string& id)
{
    TRY_ASSIGN(auto list, load_acp_agents(hub));
    for (auto& a : list)
        if (a.id == id)
            return std::move(a);
    return fail("not_found", kNotConfigured);
}

Result<void> save_acp_agents(Hub& hub, const std::vector<AcpAgent>& list)
{
    json a = json::array();
    for (const auto& agent : list)
        a.push_back(acp_agent_stored_json(agent));
    return put_setting(hub, kSettingsKey, a);
}

Result<AcpAgent> save_acp_agent(Hub& hub, const json& body)
{
    if (!body.is_object())
        return fail(invalid("Expected an agent object"));
    static const char* const kKeys[] = { "args", "command", "env", "id", "name", "sandbox" };
    for (const auto& [key, value] : body.items())
        if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; })
            == std::end(kKeys))
            return fail(invalid("Unknown agent field"));
    AcpAgent agent;
    // An id that is not in the list creates an agent under that id; it is not an error. Without an
    // id a new one is made.
    if (body.contains("id")) {
        TRY_ASSIGN(agent.id, short_field(body, "id"));
    } else {
        agent.id = new_id();
    }
    if (!valid_agent_id(agent.id))
        return fail(invalid("Agent ids use 1–128 letters, digits, _ or -"));
    TRY_ASSIGN(auto list, load_acp_agents(hub));
    const AcpAgent* existing = nullptr;
    for (const auto& a : list)
        if (a.id == agent.id) {
            // Points into the list, so it may be used only until the list is changed further down.
            existing = &a;
            break;
        }
    TRY_ASSIGN(auto name, short_field(body, "name"));
    TRY_ASSIGN(auto command, short_field(body, "command"));
    agent.name = std::string(trim_unicode_space(name));
    agent.command = std::string(trim_unicode_space(command));
    // Checked after trimming, so a name of spaces alone is refused.
    if (agent.name.empty() || agent.command.empty())
        return fail(invalid("An agent needs a name and a command"));
    if (auto args = body.find("args"); args != body.end()) {
        if (!args->is_array() || args->size() > kMaxArgs)
            return fail(invalid("Arguments must be a list of up to 256 strings"));
        for (const auto& v : *args) {
            if (!v.is_string() || !mcp::is_short_text(v.get_ref<const std::string&>()))
                return fail(invalid(kShortFields));
            agent.args.push_back(v.get<std::string>());
        }
    }
    // The map sent replaces the stored one, and null means "keep the stored value", which the
    // client cannot see. With A=1 and B=2 stored, sending A as null and C as "3" leaves A=1 and
    // C=3, and B is gone. Null for a name not stored adds it without a value.
    if (auto env = body.find("env"); env != body.end()) {
        if (!env->is_object() || env->size() > kMaxEnv)
            return fail(invalid("Environment must map up to 64 names to values"));
        for (const auto& [name, value] : env->items()) {
            if (!mcp::is_env_name(name))
                return fail(invalid("Invalid environment name"));
            if (value.is_null()) {
                std::optional<std::string> kept;
                if (existing)
                    if (auto e = existing->env.find(name); e != existing->env.end())
                        kept = e->second;
                agent.env[name] = std::move(kept);
            } else if (value.is_string() && mcp::is_short_text(value.get_ref<const std::string&>())) {
                agent.env[name] = value.get<std::string>();
            } else {
                return fail(invalid(kShortFields));
            }
        }
    }
    if (auto sb = body.find("sandbox"); sb != body.end()) {
        if (!sb->is_boolean())
            return fail(invalid(kSandboxFlag));
        agent.sandbox = sb->get<bool>();
    } else {
        // Leaving the flag out keeps an existing agent's choice, and a new agent starts sandboxed.
        agent.sandbox = existing ? existing->sandbox : true;
    }
    // The old record goes before the limits are checked, so an agent can still be updated when the
    // list is full. The updated agent moves to the end.
    std::erase_if(list, [&](const AcpAgent& a) { return a.id == agent.id; });
    list.push_back(agent);
    std::size_t total = 0;
    for (const auto& a : list)
        total += acp_agent_fingerprint(a).size();
    if (list.size() > kMaxAgents || total > kMaxAgentBytes)
        return fail(invalid("Keep up to 32 agents in 256 KiB"));
    // The vault first: a failed list write leaves the old record reading the new values, never a
    // new record without its values.
    TRY(set_vault_value(hub.vault, vault_key(agent.id), dump_json(acp_agent_vault_json(agent))));
    TRY(save_acp_agents(hub, list));
    return agent;
}

Result<void> check_agent_id_for_removal(const std::string& id)
{
    if (!valid_agent_id(id))
        return fail(invalid("Invalid agent id"));
    return {};
}

Result<void> remove_acp_agent(Hub& hub, const std::string& id)
{
    // Checked here as well, so a caller that skipped the check cannot reach the vault with a
    // malformed id.
    TRY(check_agent_id_for_removal(id));
    TRY_ASSIGN(auto list, load_acp_agents(hub));
    auto before = list.size();
    std::erase_if(list, [&](const AcpAgent& a) { return a.id == id; });
    if (list.size() == before)
        return fail("not_found", kNotConfigured);
    // The reverse of the order in saving: if the second step fails, values without a record
    // remain, not a listed agent that has lost its values.
    TRY(save_acp_agents(hub, list));
    return remove_vault_value(hub.vault, vault_key(id));
}

} // namespace vindo::acp
