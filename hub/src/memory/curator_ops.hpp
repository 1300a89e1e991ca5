#pragma once
// The curator's client operations: "memory.configure" (the curator's connection) and
// "memory.curate" (one run now).

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

// Stores or clears the setting "memory.curatorConnection"; replies with the curator's status.
Result<json> configure_curator(Hub& hub, const json& request);

// Registers the two operations; registered after the other memory operations, so these replace
// any earlier registration of the same names.
void register_curator_operations();

} // namespace vindo::memory
