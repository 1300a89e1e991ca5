// This test executable doubles as the `work-tool` helper in place of vindo-work-tool; its
// instruction composition only echoes its inputs, so tests can see what the hub side passed.

#include <string>

#include "sandbox/policy.hpp"
#include "support/work_tool_child.hpp"

namespace {

std::string compose_for_tests(const std::optional<std::string>& project, const std::optional<std::string>& home,
    const std::string& extra, bool read_files, std::vector<vindo::FileKey>*)
{
    return "project=" + project.value_or("-") + " home=" + home.value_or("-") + " extra=" + extra
        + " read=" + (read_files ? "1" : "0");
}

__attribute__((constructor)) void serve_work_tool_request()
{
    vindo::engine::WorkToolServices services;
    services.compose_instructions = compose_for_tests;
    vindo::test::serve_work_tool_if_asked(services);
    vindo::use_work_tool_exe("/proc/self/exe");
}

} // namespace
