/*
 * Answers whether a chat's agent takes images, first from the remembered capabilities and, when
 * those do not settle it, by starting the agent. The probe checks, waits for the chat's lock and
 * checks again, then works in two short steps under the configuration lock: one reads the settings
 * and registers a turn, the other confirms that they still hold, remembers the answer and keeps
 * the process. The agent starts between the two with the configuration lock released, so the
 * second step must verify afresh what the first one read.
 */
#include "acp/images.hpp"

#include <mutex>

#include "acp/session.hpp"
#include "acp/state.hpp"
#include "store/hub.hpp"

namespace vindo::acp {

namespace {

const ApiError kNoImages { "invalid", "This ACP agent does not accept images" };
const ApiError kTurnStopped { "stopped", "The ACP turn stopped" };

// "acp:foo" gives "foo"; a chat of another engine gives an empty id.
std::string agent_id_of(const Chat& chat)
{
    return chat.engine.starts_with("acp:") ? chat.engine.substr(4) : std::string();
}

// What the first two steps of the check decide: passed, failed, or not known yet.
Result<bool> known_answer(Hub& hub, const std::string& chat_id, Chat& chat)
{
    // `chat` is an output too: the probe goes on with the copy loaded here and later hands it to
    // `confirm_chat_unchanged`.
    TRY_ASSIGN(chat, get_chat(hub, chat_id));
    if (!chat.engine.starts_with("acp:"))
        return true;
    TRY_ASSIGN(auto answer, acp_image_support(hub, chat));
    if (answer == ImageSupport::No)
        return fail(kNoImages);
    return answer == ImageSupport::Yes;
}

// Releases a permit its creator has already acquired; it does not acquire one itself, so it must
// be declared after a successful `acquire`.
struct Unlock {
    Permits& lock;
    ~Unlock() { lock.release(); }
};

} // namespace

bool agent_accepts_images(const json& initialize)
{
    if (!initialize.is_object())
        return false;
    auto caps = initialize.find("agentCapabilities");
    if (caps == initialize.end() || !caps->is_object())
        return false;
    auto prompt = caps->find("promptCapabilities");
    if (prompt == caps->end() || !prompt->is_object())
        return false;
    // A boolean true is required: 1 or "true" counts as no.
    auto image = prompt->find("image");
    return image != prompt->end() && image->is_boolean() && image->get<bool>();
}

Result<ImageSupport> acp_image_support(Hub& hub, const Chat& chat)
{
    // Settings and folder are read before the mutex is taken, so it is held just for the lookup.
    // An answer learnt under another fingerprint or folder counts as unknown, not as no.
    TRY_ASSIGN(auto agent, find_acp_agent(hub, agent_id_of(chat)));
    TRY_ASSIGN(auto folder, acp_working_folder(hub, chat));
    auto& state = *hub.acp;
    std::lock_guard lock(state.capabilities_m);
    auto it = state.capabilities.find(chat.id);
    if (it == state.capabilities.end() || it->second.fingerprint != acp_agent_fingerprint(agent)
        || it->second.working_folder != folder)
        return ImageSupport::Unknown;
    return it->second.image ? ImageSupport::Yes : ImageSupport::No;
}

Result<void> require_image_support(ImageSupport answer)
{
    if (answer == ImageSupport::Yes)
        return {};
    if (answer == ImageSupport::No)
        return fail(kNoImages);
    return fail("acp_capabilities", "Could not verify whether this ACP agent accepts images");
}

awaitable<Result<void>> probe_image_support(std::shared_ptr<Hub> hub, std::string chat_id)
{
    Chat chat;
    CO_TRY_ASSIGN(bool passed, known_answer(*hub, chat_id, chat));
    if (passed)
        co_return Result<void> {};
    auto& state = *hub->acp;
    auto chat_lock = acp_chat_lock(state, chat_id);
    if (!co_await chat_lock->acquire())
        co_return fail(kTurnStopped);
    Unlock held_chat { *chat_lock };
    // Whoever held the chat's lock during the wait may have learnt the answer, which saves a
    // second start.
    CO_TRY_ASSIGN(passed, known_answer(*hub, chat_id, chat));
    if (passed)
        co_return Result<void> {};
    {
        std::lock_guard lock(state.working_m);
        if (state.working_chats.contains(chat_id))
            co_return fail("acp_capabilities",
                "The agent's settings changed while it was working; try the attachment after it finishes");
    }

    // Registered, so that a settings change, a deletion or the shutdown can cut the start short.
    if (!co_await state.config_lock.acquire())
        co_return fail(kTurnStopped);
    auto registration = std::make_shared<TurnRegistration>();
    Result<std::pair<AcpAgent, std::string>> prepared = [&]() -> Result<std::pair<AcpAgent, std::string>> {
        // Destroyed in reverse order: the turn mutex goes first, then the configuration permit,
        // both before the agent is started.
        Unlock config { state.config_lock };
        std::lock_guard turn(state.turn_m);
        TRY(confirm_chat_unchanged(*hub, chat));
        TRY_ASSIGN(auto agent, find_acp_agent(*hub, agent_id_of(chat)));
        TRY_ASSIGN(auto folder, acp_working_folder(*hub, chat));
        registration->agent_id = agent.id;
        registration->stop = new_stop_signal();
        state.turns[chat_id] = registration;
        return std::pair { std::move(agent), std::move(folder) };
    }();
    // Failures in the step above come before the entry in `turns` is made, so there is nothing to
    // unregister yet.
    if (!prepared)
        co_return fail(prepared.error());
    // Covers the exits from here on, a failed start included. Declared after `held_chat`, it runs
    // while the chat's lock is still held.
    struct Unregister {
        AcpState& state;
        std::string chat_id;
        std::shared_ptr<TurnRegistration> registration;
        ~Unregister() { unregister_acp_turn(state, chat_id, registration); }
    } unregister { state, chat_id, registration };

    AcpAgent agent = std::move(prepared->first);
    std::string folder = std::move(prepared->second);
    auto getting = agent_for_settings(hub, chat, agent, folder, registration->stop);
    CO_TRY_ASSIGN(auto running, co_await std::move(getting));
    const bool image = agent_accepts_images(running->connection->initialize_result);

    if (!co_await state.config_lock.acquire())
        co_return fail(kTurnStopped);
    std::shared_ptr<RunningAgent> replaced;
    Result<void> recorded = [&]() -> Result<void> {
        Unlock config { state.config_lock };
        std::lock_guard turn(state.turn_m);
        TRY(confirm_chat_unchanged(*hub, chat));
        if (registration->stop->is_stopped())
            return fail(kTurnStopped);
        TRY_ASSIGN(auto now, find_acp_agent(*hub, agent.id));
        // The settings may have been edited during the start; an answer from a process running the
        // old ones is not recorded.
        if (acp_agent_fingerprint(now) != acp_agent_fingerprint(running->agent))
            return fail(kTurnStopped);
        // Remembered before the refusal below, so that a "no" is answered from memory next time
        // instead of by another start.
        remember_agent_capabilities(state, chat, agent, folder, running->connection->initialize_result);
        if (!image)
            return fail(kNoImages);
        std::lock_guard lock(state.agents_m);
        replaced = std::exchange(state.agents[chat_id], std::move(running));
        return {};
    }();
    // A process that is not kept, or one it replaced, ends here, outside every lock.
    replaced.reset();
    running.reset();
    co_return recorded;
}

} // namespace vindo::acp
