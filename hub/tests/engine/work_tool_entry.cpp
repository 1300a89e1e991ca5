// This test executable doubles as the `work-tool` helper, composing instructions with the real
// composition.

#include "engine/instructions.hpp"
#include "support/work_tool_child.hpp"

namespace {

__attribute__((constructor)) void serve_work_tool_request()
{
    vindo::engine::WorkToolServices services;
    services.compose_instructions = vindo::engine::compose_instructions;
    vindo::test::serve_work_tool_if_asked(services);
}

} // namespace
