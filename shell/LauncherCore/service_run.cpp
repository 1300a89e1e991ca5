#include "LauncherCore/service_run.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vindo::launcher {

namespace {

int pidfd_open(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// Keeps pipe ends off descriptors 0 to 2, so that wiring the child's standard streams can
// never overwrite one of them (the application may run with a standard stream closed).
std::error_code above_stdio(UniqueFd& fd)
{
    if (fd.get() > 2)
        return {};
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return posix_error(errno);
    fd.reset(moved);
    return {};
}

std::error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return posix_error(errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    if (auto ec = above_stdio(read_end))
        return ec;
    return above_stdio(write_end);
}

ProcessExit exit_of(const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED)
        return { info.si_status, ExitReason::exit };
    return { info.si_status, ExitReason::uncaught_signal };
}

// The background side of a run: reads the output into lines and waits for the process's end
// through its pidfd. Holds the read end and the process strongly and the run only weakly, and
// keeps going until the output has ended and the process has been reaped.
void watch(std::weak_ptr<ServiceRun> run, UniqueFd output, std::shared_ptr<ChildProcess> process,
    std::function<void(std::weak_ptr<ServiceRun>, ServiceMessage)> deliver_message,
    std::function<void(std::weak_ptr<ServiceRun>)> deliver_output_end,
    std::function<void(std::weak_ptr<ServiceRun>, ProcessExit)> deliver_exit)
{
    LineBuffer lines;
    std::vector<char> chunk(16'384);
    bool ended = false, reaped = false;
    while (!ended || !reaped) {
        pollfd fds[2];
        nfds_t n = 0;
        int out_slot = -1, pid_slot = -1;
        if (!ended) {
            out_slot = int(n);
            fds[n++] = { output.get(), POLLIN, 0 };
        }
        if (!reaped) {
            pid_slot = int(n);
            fds[n++] = { process->pidfd.get(), POLLIN, 0 };
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0) {
            ssize_t got = ::read(output.get(), chunk.data(), chunk.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                ended = true;
                // Lines left without their line feed are dropped, never parsed.
                output.reset();
                deliver_output_end(run);
            } else {
                lines.feed(std::string_view(chunk.data(), std::size_t(got)), [&](std::string_view line) {
                    deliver_message(run, parse_service_message(decode_utf8_lossy(line)));
                });
            }
        }
        if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
            siginfo_t info {};
            if (::waitid(idtype_t(P_PIDFD), id_t(process->pidfd.get()), &info, WEXITED) != 0) {
                if (errno == EINTR)
                    continue;
                // Someone else reaped our child; its status is lost.
                info.si_code = CLD_EXITED;
                info.si_status = -1;
            }
            reaped = true;
            process->terminated.store(true);
            deliver_exit(run, exit_of(info));
        }
    }
}

} // namespace

void ignore_sigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void LineBuffer::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line)
{
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        auto nl = buffer_.find('\n', start);
        if (nl == std::string::npos)
            break;
        on_line(std::string_view(buffer_).substr(start, nl - start));
        start = nl + 1;
    }
    buffer_.erase(0, start);
    if (buffer_.size() > kMaxPending)
        buffer_.clear();
}

