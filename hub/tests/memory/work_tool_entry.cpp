// This test executable doubles as the `work-tool` helper that hashes evidence under the sandbox.

#include "support/work_tool_child.hpp"

namespace {

__attribute__((constructor)) void serve_work_tool_request()
{
    vindo::test::serve_work_tool_if_asked({});
}

} // namespace
