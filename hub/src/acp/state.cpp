/*
 * Keeps the shared tables behind ACP chats consistent while turns end, settings change, chats are
 * deleted and the hub shuts down. Cleanup raises stop signals and empties tables under `turn_m`,
 * moving the owning pointers into locals so that agents die only after the locks are released. The
 * `stopping` flag and `deleted_chats` are set under that same lock, and both
 * confirm_chat_unchanged and keep_acp_session read them, so a late start or a finishing turn
 * cannot bring back what was cleaned up. The remaining functions choose a working folder and
 * answer permission requests that the chat's mode rules out.
 */
#include "acp/state.hpp"

#include <climits>
#include <cstdlib>

#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"

namespace vindo::acp {

std::shared_ptr<AcpState> new_acp_state()
{
    return std::make_shared<AcpState>();
}

std::optional<std::string> acp_permission_status(AcpState& state, std::string_view chat_id)
{
    std::lock_guard lock(state.permissions_m);
    // The table is keyed by request id, not by chat, so finding a chat's request takes a scan.
    for (const auto& [id, request] : state.permissions)
        if (request.chat_id == chat_id)
            return std::string("permission");
    return std::nullopt;
}

namespace {

// Dropped outside every lock: dropping a connection kills its agent and reaps it.
template <class T> void drop_outside_locks(T&& doomed)
{
    (void)doomed;
}

} // namespace

std::shared_ptr<Permits> acp_chat_lock(AcpState& state, const std::string& chat_id)
{
    std::lock_guard lock(state.chat_locks_m);
    // The entry is shared, so a caller that already holds the lock keeps a valid object even after
    // forget_acp_chat erases it from the table.
    auto& entry = state.chat_locks[chat_id];
    if (!entry)
        entry = std::make_shared<Permits>(1);
    return entry;
}

Result<std::string> acp_working_folder(Hub& hub, const Chat& chat)
{
    std::string folder;
    // A chat with a project never falls back: if the project cannot be read, the call fails
    // instead of running the agent in HOME.
    if (chat.project_id) {
        TRY_ASSIGN(auto project, get_project(hub, *chat.project_id));
        folder = project.path;
    } else if (auto home = env_value(hub.child_env, "HOME")) {
        folder = *home;
    } else {
        folder = hub.home;
    }
    char buf[PATH_MAX];
    // realpath resolves links and relative parts and fails on a missing path. Folders can
    // therefore be compared as plain strings when acp_chat_turn decides whether a session still
    // fits.
    if (folder.empty() || !::realpath(folder.c_str(), buf))
        return fail("invalid", "The ACP working folder does not exist");
    return std::string(buf);
}

Result<void> confirm_chat_unchanged(Hub& hub, const Chat& chat)
{
    auto& s = *hub.acp;
    if (s.stopping)
        return fail("stopped", "The ACP turn stopped");
    if (s.deleted_chats.contains(chat.id))
        return fail("not_found", "That chat no longer exists");
    TRY_ASSIGN(auto now, get_chat(hub, chat.id));
    // A start made for another engine or project would run the wrong agent or in the wrong folder,
    // so the caller is told to retry.
    if (now.engine != chat.engine || now.project_id != chat.project_id)
        return fail("invalid", "The chat changed while the ACP agent was starting; retry");
    return {};
}

awaitable<void> keep_acp_session(
    std::shared_ptr<Hub> hub, std::string chat_id, std::shared_ptr<AcpSession> session, Result<void> result)
{
    auto& s = *hub->acp;
    if (!co_await s.config_lock.acquire())
        co_return;
    std::shared_ptr<AcpSession> replaced;
    {
        std::lock_guard turn(s.turn_m);
        // A stopped turn counts as ended well only if the agent still answered its prompt after
        // the stop. If the grace period ran out instead, the agent may still be working on the old
        // prompt, so its session is not reused.
        bool ended_well = result.has_value() || (result.error().code == "stopped" && session->answered_after_stop);
        bool keep = !s.stopping && !s.deleted_chats.contains(chat_id) && ended_well && session->connection
            && agent_holds_knowledge_grant(*session->connection);
        if (keep) {
            // The agent's settings may have changed during the turn, so the current entry is
            // looked up and must have the same fingerprint as the one the session was started
            // with.
            auto agent = find_acp_agent(*hub, session->agent.id);
            keep = agent && acp_agent_fingerprint(*agent) == acp_agent_fingerprint(session->agent);
        }
        if (keep) {
            std::lock_guard lock(s.sessions_m);
            // A first save leaves `replaced` null. Otherwise the older session moves out here and
            // is dropped after the locks.
            replaced = std::exchange(s.sessions[chat_id], session);
        }
    }
    s.config_lock.release();
    session.reset();
    drop_outside_locks(std::move(replaced));
}

void remember_agent_capabilities(
    AcpState& state, const Chat& chat, const AcpAgent& agent, const std::string& working_folder, const json& initialize)
{
    bool image = false;
    // Each level is checked before it is read, since the agent supplies this JSON. Only a boolean
    // true at agentCapabilities.promptCapabilities.image counts; a string such as "true" leaves
    // `image` false.
    if (initialize.is_object()) {
        auto caps = initialize.find("agentCapabilities");
        if (caps != initialize.end() && caps->is_object()) {
            auto prompt = caps->find("promptCapabilities");
            if (prompt != caps->end() && prompt->is_object()) {
                auto img = prompt->find("image");
                image = img != prompt->end() && img->is_boolean() && img->get<bool>();
            }
        }
    }
    std::lock_guard lock(state.capabilities_m);
    state.capabilities[chat.id] = CapabilityRecord { agent.id, acp_agent_fingerprint(agent), working_folder, image };
}

void retire_agent(AcpState& state, const std::string& agent_id)
{
    std::vector<std::shared_ptr<AcpSession>> sessions;
    std::vector<std::shared_ptr<RunningAgent>> agents;
    {
        // Held over all the tables below, so no code that takes `turn_m` can see the agent removed
        // from one table and still present in another.
        std::lock_guard turn(state.turn_m);
        for (auto it = state.turns.begin(); it != state.turns.end();) {
            if (it->second->agent_id == agent_id) {
                it->second->stop->raise();
                it = state.turns.erase(it);
            } else {
                ++it;
            }
        }
        {
            // A running turn has taken its session out of `sessions`, so its process can be
            // reached only through this registry. Without its grant, keep_acp_session will not
            // store that session when the turn ends.
            std::lock_guard lock(state.connections->m);
            for (auto& [id, weak] : state.connections->list)
                if (id == agent_id)
                    if (auto p = weak.lock())
                        release_agent_grant(*p);
        }
        {
            std::lock_guard lock(state.sessions_m);
            for (auto it = state.sessions.begin(); it != state.sessions.end();) {
                if (it->second->agent.id == agent_id) {
                    // The pointer is moved out before the erase; erasing it directly could end the
                    // agent while the locks are held.
                    sessions.push_back(std::move(it->second));
                    it = state.sessions.erase(it);
                } else {
                    ++it;
                }
            }
        }
        {
            std::lock_guard lock(state.agents_m);
            for (auto it = state.agents.begin(); it != state.agents.end();) {
                if (it->second->agent.id == agent_id) {
                    agents.push_back(std::move(it->second));
                    it = state.agents.erase(it);
                } else {
                    ++it;
                }
            }
        }
        {
            std::lock_guard lock(state.capabilities_m);
            std::erase_if(state.capabilities, [&](const auto& e) { return e.second.agent_id == agent_id; });
        }
    }
    drop_outside_locks(std::move(sessions));
    drop_outside_locks(std::move(agents));
}

void forget_acp_chat(AcpState& state, const std::string& chat_id)
{
    std::shared_ptr<AcpSession> session;
    std::shared_ptr<RunningAgent> agent;
    {
        std::lock_guard turn(state.turn_m);
        // The id is recorded before the tables are emptied and stays in the set, so a turn that
        // finishes later finds its chat deleted and drops its session.
        state.deleted_chats.insert(chat_id);
        if (auto it = state.turns.find(chat_id); it != state.turns.end()) {
            it->second->stop->raise();
            state.turns.erase(it);
        }
        {
            std::lock_guard lock(state.sessions_m);
            if (auto it = state.sessions.find(chat_id); it != state.sessions.end()) {
                session = std::move(it->second);
                state.sessions.erase(it);
            }
        }
        {
            std::lock_guard lock(state.agents_m);
            if (auto it = state.agents.find(chat_id); it != state.agents.end()) {
                agent = std::move(it->second);
                state.agents.erase(it);
            }
        }
        {
            std::lock_guard lock(state.capabilities_m);
            state.capabilities.erase(chat_id);
        }
        {
            std::lock_guard lock(state.chat_locks_m);
            state.chat_locks.erase(chat_id);
        }
    }
    drop_outside_locks(std::move(session));
    drop_outside_locks(std::move(agent));
}

void close_acp_turn_waits(AcpState& state)
{
    std::map<std::string, std::shared_ptr<AcpSession>> sessions;
    std::map<std::string, std::shared_ptr<RunningAgent>> agents;
    {
        std::lock_guard turn(state.turn_m);
        // Every start is told to stop before the table is cleared, because the table is how
        // cleanup reaches the signals.
        for (auto& [id, reg] : state.turns)
            reg->stop->raise();
        state.turns.clear();
        {
            std::lock_guard lock(state.sessions_m);
            sessions.swap(state.sessions);
        }
        {
            std::lock_guard lock(state.agents_m);
            agents.swap(state.agents);
        }
    }
    drop_outside_locks(std::move(sessions));
    drop_outside_locks(std::move(agents));
}

void stop_all_agents(AcpState& state)
{
    {
        std::lock_guard turn(state.turn_m);
        // Set before the tables are emptied: a finishing turn either stored its session earlier,
        // and it is swept up below, or sees the flag and drops it. The lock is released first
        // because close_acp_turn_waits takes it again.
        state.stopping = true;
    }
    close_acp_turn_waits(state);
    std::vector<std::pair<std::string, std::weak_ptr<AgentProcess>>> list;
    {
        std::lock_guard lock(state.connections->m);
        // Swapped out so that the kills run without the registry's mutex. Processes that are
        // already gone fail the weak lock and are skipped.
        list.swap(state.connections->list);
    }
    for (auto& [id, weak] : list)
        if (auto p = weak.lock())
            kill_agent(*p);
}

void unregister_acp_turn(
    AcpState& state, const std::string& chat_id, const std::shared_ptr<TurnRegistration>& registration)
{
    {
        std::lock_guard turn(state.turn_m);
        // Compared by pointer, so an old start that finishes late cannot remove the registration
        // of a newer start for the same chat.
        if (auto it = state.turns.find(chat_id); it != state.turns.end() && it->second == registration)
            state.turns.erase(it);
    }
    if (registration)
        registration->stop->raise();
}

bool mode_forbids_tool_kind(std::string_view chat_mode, std::string_view tool_kind)
{
    // Other kinds, such as "execute", are not forbidden here even in "read" mode, so they go on to
    // the user.
    return chat_mode == "read" && (tool_kind == "edit" || tool_kind == "delete" || tool_kind == "move");
}

std::optional<json> answer_for_mode(std::string_view chat_mode, std::string_view tool_kind, const json& options)
{
    if (!mode_forbids_tool_kind(chat_mode, tool_kind))
        return std::nullopt;
    // The kind is the outer loop, so preference beats position: with options [reject_always,
    // reject_once] the second one is chosen. Entries without a string `optionId` are passed over.
    for (const char* kind : { "reject_once", "reject_always" }) {
        if (!options.is_array())
            break;
        for (const auto& o : options)
            if (o.is_object() && o.value("kind", json()) == kind && o.contains("optionId") && o["optionId"].is_string())
                return json { { "optionId", o["optionId"] }, { "outcome", "selected" } };
    }
    return json { { "outcome", "cancelled" } };
}

} // namespace vindo::acp
