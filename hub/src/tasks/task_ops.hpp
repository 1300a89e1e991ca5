#pragma once
// Client operations on the task board of a chat family ("tasks." names).

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

Result<json> handle_task_request(Hub& hub, const std::string& op, const json& request);

// Registers the "tasks." operations with the client API.
void register_task_operations();

} // namespace vindo
