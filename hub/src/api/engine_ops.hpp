#pragma once
// Client operations that the turn engine serves once the dispatcher has checked their fields:
// sending, stopping, resuming, compacting, the context meter, the queue, skills, agents,
// connections, the model catalog and retries.

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

// `request` is the whole request object; `checked` carries what the dispatcher already read
// (for "chat.send": {"chatId", "text", "images", "skills", "steer"}).
Result<json> handle_engine_request(Hub& hub, const std::string& op, const json& request, const json& checked);

// Ends every process the commands of the chat and of its sub-agents left (background servers and
// whatever they started): a stop or a deletion leaves nothing of the chat running.
void end_chat_family_processes(Hub& hub, const std::string& chat_id);

} // namespace vindo
