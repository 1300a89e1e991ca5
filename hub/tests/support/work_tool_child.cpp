/*
 * Reads the process's own command line from procfs, because a static constructor receives no
 * arguments, and serves the request if the first argument matches.
 */
#include "work_tool_child.hpp"

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vindo::test {

void serve_work_tool_if_asked(const engine::WorkToolServices& services)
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
    // Arguments are NUL-separated; comparing ten bytes includes the terminator, so "work-tools"
    // does not match.
    if (first_end == std::string::npos || cmdline.compare(first_end + 1, 10, std::string("work-tool\0", 10)) != 0)
        return;
    auto result = engine::run_work_tool(services);
    if (!result) {
        std::string line = result.error().message + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        _exit(2);
    }
    _exit(0);
}

} // namespace vindo::test
