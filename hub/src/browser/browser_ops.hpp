#pragma once
// Client operations on browser tasks and tabs.

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

// "browser.state", "browser.favicons", "browser.import.vtabs" and the browser writes.
Result<json> handle_browser_request(Hub& hub, const std::string& op, const json& request);

} // namespace vindo
