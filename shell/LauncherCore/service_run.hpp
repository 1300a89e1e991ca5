#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

#include <tl/expected.hpp>

#include "LauncherCore/files.hpp"
#include "LauncherCore/main_queue.hpp"
#include "LauncherCore/service_command.hpp"
#include "LauncherCore/service_message.hpp"

namespace vindo::launcher {

enum class ExitReason { exit, uncaught_signal };

// How a process ended: the exit code, or the number of the signal that ended it.
struct ProcessExit {
    int status = 0;
    ExitReason reason = ExitReason::exit;
    bool operator==(const ProcessExit&) const = default;
};

// Cuts a byte stream into lines at line feeds. A line still without its line feed that grows
// beyond the cap is thrown away whole, so a service that never ends a line cannot exhaust memory.
class LineBuffer {
public:
    static constexpr std::size_t kMaxPending = 1'048'576;

    // Calls on_line for every complete line in order, without its line feed.
    void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);
    std::size_t pending() const { return buffer_.size(); }

private:
    std::string buffer_;
};

// The service's standard error file: rotated when it has grown beyond this many bytes.
inline constexpr std::uintmax_t kServiceLogLimit = 5'242'880;
// After the process ends, how long its output may stay open before the end is reported anyway.
inline constexpr Seconds kOutputGrace { 1.0 };

// The process of one run, shared between the run and the thread that watches it. Signals go
// through the pidfd, so they can never reach a later process that reuses the id.
struct ChildProcess {
    pid_t pid = 0;
    UniqueFd pidfd;
    std::atomic<bool> terminated { false };

    bool is_running() const { return !terminated.load(); }
    // False when the signal could not be sent (the process is gone).
    bool send_signal(int signal) const;
};

// One launch of the service: pipes for its standard input and output, its standard error
// appended to the service log, its status lines and its end reported on the main queue. Made for
// one process only. Every task it posts holds it weakly: dropping the last reference silences it.
// Dropping it sends no signal, but our end of the service's input closes with it, which the hub
// takes as its cue to shut down.
class ServiceRun : public std::enable_shared_from_this<ServiceRun> {
public:
    static std::shared_ptr<ServiceRun> make(std::shared_ptr<MainQueue> queue);
    ~ServiceRun();
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    // Set by the owner before start; called on the main queue. No message follows the exit.
    std::function<void(const ServiceMessage&)> on_message = [](const ServiceMessage&) {};
    std::function<void(ProcessExit)> on_exit = [](ProcessExit) {};

    // Starts the process; the error of the launch when it cannot be started (then nothing is
    // ever reported). Main queue only, once per run.
    tl::expected<void, std::error_code> start(const ServiceCommand& command);
    // Closes our end of the service's standard input: the service's cue to shut down.
    void close_input();
    // Writes all the bytes to the service's standard input; an error when the service has gone
    // (no SIGPIPE) or does not read its input.
    std::error_code write_input(std::string_view bytes);

    std::optional<ProcessExit> exit() const { return exit_; }
    std::optional<pid_t> pid() const;
    // Started and not yet known to have terminated.
    bool is_running() const;
    bool send_signal(int signal) const;

    // Makes the log folder (0700), rotates a log beyond kServiceLogLimit to
    // "<stem>.previous.log", opens the log for appending (0600) and writes the start line.
    static std::optional<UniqueFd> open_log(const std::filesystem::path& log_file, std::time_t now);

private:
    explicit ServiceRun(std::shared_ptr<MainQueue> queue);

    void handle_exit(ProcessExit exit);
    void handle_output_ended();
    void handle_fallback();
    void finish_if_ready();

    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<ChildProcess> process_;
    UniqueFd input_;
    std::optional<ProcessExit> exit_;
    bool output_ended_ = false;
    bool finished_ = false;
    bool started_ = false;
};

// Makes a write to a service that has gone fail with EPIPE instead of ending the application.
void ignore_sigpipe();

} // namespace vindo::launcher
