#pragma once
// The asynchronous face of child processes: the pipes as stream descriptors and the exit seen
// through pidfd readiness on the caller's executor. Dropping an `AsyncChild` that has not been
// waited for kills its process group.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "process/process.hpp"
#include "util/async.hpp"

namespace vindo {

class AsyncChild {
public:
    // Starts the command; its piped streams become asynchronous on `ex`.
    static Result<std::unique_ptr<AsyncChild>> start(const Executor& ex, const ChildCommand& command);
    ~AsyncChild();
    AsyncChild(const AsyncChild&) = delete;
    AsyncChild& operator=(const AsyncChild&) = delete;

    pid_t pid() const;
    bool has_stdin() const;
    bool has_stdout() const;
    bool has_stderr() const;

    // Up to `size` bytes; 0 at the end of the stream. A failed read is an "io" error.
    awaitable<Result<std::size_t>> read_stdout(char* data, std::size_t size);
    awaitable<Result<std::size_t>> read_stderr(char* data, std::size_t size);
    // Waits until standard output (1) or standard error (2) has data or has ended; 0 when neither
    // is open. Waiting consumes nothing, so it can lose a race without losing output.
    awaitable<Result<int>> wait_output();
    // Reads what is there without waiting: nullopt when nothing is, 0 at the end of the stream.
    Result<std::optional<std::size_t>> read_now(int stream, char* data, std::size_t size);
    // Writes all of `data`; a child that stopped reading gives an "io" error.
    awaitable<Result<void>> write_stdin(std::string data);
    void close_stdin();
    void close_stdout();
    void close_stderr();

    // Waits until the child has ended and reaps it.
    awaitable<Result<ExitStatus>> wait();
    // The same, giving up after `limit` (nullopt: still running).
    awaitable<Result<std::optional<ExitStatus>>> wait_for(std::chrono::milliseconds limit);
    // Waits until the child has ended without reaping it: its PID, and so its group id, stays
    // reserved until `wait`, so the group can still be signalled safely.
    awaitable<Result<void>> wait_exited();
    void signal_group(int sig);
    // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to the group; reaps.
    awaitable<ExitStatus> terminate(std::chrono::milliseconds grace);

private:
    struct Impl;
    explicit AsyncChild(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Writes `input` and closes standard input while both outputs are read to their ends, then reaps.
awaitable<Result<ProcessOutput>> communicate(AsyncChild& child, std::string input);

// Starts the command with piped streams and runs it to its end, unless `stop` is raised first:
// then the child's process group is killed and the call fails with ("stopped", "Stopped").
awaitable<Result<ProcessOutput>> run_process_async(ChildCommand command, std::string input, StopSignalPtr stop);

} // namespace vindo
