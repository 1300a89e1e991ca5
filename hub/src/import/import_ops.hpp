#pragma once
// Client operations of the chat import: "import.check", "import.status", "import.cancel",
// "import.run", "import.scan". At most one import runs per hub; "import.run" answers at once and
// the job runs on a thread of its own.

#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

// "import.scan" reads files and the companion's chat list: callers run it off the async runtime.
Result<json> handle_import_request(const std::shared_ptr<Hub>& hub, const std::string& op, const json& request);

// Registers the "import." operations with the client API.
void register_import_operations();

namespace import {

struct ImportJobInput;

Result<json> start_import(const std::shared_ptr<Hub>& hub, const json& request);
json import_status(Hub& hub);
json cancel_import(Hub& hub);
// "import.scan" after the root is resolved, ended early by stop_imports.
Result<json> scan_import(Hub& hub, const std::string& root);
// The hub's shutdown: cancels the running import and every scan, and every later one at once.
// Returns without waiting for them.
void stop_imports(Hub& hub);

} // namespace import

} // namespace vindo
