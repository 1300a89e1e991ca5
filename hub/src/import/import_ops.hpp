#pragma once
// Client operations of the chat import: "import.check", "import.status", "import.cancel",
// "import.run", "import.scan".

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

Result<json> handle_import_request(Hub& hub, const std::string& op, const json& request);

} // namespace vindo
