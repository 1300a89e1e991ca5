#pragma once
// Chats whose engine word names an outside agent ("acp:<id>") do not run against a model
// provider: the subsystem that drives such agents registers itself here for its prefix, and the
// engine and the client API hand those chats to it at a few fixed points. An engine word with no
// registered driver is refused where it would be used.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/registry.hpp"
#include "store/chats.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::engine {

struct OutsideEngine {
    std::string prefix; // the engine words it drives begin with this ("acp:")
    // The whole turn of such a chat, run inside the chat's run task.
    std::function<awaitable<Result<TurnOutcome>>(
        std::shared_ptr<Hub> hub, std::string chat_id, RunStart start, StopSignalPtr stop)>
        turn;
    // chat.create: whether a chat may be made with this engine word (the agent is configured).
    std::function<Result<void>(Hub& hub, const std::string& engine_word)> check_new_chat;
    // send_chat_message with images: nothing when the agent is known to accept them.
    std::function<Result<void>(Hub& hub, const Chat& chat)> accepts_images;
    // chat.send with images, before the message is handed on; may start the agent to learn it.
    std::function<awaitable<Result<void>>(std::shared_ptr<Hub> hub, std::string chat_id)> probe_images;
    // The chat's "waiting" field: "permission" while the agent waits for the owner, else null.
    std::function<json(Hub& hub, const std::string& chat_id)> waiting;
    // chat.delete, once the chat has been stopped.
    std::function<void(Hub& hub, const std::string& chat_id)> forget_chat;
    // Shutdown, before the stop signals of the runs are raised.
    std::function<void(Hub& hub)> close_waits;
};

// Registered once from the composition root; a later driver for the same prefix replaces it.
void add_outside_engine(Engine& engine, OutsideEngine driver);
// The driver of an engine word, or null ("vindo" and unknown prefixes).
std::shared_ptr<const OutsideEngine> outside_engine_for(Engine& engine, std::string_view engine_word);
// Every registered driver.
std::vector<std::shared_ptr<const OutsideEngine>> outside_engines(Engine& engine);

// The refusal for an outside engine word whose driver is not part of this hub.
ApiError outside_engine_unavailable();

// chat.create's check: nothing for "vindo", the driver's check for an outside engine word.
Result<void> check_new_chat_engine(Hub& hub, const std::string& engine_word);
// The chat's "waiting" field (null for chats of the hub's own engine).
json chat_waiting(Hub& hub, const Chat& chat);
// chat.send with images: the driver's probe; nothing for the hub's own engine.
awaitable<Result<void>> probe_chat_images(std::shared_ptr<Hub> hub, std::string chat_id);
// chat.delete: every driver forgets the chat.
void forget_outside_chat(Hub& hub, const std::string& chat_id);

} // namespace vindo::engine
