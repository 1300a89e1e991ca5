#pragma once
// Whether a chat's agent accepts images in a prompt: learnt from its process's answer to
// "initialize" and kept per chat for the agent settings and working folder it holds for. A message
// with images to a chat whose answer is not known starts the agent to learn it (the image check);
// that process is kept for the chat's next turn.

#include <memory>
#include <string>

#include "store/chats.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::acp {

enum class ImageSupport { Yes, No, Unknown };

// What an agent's answer to "initialize" says of images in prompts; false when it says nothing.
bool agent_accepts_images(const json& initialize);

Result<ImageSupport> acp_image_support(Hub& hub, const Chat& chat);
// Yes passes; no and unknown fail with what the user is told.
Result<void> require_image_support(ImageSupport answer);
// chat.send with images, before the message is handed on.
awaitable<Result<void>> probe_image_support(std::shared_ptr<Hub> hub, std::string chat_id);

} // namespace vindo::acp
