/*
 * Turns a chat and its agent settings into a session ready for prompts. It gets a process,
 * installs a knowledge grant on its connection under locks, then asks the agent to load the stored
 * session or open a new one, authenticating at most once on the way. The grant has to come first
 * because the session request carries its server entry. The session id is stored last, together
 * with the agent settings and folder it belongs to, and a later call offers it for loading only if
 * those still match.
 */
#include "acp/session.hpp"

#include <mutex>

#include "acp/knowledge_access.hpp"
#include "acp/redact.hpp"
#include "acp/rows.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "util/util.hpp"

namespace vindo::acp {

namespace {

// Releases the configuration lock however the holder's scope ends.
struct ConfigHeld {
    Permits& lock;
    ~ConfigHeld() { lock.release(); }
};

// A code point is a control character here when it is in U+0000..U+001F or U+007F..U+009F.
std::string without_controls(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            ++i;
            continue;
        }
        // U+0080..U+009F are written as C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) {
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// True for empty text too.
bool blank(const std::string& text)
{
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            return false;
    return true;
}

// The method the agent says it authenticates with: the first whose "type" is "agent" or not
// given.
Result<std::string> auth_method_id(const json& initialize)
{
    const ApiError none { "acp_auth_required", "Configure the agent's credentials in Settings before starting it" };
    auto methods = initialize.is_object() ? initialize.find("authMethods") : initialize.end();
    if (!initialize.is_object() || methods == initialize.end() || !methods->is_array())
        return fail(none);
    for (const auto& m : *methods) {
        // A missing "type" leaves the pointer null, and such a method is accepted like an "agent"
        // one. A "type" that is not a string is accepted as well; only a string other than "agent"
        // skips the entry.
        const json* type = m.is_object() && m.contains("type") ? &m["type"] : nullptr;
        if (type && type->is_string() && *type != "agent")
            continue;
        // The first accepted method decides: without a string "id" the search fails here and does
        // not go on to later entries.
        if (!m.is_object() || !m.contains("id") || !m["id"].is_string())
            return fail(none);
        return m["id"].get<std::string>();
    }
    return fail(none);
}

bool offers_load_session(const json& initialize)
{
    if (!initialize.is_object())
        return false;
    auto caps = initialize.find("agentCapabilities");
    if (caps == initialize.end() || !caps->is_object())
        return false;
    auto load = caps->find("loadSession");
    return load != caps->end() && load->is_boolean() && load->get<bool>();
}

// What the locked part of a preparation hands on: the grant is already with the process.
struct Granted {
    json server_entry;
    SecretList secrets;
};

} // namespace

std::string session_setting_key(const std::string& chat_id)
{
    return "acp.session:" + chat_id;
}

std::string grant_label(const AcpAgent& agent)
{
    // Control characters go before the cut, so they do not use up any of the 80 characters.
    std::string label = utf8_first_chars(without_controls(agent.name), 80);
    if (label.empty() || blank(label))
        label = utf8_first_chars(agent.id, 80);
    return label;
}

awaitable<Result<std::shared_ptr<RunningAgent>>> agent_for_settings(
    std::shared_ptr<Hub> hub, Chat chat, AcpAgent agent, std::string working_folder, StopSignalPtr stop)
{
    auto& state = *hub->acp;
    std::shared_ptr<RunningAgent> kept;
    {
        // The lock covers only the lookup and removal and ends before the co_await below. Taking
        // the entry out means a second caller for the same chat cannot pick up the same process
        // from the map.
        std::lock_guard lock(state.agents_m);
        if (auto it = state.agents.find(chat.id); it != state.agents.end()) {
            kept = std::move(it->second);
            state.agents.erase(it);
        }
    }
    // Settings are compared by fingerprint, so a changed setting that alters it leads to a new
    // process even when the old one still runs.
    if (kept && acp_agent_fingerprint(kept->agent) == acp_agent_fingerprint(agent)
        && kept->working_folder == working_folder && kept->connection
        && agent_process_alive(*kept->connection->process))
        co_return kept;
    // Gives up this reference to the unsuitable process before the new one is started.
    kept.reset();
    auto starting = start_agent_process(
        agent, hub->child_env.get(), working_folder, std::move(stop), state.connections, hub->sandbox);
    auto started = co_await std::move(starting);
    if (!started)
        co_return fail(started.error());
    co_return std::make_shared<RunningAgent>(
        RunningAgent { std::move(agent), std::move(working_folder), std::move(*started) });
}

std::optional<json> stored_session_for(
    const std::optional<json>& value, const AcpAgent& agent, const std::string& working_folder)
{
    if (!value || !value->is_object())
        return std::nullopt;
    const json& v = *value;
    auto text_is = [&](const char* key, const std::string& want) {
        auto it = v.find(key);
        return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want;
    };
    if (!text_is("agentId", agent.id) || !text_is("cwd", working_folder))
        return std::nullopt;
    auto config = v.find("configuration");
    // The whole configuration is compared, so any difference in the agent's JSON makes the record
    // unusable and leads to a new session.
    if (config == v.end() || *config != acp_agent_json(agent))
        return std::nullopt;
    return v;
}

std::optional<std::string> stored_session_id(const std::optional<json>& record)
{
    if (!record)
        return std::nullopt;
    auto it = record->find("sessionId");
    if (it == record->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

awaitable<Result<std::shared_ptr<AcpSession>>> ensure_acp_session(
    std::shared_ptr<Hub> hub, Chat chat, AcpAgent agent, std::string working_folder, StopSignalPtr stop)
{
    auto& state = *hub->acp;
    auto getting = agent_for_settings(hub, chat, agent, working_folder, stop);
    CO_TRY_ASSIGN(auto running, co_await std::move(getting));
    const AcpConnectionPtr connection = running->connection;

    // Waiting here suspends the coroutine instead of blocking its thread; a failed acquire is
    // reported as a stop.
    if (!co_await state.config_lock.acquire())
        co_return fail("stopped", "The ACP turn stopped");
    // A plain lambda without co_await, so the mutex taken inside is never held across a
    // suspension. ConfigHeld gives the permit back on every return, early TRY exits included;
    // being declared first, it is destroyed after the mutex guard.
    Result<Granted> granted = [&]() -> Result<Granted> {
        ConfigHeld config { state.config_lock };
        std::lock_guard turn(state.turn_m);
        // The chat and the agent's settings may have changed while the process was starting, so
        // both are checked again under the locks before anything is granted.
        TRY(confirm_chat_unchanged(*hub, chat));
        TRY_ASSIGN(auto now, find_acp_agent(*hub, agent.id));
        if (acp_agent_fingerprint(now) != acp_agent_fingerprint(running->agent))
            return fail("invalid", "The ACP agent's settings changed while it was starting; retry");
        std::string base = base_address(*hub);
        if (base.empty())
            return fail("internal", "The ACP knowledge service is not listening");
        TRY_ASSIGN(auto access, grant_session_knowledge(hub, chat.id, grant_label(agent), base));
        SecretList secrets = session_redactor(connection->secrets, access.token);
        // Has to run before the next step, which moves the grant into the connection and leaves
        // access.grant empty.
        attach_grant_secrets(*access.grant, secrets);
        TRY(install_knowledge_grant(*connection, std::move(access.grant)));
        remember_agent_capabilities(state, chat, agent, working_folder, connection->initialize_result);
        return Granted { std::move(access.server_entry), std::move(secrets) };
    }();
    if (!granted)
        co_return fail(granted.error());

    // The raw value is kept apart from the usable id: a record for another folder gives no id to
    // load, yet still shows below that the chat had a session before.
    CO_TRY_ASSIGN(auto stored_value, get_setting(*hub, session_setting_key(chat.id)));
    auto stored_id = stored_session_id(stored_session_for(stored_value, agent, working_folder));
    const bool load = stored_id && offers_load_session(connection->initialize_result);
    json params { { "cwd", working_folder }, { "mcpServers", json::array({ granted->server_entry }) } };
    if (load)
        params["sessionId"] = *stored_id;
    std::string method = load ? "session/load" : "session/new";

    // The parameters are taken by value, so each attempt sends its own copy and `params` stays
    // intact for a retry.
    auto send = [&](std::string m, json p) { return request_agent(connection, std::move(m), std::move(p), stop); };
    auto first = send(method, params);
    Result<json> answer = co_await std::move(first);
    // Authenticates and repeats the same request once. If the agent asks for authentication again,
    // that error is returned below.
    if (!answer && answer.error().code == "acp_auth_required") {
        CO_TRY_ASSIGN(auto method_id, auth_method_id(connection->initialize_result));
        auto authenticating = send("authenticate", json { { "methodId", method_id } });
        CO_TRY(co_await std::move(authenticating));
        auto again = send(method, params);
        answer = co_await std::move(again);
    }
    bool loaded = load;
    // A stored session the agent cannot load is replaced by a new one. A stop or a missing
    // authentication is excluded, because a new session would not help with either. `loaded` then
    // records what really happened, while `load` says what was tried first.
    if (!answer && load && answer.error().code != "stopped" && answer.error().code != "acp_auth_required") {
        params.erase("sessionId");
        loaded = false;
        auto fresh = send("session/new", params);
        answer = co_await std::move(fresh);
    }
    if (!answer)
        co_return fail(answer.error());

    std::string session_id;
    if (loaded) {
        // After a load the stored id stays in force; the answer's content is not read.
        session_id = *stored_id;
    } else {
        const json& a = *answer;
        auto id = a.is_object() ? a.find("sessionId") : a.end();
        // The id must be a string of 1 to 4096 bytes.
        if (!a.is_object() || id == a.end() || !id->is_string() || id->get_ref<const std::string&>().empty()
            || id->get_ref<const std::string&>().size() > 4096)
            co_return fail("acp_protocol", "The ACP agent returned no session id");
        session_id = id->get<std::string>();
        // The notice is for chats with something to forget. With no stored value and last_seq 1
        // none is written; a stored value, even one that no longer matches, or last_seq 2 brings
        // it.
        if (stored_value || chat.last_seq >= 2) {
            auto writer = acp_row_writer(hub, chat.id, granted->secrets);
            // Written before the record: if this fails, the old setting stays as it was and the
            // new session id is not stored.
            CO_TRY(write_acp_notice(writer, kNewSessionNotice));
        }
    }
    // Holds the keys that stored_session_for and stored_session_id read back, so the two sides
    // must change together. It is built before agent, session_id and working_folder are moved into
    // the result.
    json record { { "agentId", agent.id }, { "configuration", acp_agent_json(agent) }, { "cwd", working_folder },
        { "sessionId", session_id } };
    CO_TRY(put_setting(*hub, session_setting_key(chat.id), record));
    co_return std::make_shared<AcpSession>(AcpSession { std::move(agent), std::move(session_id),
        std::move(working_folder), connection, std::move(granted->secrets), false });
}

} // namespace vindo::acp
