#pragma once
// A child process for tests that drive a built binary through its standard streams.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vindo::test {

struct ExitStatus {
    int code = -1; // exit code when the child exited
    int signal = 0; // signal number when it was killed
    bool timed_out = false;
};

class Child {
public:
    // Starts `exe` with `args`; `env_set` entries ("NAME=value") are added to the current
    // environment and `env_unset` names removed from it.
    Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env_set = {},
        const std::vector<std::string>& env_unset = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void write_stdin(const std::string& bytes);
    void close_stdin();
    // The next line of standard output without its line feed, or nullopt at end or timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Everything on standard error so far (reads what is available without blocking, then
    // waits for the end when the child has exited).
    std::string read_stderr();
    void kill(int sig);
    ExitStatus wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_;
    std::string err_buf_;
    bool reaped_ = false;
    ExitStatus status_;
};

} // namespace vindo::test
