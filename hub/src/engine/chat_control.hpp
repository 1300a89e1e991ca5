#pragma once
// The owner's levers on a chat: sending a message, stopping, resuming and condensing by hand.
// Each decides under the engine's runs lock, so testing whether the chat works and acting on it
// is one step.

#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Engine;

// {"queued": true} when the chat works (the message waits in its queue), else
// {"queued": false, "row": the new user row} and a run starts.
// `owner_text`, when the hub wraps the owner's words in its own or an agent's (a task's question
// or title), is the owner's part alone; it is kept beside the text as "ownerText", and only it
// counts as the owner's words when an agent claims to repeat them.
Result<json> send_chat_message(const std::shared_ptr<Engine>& engine, const std::string& chat_id,
    const std::string& text, const json& images, const json& skills, bool steer,
    const std::optional<std::string>& owner_text = std::nullopt);
// Whether anything was running.
Result<bool> stop_chat(const std::shared_ptr<Engine>& engine, const std::string& chat_id);
// {"continued": [ids of chats whose runs started]}.
Result<json> resume_chat(const std::shared_ptr<Engine>& engine, const std::string& chat_id);
// {"started": true}.
Result<json> compact_chat_now(const std::shared_ptr<Engine>& engine, const std::string& chat_id);

// The user row body: text without trailing white space, images, and skills with a turn id.
json user_row_body(const std::string& text, const json& images, const json& skills);
// The first line of the text, at most 80 characters.
std::string placeholder_title(const std::string& text);

} // namespace vindo
