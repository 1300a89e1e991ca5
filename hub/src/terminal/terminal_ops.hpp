#pragma once
// Client operations on terminal tabs: "terminal.open", "terminal.input", "terminal.close",
// "terminal.attach", "terminal.resize". Blocking: called on the blocking pool.

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

Result<json> handle_terminal_request(Hub& hub, const std::string& op, const json& request);

} // namespace vindo
