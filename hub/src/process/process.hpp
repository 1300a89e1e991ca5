#pragma once
// Child processes: one way to start them (posix_spawn, own process group, close-on-exec pipes,
// default signal dispositions), a pidfd for waits and signals so a recycled PID is never hit, and
// the group ending "terminate, grace, kill" that never reaches the hub's own group.
//
// This header is the blocking API. `process_async.hpp` adds pipes as Asio stream descriptors and
// pidfd readiness for the asynchronous callers.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "process/child_env.hpp"
#include "util/error.hpp"

namespace vindo {

enum class Stdio {
    Inherit, // the hub's own stream
    Null, // the null device
    Pipe, // a pipe whose other end the `Child` owns
};

// What to run. The program is searched in the PATH the child will see when it holds no "/".
struct ChildCommand {
    std::string program;
    std::vector<std::string> args; // not including the program
    bool clear_env = false; // start from an empty environment instead of the hub's
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_remove;
    std::optional<std::string> cwd;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    bool new_process_group = true; // the child leads a group of its own (group id = its pid)
    bool new_session = false; // the child leads a new session (and group) without a controlling terminal
    bool kill_on_drop = true; // a child not yet waited for is killed with its group on release
    // A descriptor `program` names as /proc/self/fd/3 (`kChildProgramFd`), which the program finds
    // open as 3; -1 for a program named by its path. Every other descriptor above the standard streams
    // is closed in the child, but `inherited_fds`.
    int program_fd = -1;
    // Descriptors (above the standard streams) the program inherits, under the numbers that follow
    // the program's own in the child, in order (`child_fd`), whatever their numbers in the hub.
    std::vector<int> inherited_fds;
    // What keeps `inherited_fds` open until the command has been started.
    std::shared_ptr<const void> fds_owner;
};

constexpr int kChildProgramFd = 3;
// The number the child has `command.inherited_fds[index]` under.
int child_fd(const ChildCommand& command, std::size_t index);

// Sets every variable of the child environment on the command (after clearing the inherited one).
void set_child_environment(ChildCommand& command, const ChildEnvironment& env);

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code && *code == 0; }
    static ExitStatus from_wait_status(int status);
};

// A started child. Owns its pidfd and the hub's ends of its pipes; not copyable.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    bool reaped() const { return status_.has_value(); }
    std::optional<ExitStatus> status() const { return status_; }

    // The hub's pipe ends (-1 when not a pipe). `take_*` hands ownership to the caller.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    int take_stdin();
    int take_stdout();
    int take_stderr();
    void close_stdin();

    // Blocks until the child has ended and reaps it.
    Result<ExitStatus> wait();
    // Reaps the child when it has ended; nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits at most `limit`; nullopt when the child is still running then.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

    // Sends `sig` to the child's process group (when it leads one) or to the child alone. Does
    // nothing once the child is reaped: its PID, and so the group id, may belong to someone else.
    void signal_group(int sig);
    // Sends `sig` to the child alone. Does nothing once the child is reaped.
    void signal_child(int sig);
    // Whether the child has ended, without reaping it: while it is unreaped its PID, and so its
    // group id, cannot pass to another process.
    Result<bool> has_exited() const;
    // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to the group; reaps.
    ExitStatus terminate(std::chrono::milliseconds grace);
    // SIGKILL to the group and reap.
    void kill();
    // Reaps a child just sent SIGKILL, waiting at most `limit` here; on a lane, which never waits
    // for a child, and past the limit, a thread of its own reaps it, so that no zombie stays.
    // Afterwards the child counts as reaped (killed by SIGKILL where that thread reaps it).
    void reap_killed(std::chrono::milliseconds limit);

    // Used by the spawner and the asynchronous layer.
    Child(pid_t pid, int pidfd, int in, int out, int err, bool group, bool kill_on_drop);
    void set_reaped(ExitStatus status);

private:
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool group_ = false;
    bool kill_on_drop_ = true;
    std::optional<ExitStatus> status_;
};

// Starts the command. The child receives its three standard streams and nothing else the hub holds
// (descriptors inherited by the hub, sockets and files opened by other threads meanwhile).
// The error carries the system's text ("io" code) of the failure: a program
// that is missing or not executable, a working folder that cannot be entered, no resources.
Result<Child> spawn_process(const ChildCommand& command);

// What `run_process` collected.
struct ProcessOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Starts the command with piped standard streams, writes `input` to its standard input and
// closes it, reads standard output and error to their ends and reaps the child. Blocking.
// A write that the child refuses because it has stopped reading is not an error. With a
// deadline, a child still running then is killed with its group and the call fails with
// ("timeout", "The process did not finish within <n> s").
Result<ProcessOutput> run_process(
    ChildCommand command, std::string_view input, std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// Whether `pgid` is the hub's own process group (which must never be signalled as a group).
bool is_own_process_group(pid_t pgid);

} // namespace vindo
