#pragma once
// What a chat family has spent, and recording one reply's cost on its chat.

#include <string>

#include "engine/accounting.hpp"
#include "error.hpp"

namespace vindo {

struct Hub;
struct Chat;

// The root (the chat's parent when readable, else the chat) and its sub-agents' spend.
engine::FamilySpend family_spend(Hub& hub, const Chat& chat);
// Adds the cost to the chat's usage totals, then publishes "chat.updated" when the chat reads.
Result<void> record_reply_spend(Hub& hub, const std::string& chat_id, const engine::ReplyCost& cost);

} // namespace vindo
