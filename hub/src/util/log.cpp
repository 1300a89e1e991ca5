/*
 * Writes each message to stderr as one line, built before the lock is taken so that threads wait
 * only for the output.
 */
#include "util/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace vindo {

void log_line(std::string_view subsystem, std::string_view message)
{
    static std::mutex mu;
    std::string line;
    // The 3 covers the colon, space and newline.
    line.reserve(subsystem.size() + message.size() + 3);
    line.append(subsystem).append(": ");
    for (char c : message)
        line.push_back(c == '\n' ? ' ' : c);
    line.push_back('\n');
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace vindo
