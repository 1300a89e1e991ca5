#pragma once
// Start-up recovery: repairs what a previous run left unfinished on the freshly opened database
// (working chats, unfinished rows, unfinished imports, titles being asked for) and reads the held
// chats.

#include <set>
#include <string>

#include "store/db.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {

// Runs inside open_hub before the Hub exists; returns the held chats.
Result<std::set<std::string>> recover_on_start(Db& db);
// The setting "engine.heldChats": a JSON array of chat id strings, as a set.
Result<std::set<std::string>> read_held_chats(const json& value);

Result<void> delete_importing_chats(Db& db);
Result<void> reset_asking_titles(Db& db);
// The setting "engine.heldChats" as a set: absent is empty; anything but an array of strings is
// ("invalid", "Invalid JSON: ...").
Result<std::set<std::string>> read_held_chats(Db& db);

} // namespace vindo
