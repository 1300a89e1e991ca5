// The test executable doubles as the `work-tool` helper: the hub side starts the running
// executable with the argument "work-tool", so this process must answer like vindo-hub would.

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/work_tool.hpp"

namespace {

std::string compose_for_tests(const std::optional<std::string>& project, const std::optional<std::string>& home,
    const std::string& extra, bool read_files)
{
    return "project=" + project.value_or("-") + " home=" + home.value_or("-") + " extra=" + extra
        + " read=" + (read_files ? "1" : "0");
}

__attribute__((constructor)) void serve_work_tool_request()
{
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string cmdline;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        cmdline.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t first_end = cmdline.find('\0');
    if (first_end == std::string::npos || cmdline.compare(first_end + 1, 10, std::string("work-tool\0", 10)) != 0)
        return;
    vindo::engine::WorkToolServices services;
    services.compose_instructions = compose_for_tests;
    auto result = vindo::engine::run_work_tool(services);
    if (!result) {
        std::string line = result.error().message + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        _exit(2);
    }
    _exit(0);
}

} // namespace
