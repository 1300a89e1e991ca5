#pragma once
// A chat's status change that hands back the chat as it left it.

#include <string>

#include "store/chats.hpp"

namespace vindo {

// update_chat_status, returning the chat as the change left it (one statement, no second read).
Result<Chat> update_chat_status_read(Hub& hub, const std::string& id, const std::string& status);

} // namespace vindo
