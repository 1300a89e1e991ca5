#pragma once
// Test executables double as the `work-tool` helper: the hub side starts the running executable
// with the argument "work-tool", so such a process must answer like vindo-hub would.

#include "engine/tools/work_tool.hpp"

namespace vindo::test {

// When this process was started as "<exe> work-tool ...", serves the request on standard input
// with `services` and exits (0 on success, 2 with the message on standard error otherwise).
// Returns without doing anything in every other process. Meant for a static constructor, so the
// helper answers before GoogleTest looks at the arguments.
void serve_work_tool_if_asked(const engine::WorkToolServices& services);

} // namespace vindo::test
