#pragma once
// Start-up recovery: repairs what a previous run left unfinished on the freshly opened database
// and reads the settings the engine needs from the start.

#include <set>
#include <string>

#include "db.hpp"
#include "error.hpp"
#include "json.hpp"

namespace vindo {

// Runs inside open_hub before the Hub exists; returns the held chats.
Result<std::set<std::string>> recover_on_start(Db& db);
// The setting "engine.heldChats": a JSON array of chat id strings, as a set.
Result<std::set<std::string>> read_held_chats(const json& value);

} // namespace vindo
