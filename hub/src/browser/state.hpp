#pragma once
// The whole browser state read by the interface, favicons by key, and the live "waiting" mark
// of task chats whose agent waits for a permission answer.

#include <string>
#include <vector>

#include "browser/records.hpp"

namespace vindo {
struct Db;
struct Hub;
}

namespace vindo::browser {

// {"tasks","tabs"} of the live or the archived tasks from one snapshot of a reader.
Result<json> read_browser_state(DbConn& conn, bool archived);
// The same on a reader of `db`; meant for the blocking pool.
Result<json> browser_state(Db& db, bool archived);

// key -> data URL for the keys that exist, in request order.
Result<json> load_favicon(DbConn& conn, const std::vector<std::string>& keys);

// Sets "waiting" on the chat of every task in `value` (a task, or an object with "tasks").
void mark_waiting_task_chats(Hub& hub, json& value);

} // namespace vindo::browser
