/*
 * Keeps one background service process going: launches it, moves to running when it reports that
 * it listens, and after an unexpected end schedules another launch with growing delays until the
 * restart policy gives up. The work runs as tasks on one main queue, so the shared state needs no
 * lock. Messages, exits and timers act only if their run is still the current one, so a replaced
 * or finished run cannot disturb its successor. Stopping and start timeouts escalate in steps,
 * from closed input to SIGTERM to SIGKILL, and the exit handler alone decides what follows the end
 * of a launched run.
 */
#include "LauncherCore/service_supervisor.hpp"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>

namespace vindo::launcher {

std::string_view state_name(const ServiceState& state)
{
    // The variant's index picks the name, so this order must match the order of the alternatives
    // in ServiceState.
    static constexpr std::string_view kNames[]
        = { "running", "restarting", "failed", "stopped", "starting", "stopping" };
    return kNames[state.index()];
}

// Counts a failure and gives the seconds to wait before the next launch, or nothing once the
// delays are used up. With delays 1, 2, 4, 8, 16 the fifth failure in a row waits 16 s and the
// sixth gives nothing. An uptime of at least healthy_after clears the count first, so that failure
// is again the first and waits 1 s. A run that never listened has no uptime and clears nothing.
std::optional<double> RestartPolicy::next(std::optional<double> uptime)
{
    if (uptime && *uptime >= healthy_after)
        failures = 0;
    ++failures;
    if (failures > int(delays.size()))
        return std::nullopt;
    return delays[std::size_t(failures - 1)];
}

SupervisorTiming SupervisorTiming::application()
{
    return { 20, 5, 2, 5, RestartPolicy { { 1, 2, 4, 8, 16 }, 60, 0 } };
}

std::optional<std::string> last_logged_line(const std::filesystem::path& log_file)
{
    // The end of the file is enough: a service that fails to start writes a line or two.
    constexpr std::streamoff kTail = 16384;
    constexpr std::size_t kLongest = 300;
    std::ifstream in(log_file, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // Also covers a failed tellg, which gives -1.
    if (size <= 0)
        return std::nullopt;
    std::streamoff from = size > kTail ? size - kTail : 0;
    in.seekg(from);
    std::string tail(std::size_t(size - from), '\0');
    if (!in.read(tail.data(), std::streamsize(tail.size())))
        return std::nullopt;
    // Only what this run wrote: the text after the launcher's last start line.
    static constexpr std::string_view kStartLine = "--- service started ";
    // The log is appended to across runs, so the last marker is the one that counts. If this run
    // has already written more than the tail holds, its marker lies outside and there is no
    // result.
    auto marker = tail.rfind(kStartLine);
    if (marker == std::string::npos)
        return std::nullopt;
    auto end_of_marker = tail.find('\n', marker);
    if (end_of_marker == std::string::npos)
        return std::nullopt;
    std::string_view run_text = std::string_view(tail).substr(end_of_marker + 1);
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Trailing blanks go first, so that the search for the last line feed finds the last line with
    // text and not the empty rest after it.
    while (!run_text.empty() && is_blank(run_text.back()))
        run_text.remove_suffix(1);
    auto line_start = run_text.rfind('\n');
    std::string_view line = line_start == std::string_view::npos ? run_text : run_text.substr(line_start + 1);
    while (!line.empty() && is_blank(line.front()))
        line.remove_prefix(1);
    if (line.empty())
        return std::nullopt;
    std::string out;
    // Control characters such as tabs or escapes become spaces, since the line ends up inside a
    // sentence shown to the user.
    for (char c : line.substr(0, kLongest))
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    return out;
}

std::string format_seconds(double seconds)
{
    char text[64];
    // Whole numbers print without a decimal, so 20 gives "20" and 2.5 gives "2.5". The bound keeps
    // the cast within the range of long long.
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
    else
        std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

std::shared_ptr<ServiceSupervisor> ServiceSupervisor::make(
    std::shared_ptr<MainQueue> queue, ServiceCommand command, SupervisorTiming timing)
{
    return std::shared_ptr<ServiceSupervisor>(
        new ServiceSupervisor(std::move(queue), std::move(command), std::move(timing)));
}

ServiceSupervisor::ServiceSupervisor(std::shared_ptr<MainQueue> queue, ServiceCommand command, SupervisorTiming timing)
    : queue_(std::move(queue))
    , command_(std::move(command))
    , timing_(std::move(timing))
{
}

std::optional<pid_t> ServiceSupervisor::service_pid() const
{
    if (!run_)
        return std::nullopt;
    return run_->pid();
}

// The observer is called synchronously and may call back into the supervisor, so the state is
// stored first and callers must not assume that nothing changed during the call. Setting an equal
// state notifies nobody.
void ServiceSupervisor::set_state(ServiceState state)
{
    if (state == state_)
        return;
    state_ = std::move(state);
    if (on_change)
        on_change(state_);
}

bool ServiceSupervisor::run_alive() const
{
    // The watcher thread marks the process as terminated before the exit reaches the main queue,
    // so is_running can already be false while exit() is still empty.
    return run_ && !run_->exit() && run_->is_running();
}

// These timers are not cancelled: one that fires after its run has ended or been replaced finds a
// different run_ and does nothing. The action can therefore rely on run_ being set.
void ServiceSupervisor::after_for_run(
    double delay, const std::shared_ptr<ServiceRun>& run, void (ServiceSupervisor::*action)())
{
    std::weak_ptr<ServiceSupervisor> weak_self = weak_from_this();
    std::weak_ptr<ServiceRun> weak_run = run;
    queue_->post_after(Seconds(delay), [weak_self, weak_run, action] {
        auto self = weak_self.lock();
        auto current = weak_run.lock();
        if (!self || !current || self->run_ != current)
            return;
        (self.get()->*action)();
    });
}

void ServiceSupervisor::start()
{
    assert_on_main_queue(*queue_, "ServiceSupervisor::start");
    if (std::holds_alternative<RunningState>(state_) || std::holds_alternative<StartingState>(state_)
        || std::holds_alternative<StoppingState>(state_))
        return;
    // A start by the owner gets the full series of delays again, while automatic restarts call
    // launch directly and keep the count. During a pending restart it launches at once, as launch
    // cancels the waiting one.
    timing_.restart.reset();
    launch();
}

void ServiceSupervisor::launch()
{
    queue_->cancel(restart_work_);
    restart_work_ = 0;
    stop_requested_ = false;
    reported_error_.reset();
    timed_out_ = false;
    listening_since_.reset();

    set_state(StartingState {});

    auto run = ServiceRun::make(queue_);
    std::weak_ptr<ServiceSupervisor> weak_self = weak_from_this();
    // The run owns this callback, so holding the run strongly in it would be a cycle that keeps
    // both alive.
    std::weak_ptr<ServiceRun> weak_run = run;
    run->on_message = [weak_self, weak_run](const ServiceMessage& message) {
        auto self = weak_self.lock();
        auto current = weak_run.lock();
        if (self && current && self->run_ == current)
            self->handle_message(message);
    };
    run->on_exit = [weak_self, weak_run](ProcessExit exit) {
        auto self = weak_self.lock();
        auto current = weak_run.lock();
        if (self && current && self->run_ == current)
            self->handle_exit(exit);
    };
    run_ = run;

    auto started = run->start(command_);
    if (!started) {
        run_.reset();
        // A launch that fails outright goes straight to failed, without asking the restart policy.
        set_state(FailedState { "The service could not be started: " + started.error().message() });
        return;
    }
    after_for_run(timing_.start_timeout, run, &ServiceSupervisor::start_timed_out);
}

void ServiceSupervisor::start_timed_out()
{
    if (!std::holds_alternative<StartingState>(state_))
        return;
    // The state stays as it is until the process has really ended; handle_exit then reads this
    // flag to name the timeout as the reason.
    timed_out_ = true;
    run_->close_input();
    if (run_alive())
        run_->send_signal(SIGTERM);
    after_for_run(timing_.kill_grace, run_, &ServiceSupervisor::kill_now);
}

void ServiceSupervisor::kill_now()
{
    if (run_alive())
        run_->send_signal(SIGKILL);
}

void ServiceSupervisor::stop(std::function<void()> completion)
{
    assert_on_main_queue(*queue_, "ServiceSupervisor::stop");
    queue_->cancel(restart_work_);
    restart_work_ = 0;
    // With no process the stop is complete at once, which includes the wait between two restarts.
    if (!run_) {
        set_state(StoppedState {});
        if (completion)
            completion();
        return;
    }
    if (completion)
        stop_completions_.push_back(std::move(completion));
    // A repeated stop only adds its completion; the escalation already under way serves all of
    // them.
    if (stop_requested_)
        return;
    stop_requested_ = true;
    set_state(StoppingState {});
    // The observer may have acted on the new state; the run is still the one to stop.
    if (!run_)
        return;
    run_->close_input();
    after_for_run(timing_.stop_grace, run_, &ServiceSupervisor::stop_grace_passed);
}

void ServiceSupervisor::stop_grace_passed()
{
    if (run_alive())
        run_->send_signal(SIGTERM);
    after_for_run(timing_.kill_grace, run_, &ServiceSupervisor::kill_now);
}

void ServiceSupervisor::handle_message(const ServiceMessage& message)
{
    if (auto listening = std::get_if<ListeningMessage>(&message)) {
        if (!std::holds_alternative<StartingState>(state_))
            return;
        listening_since_ = queue_->now();
        set_state(RunningState { listening->base });
    } else if (auto login = std::get_if<LoginMessage>(&message)) {
        // Login answers carry no id, so each goes to the oldest waiting request.
        if (!logins_.empty())
            complete_login(logins_.front().id, login->url);
    } else if (auto error = std::get_if<ErrorMessage>(&message)) {
        if (std::holds_alternative<StartingState>(state_))
            reported_error_ = error->text;
    }
}

void ServiceSupervisor::request_login(std::function<void(LoginResult)> completion)
{
    assert_on_main_queue(*queue_, "ServiceSupervisor::request_login");
    if (!std::holds_alternative<RunningState>(state_) || !run_) {
        completion(tl::unexpected(LoginError::not_running));
        return;
    }
    std::uint64_t id = ++last_login_id_;
    // Queued before the write, so that a failed write ends the request through complete_login like
    // any other outcome.
    logins_.push_back({ id, std::move(completion) });
    if (run_->write_input(kLoginCommand)) {
        complete_login(id, tl::unexpected(LoginError::stopped));
        return;
    }
    std::weak_ptr<ServiceSupervisor> weak_self = weak_from_this();
    queue_->post_after(Seconds(timing_.login_timeout), [weak_self, id] {
        if (auto self = weak_self.lock())
            self->complete_login(id, tl::unexpected(LoginError::no_answer));
    });
}

// Completes a request at most once: an id no longer in the list is ignored, which is how the
// timeout of an answered request comes to nothing.
void ServiceSupervisor::complete_login(std::uint64_t id, LoginResult result)
{
    for (auto it = logins_.begin(); it != logins_.end(); ++it) {
        if (it->id != id)
            continue;
        auto completion = std::move(it->completion);
        // Removed before the call, because the completion may request another login and change the
        // list.
        logins_.erase(it);
        completion(std::move(result));
        return;
    }
}

void ServiceSupervisor::handle_exit(ProcessExit exit)
{
    // Cleared first, so a login requested from one of the completions below is refused as not
    // running and cannot keep the loop going.
    run_.reset();
    while (!logins_.empty())
        complete_login(logins_.front().id, tl::unexpected(LoginError::stopped));

    if (stop_requested_) {
        stop_requested_ = false;
        set_state(StoppedState {});
        auto completions = std::move(stop_completions_);
        stop_completions_.clear();
        for (auto& completion : completions)
            completion();
        return;
    }

    std::string reason;
    // The timeout is checked first because such a run is usually ended by our own signal, which
    // would otherwise be reported as the cause.
    if (timed_out_) {
        reason = "The service did not start within " + format_seconds(timing_.start_timeout) + " s.";
    } else if (reported_error_) {
        reason = *reported_error_;
        if (reason.empty() || reason.back() != '.')
            reason.push_back('.');
    } else if (exit.reason == ExitReason::uncaught_signal) {
        reason = "The service stopped unexpectedly (signal " + std::to_string(exit.status) + ").";
    } else {
        reason = "The service stopped unexpectedly (exit code " + std::to_string(exit.status) + ")";
        // A service that ends before it can report says why on its standard error only (a bad
        // argument, say); the user is shown that line rather than sent to the log for it.
        std::optional<std::string> logged;
        if (exit.status != 0 && command_.log_file)
            logged = last_logged_line(*command_.log_file);
        // Exit code 2 with the logged line "unknown option" reads "The service stopped
        // unexpectedly (exit code 2): unknown option."
        reason += logged ? ": " + *logged : std::string();
        if (reason.back() != '.')
            reason.push_back('.');
    }

    auto now = queue_->now();
    std::optional<double> uptime;
    if (listening_since_)
        uptime = Seconds(now - *listening_since_).count();
    auto delay = timing_.restart.next(uptime);
    if (!delay) {
        set_state(FailedState { std::move(reason) });
        return;
    }
    // The restart is scheduled before the observer hears of it, so an observer that stops the
    // supervisor on this state cancels it.
    std::weak_ptr<ServiceSupervisor> weak_self = weak_from_this();
    restart_work_ = queue_->post_after(Seconds(*delay), [weak_self] {
        if (auto self = weak_self.lock()) {
            self->restart_work_ = 0;
            self->launch();
        }
    });
    set_state(
        RestartingState { now + std::chrono::duration_cast<Clock::duration>(Seconds(*delay)), std::move(reason) });
}

} // namespace vindo::launcher
