#pragma once
// Forking a chat from one of its rows, deleting a chat with its sub-agent tree while keeping the
// context of forks that stand on it, and the running usage totals of a chat.

#include <cstdint>
#include <string>

#include "store/chats.hpp"
#include "store/db.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

Result<Chat> fork_chat(Hub& hub, const Chat& source, std::int64_t up_to, const std::string& title);
// Copies into every seed outside the deleted tree the rows it stood for, then deletes the tree;
// all in one transaction. A missing chat is no error.
Result<void> delete_chat(Hub& hub, const std::string& id);

// Adds one reply's (or agent turn's) token counts and cost to the chat's totals.
Result<void> add_chat_usage(Hub& hub, const std::string& chat_id, const json& tokens, bool reported,
    std::int64_t cost_micros, bool estimated, std::int64_t estimate_micros);
// The same inside an open writer transaction.
Result<void> add_chat_usage_in(DbConn& tx, const std::string& chat_id, const json& tokens, bool reported,
    std::int64_t cost_micros, bool estimated, std::int64_t estimate_micros);

} // namespace vindo
