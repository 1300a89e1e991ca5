// The test executable doubles as the `work-tool` helper: the hub side starts the running
// executable with the argument "work-tool", so this process answers like vindo-hub would,
// composing instructions with the real composition.

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/instructions.hpp"
#include "engine/work_tool.hpp"

namespace {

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
    services.compose_instructions = vindo::engine::compose_instructions;
    auto result = vindo::engine::run_work_tool(services);
    if (!result) {
        std::string line = result.error().message + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        _exit(2);
    }
    _exit(0);
}

} // namespace
