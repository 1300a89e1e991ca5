#pragma once
// Client operations on the shared memory ("memory." names).

#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

// Serves the memory operations; nothing for every other name (the dispatcher then goes on).
std::optional<Result<json>> handle_memory_request(Hub& hub, const std::string& op, const json& request);

// Registers the "memory." operations with the client API.
void register_memory_operations();

} // namespace vindo
