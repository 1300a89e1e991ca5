#pragma once
// The owner's operations on the task board ("tasks." names): read a task with its history, list a
// board or the inbox, create, answer, mark done, drop and reopen. Each change is also told to the
// agents concerned in words: as the owner's message, or as an OWNER_NOTE to the main chat.

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::tasks {

Result<json> handle_task_request(Hub& hub, const std::string& op, const json& request);

// Registers the "tasks." operations with the client API.
void register_task_operations();

} // namespace vindo::tasks
