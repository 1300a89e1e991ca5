#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "LauncherCore/main_queue.hpp"
#include "LauncherCore/service_command.hpp"
#include "LauncherCore/service_run.hpp"

namespace vindo::launcher {

struct RunningState {
    std::string url;
    bool operator==(const RunningState&) const = default;
};
struct RestartingState {
    TimePoint at;
    std::string reason;
    bool operator==(const RestartingState&) const = default;
};
struct FailedState {
    std::string message;
    bool operator==(const FailedState&) const = default;
};
struct StoppedState {
    bool operator==(const StoppedState&) const = default;
};
struct StartingState {
    bool operator==(const StartingState&) const = default;
};
struct StoppingState {
    bool operator==(const StoppingState&) const = default;
};

using ServiceState
    = std::variant<RunningState, RestartingState, FailedState, StoppedState, StartingState, StoppingState>;

// "running", "restarting", "failed", "stopped", "starting" or "stopping".
std::string_view state_name(const ServiceState& state);

// Growing delays between restarts; a run that stayed up long enough starts the count afresh.
struct RestartPolicy {
    std::vector<double> delays;
    double healthy_after = 0;
    int failures = 0;

    bool operator==(const RestartPolicy&) const = default;

    // The delay before the next start after an unexpected end, or nothing to give up. uptime:
    // how long the ended process had been listening, when it had.
    std::optional<double> next(std::optional<double> uptime);
    void reset() { failures = 0; }
};

// All in seconds.
struct SupervisorTiming {
    double start_timeout;
    double stop_grace;
    double kill_grace;
    double login_timeout;
    RestartPolicy restart;

    bool operator==(const SupervisorTiming&) const = default;

    // The desktop application's: 20 s to start, 5 + 2 s to stop, 5 s per sign-in link, restarts
    // after 1, 2, 4, 8 and 16 s, healthy after 60 s.
    static SupervisorTiming application();
};

enum class LoginError { not_running, no_answer, stopped };
using LoginResult = tl::expected<std::string, LoginError>;

// Whole seconds without a fraction ("20"), anything else with one decimal ("2.5").
std::string format_seconds(double seconds);

// The last line the service wrote to its log since the launcher's last start line, trimmed and
// shortened; nothing when it wrote none.
std::optional<std::string> last_logged_line(const std::filesystem::path& log_file);

// Keeps one service process running: starts it, declares it running when it listens, gives up
// on a start that takes too long, restarts it after unexpected ends with growing delays, stops it
// in three steps (end of input, SIGTERM, SIGKILL) and obtains sign-in links. Everything happens
// on the main queue. Its delayed work and its run's callbacks hold it weakly: a supervisor that
// goes away falls silent without ending its process.
class ServiceSupervisor : public std::enable_shared_from_this<ServiceSupervisor> {
public:
    static std::shared_ptr<ServiceSupervisor> make(
        std::shared_ptr<MainQueue> queue, ServiceCommand command, SupervisorTiming timing);
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

    // Called synchronously with each new state, only when it differs from the previous one.
    std::function<void(const ServiceState&)> on_change;

    // Starts the service unless one is starting, running or stopping.
    void start();
    // Stops the service or cancels a pending restart; the completion runs once the process has
    // ended, at once when there is none.
    void stop(std::function<void()> completion = {});
    // Asks the running service for a fresh sign-in link. The completion runs exactly once;
    // answers complete the requests in the order they were made.
    void request_login(std::function<void(LoginResult)> completion);

    std::optional<pid_t> service_pid() const;
    bool has_run() const { return run_ != nullptr; }
    const ServiceState& state() const { return state_; }
    const SupervisorTiming& timing() const { return timing_; }
    const ServiceCommand& command() const { return command_; }

private:
    ServiceSupervisor(std::shared_ptr<MainQueue> queue, ServiceCommand command, SupervisorTiming timing);

    void set_state(ServiceState state);
    void launch();
    // Runs the action after the delay only if this supervisor still exists and the run is still
    // its current one, so no time-out of an earlier process can touch a later one.
    void after_for_run(double delay, const std::shared_ptr<ServiceRun>& run, void (ServiceSupervisor::*action)());
    void start_timed_out();
    void stop_grace_passed();
    void kill_now();
    void handle_message(const ServiceMessage& message);
    void handle_exit(ProcessExit exit);
    void complete_login(std::uint64_t id, LoginResult result);
    bool run_alive() const;

    struct PendingLogin {
        std::uint64_t id;
        std::function<void(LoginResult)> completion;
    };

    std::shared_ptr<MainQueue> queue_;
    ServiceState state_ = StoppedState {};
    ServiceCommand command_;
    SupervisorTiming timing_;
    std::shared_ptr<ServiceRun> run_;
    bool stop_requested_ = false;
    std::vector<std::function<void()>> stop_completions_;
    MainQueue::TimerId restart_work_ = 0;
    std::optional<TimePoint> listening_since_;
    std::optional<std::string> reported_error_;
    bool timed_out_ = false;
    std::deque<PendingLogin> logins_;
    std::uint64_t last_login_id_ = 0;
};

} // namespace vindo::launcher
