// This test executable doubles as the `work-tool` helper, so commands that the escape tests run
// through the shell tool get their file queries answered by the real helper code.

#include "support/work_tool_child.hpp"

namespace {

__attribute__((constructor)) void serve_work_tool_request()
{
    vindo::test::serve_work_tool_if_asked(vindo::engine::WorkToolServices {});
}

} // namespace