bool ChildProcess::send_signal(int signal) const
{
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

std::shared_ptr<ServiceRun> ServiceRun::make(std::shared_ptr<MainQueue> queue)
{
    return std::shared_ptr<ServiceRun>(new ServiceRun(std::move(queue)));
}

ServiceRun::ServiceRun(std::shared_ptr<MainQueue> queue)
    : queue_(std::move(queue))
{
}

ServiceRun::~ServiceRun() = default;

std::optional<UniqueFd> ServiceRun::open_log(const std::filesystem::path& log_file, std::time_t now)
{
    (void)create_folders(log_file.parent_path(), 0700);
    struct stat st { };
    if (::stat(log_file.c_str(), &st) == 0 && std::uintmax_t(st.st_size) > kServiceLogLimit) {
        auto previous = log_file;
        previous.replace_filename(log_file.stem().string() + ".previous.log");
        ::unlink(previous.c_str());
        ::rename(log_file.c_str(), previous.c_str());
    }
    UniqueFd fd(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return std::nullopt;
    std::string line = "--- service started " + iso8601_utc(now) + "\n";
    (void)!::write(fd.get(), line.data(), line.size());
    return fd;
}

tl::expected<void, std::error_code> ServiceRun::start(const ServiceCommand& command)
{
    assert_on_main_queue(*queue_, "ServiceRun::start");
    if (started_)
        return tl::unexpected(std::make_error_code(std::errc::operation_in_progress));
    ignore_sigpipe();

    UniqueFd in_read, in_write, out_read, out_write;
    if (auto ec = make_pipe(in_read, in_write))
        return tl::unexpected(ec);
    if (auto ec = make_pipe(out_read, out_write))
        return tl::unexpected(ec);

    UniqueFd error_sink;
    if (command.log_file) {
        if (auto log = open_log(*command.log_file, std::time(nullptr)))
            error_sink = std::move(*log);
    }
    if (!error_sink)
        error_sink.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!error_sink)
        return tl::unexpected(posix_error(errno));
    if (auto ec = above_stdio(error_sink))
        return tl::unexpected(ec);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, error_sink.get(), 2);
    if (command.working_directory)
        posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
    // The service gets its three streams and none of the application's windows, sockets or files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The service starts with every signal at its default and none blocked: SIGPIPE, which the
    // launcher ignores, would otherwise stay ignored across exec.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = command.executable.string();
    std::vector<std::string> args;
    args.push_back(program);
    args.insert(args.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int err = 0;
    // The service and the agents' commands it runs make files in the user's projects: they
    // follow the user's own mask, not the application's private one.
    with_user_file_mask([&] { err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ); });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child holds its own copies now; ours of its ends and of the log go.
    in_read.reset();
    out_write.reset();
    error_sink.reset();
    if (err != 0)
        return tl::unexpected(posix_error(err));

    auto process = std::make_shared<ChildProcess>();
    process->pid = pid;
    process->pidfd.reset(pidfd_open(pid));
    if (!process->pidfd) {
        int open_err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return tl::unexpected(posix_error(open_err));
    }

    // A service that stops reading its input must not stall the main queue: commands are tiny,
    // so a full pipe means the service is not listening, and the write fails instead.
    int flags = ::fcntl(in_write.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(in_write.get(), F_SETFL, flags | O_NONBLOCK);

    input_ = std::move(in_write);
    process_ = process;
    started_ = true;

    std::weak_ptr<ServiceRun> self = weak_from_this();
    auto queue = queue_;
    auto deliver_message = [queue](std::weak_ptr<ServiceRun> run, ServiceMessage message) {
        queue->post([run, message = std::move(message)] {
            auto r = run.lock();
            if (r && !r->finished_)
                r->on_message(message);
        });
    };
    auto deliver_output_end = [queue](std::weak_ptr<ServiceRun> run) {
        queue->post([run] {
            if (auto r = run.lock())
                r->handle_output_ended();
        });
    };
    auto deliver_exit = [queue](std::weak_ptr<ServiceRun> run, ProcessExit exit) {
        queue->post([run, exit] {
            if (auto r = run.lock())
                r->handle_exit(exit);
        });
    };
    try {
        std::thread(watch, self, std::move(out_read), process, std::move(deliver_message),
            std::move(deliver_output_end), std::move(deliver_exit))
            .detach();
    } catch (const std::system_error& e) {
        // Without its watcher the process could be neither heard nor reaped: end it now.
        process->send_signal(SIGKILL);
        siginfo_t info {};
        ::waitid(idtype_t(P_PIDFD), id_t(process->pidfd.get()), &info, WEXITED);
        process->terminated.store(true);
        input_.reset();
        process_.reset();
        started_ = false;
        return tl::unexpected(e.code());
    }
    return {};
}

void ServiceRun::close_input()
{
    input_.reset();
}

std::error_code ServiceRun::write_input(std::string_view bytes)
{
    if (!input_)
        return std::make_error_code(std::errc::broken_pipe);
    while (!bytes.empty()) {
        ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return posix_error(errno);
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return {};
}

std::optional<pid_t> ServiceRun::pid() const
{
    if (!process_)
        return std::nullopt;
    return process_->pid;
}

bool ServiceRun::is_running() const
{
    return process_ && process_->is_running();
}

bool ServiceRun::send_signal(int signal) const
{
    return process_ && process_->send_signal(signal);
}

void ServiceRun::handle_exit(ProcessExit exit)
{
    exit_ = exit;
    finish_if_ready();
    std::weak_ptr<ServiceRun> self = weak_from_this();
    queue_->post_after(kOutputGrace, [self] {
        if (auto r = self.lock())
            r->handle_fallback();
    });
}

void ServiceRun::handle_output_ended()
{
    output_ended_ = true;
    finish_if_ready();
}

void ServiceRun::handle_fallback()
{
    output_ended_ = true;
    finish_if_ready();
}

void ServiceRun::finish_if_ready()
{
    if (finished_ || !output_ended_ || !exit_)
        return;
    finished_ = true;
    on_exit(*exit_);
}

} // namespace vindo::launcher
