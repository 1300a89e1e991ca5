/*
 * Starts child processes with posix_spawn and follows them until they are reaped. spawn_process
 * prepares the environment, arguments, pipes and descriptor numbers and returns a Child, which
 * owns the hub's pipe ends, the pidfd and the duty to reap. run_process builds on both, feeding
 * input and collecting the two outputs under one optional deadline. status_ is set once the child
 * is reaped or handed to the Reaper; from then on Child's methods neither signal nor wait for the
 * pid, since the kernel may give that number to another process.
 */
#include "process/process.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/async.hpp"
#include "util/util.hpp"
#include "util/wait_check.hpp"

extern char** environ;

namespace vindo {

namespace {

// Owns one descriptor and closes it at the end of the scope, unless release() has passed it to
// another owner.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f)
        : fd(f)
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A close-on-exec pipe whose ends are never 0, 1 or 2 (the hub may run with a standard stream
// closed, and a dup2 onto the same number would leave the child's end close-on-exec).
bool make_pipe(Fd& read_end, Fd& write_end)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        // With 0 and 1 closed in the hub, pipe2 can return just those two; they then move to 3 and
        // 4, if these are free.
        if (p[i] <= 2) {
            int moved = ::fcntl(p[i], F_DUPFD_CLOEXEC, 3);
            // close may overwrite errno, and the caller reports the errno of the failed fcntl.
            int saved = errno;
            ::close(p[i]);
            if (moved < 0) {
                ::close(p[1 - i]);
                errno = saved;
                return false;
            }
            p[i] = moved;
        }
    }
    read_end.fd = p[0];
    write_end.fd = p[1];
    return true;
}

bool is_executable_file(const std::string& path)
{
    struct stat st { };
    // access() with X_OK also succeeds for a directory that may be entered, so the file type is
    // checked as well.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as the child's own PATH finds it.
std::string resolve_program(const std::string& program, const std::optional<std::string>& path_var)
{
    if (program.find('/') != std::string::npos || program.empty())
        return program;
    std::string path = path_var ? *path_var : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // "/a::/b" is searched as "/a", "." and "/b". The test is <= so that a trailing colon, as in
    // "/a:", still yields its empty last entry, which stands for the current folder.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate))
            return candidate;
        start = end + 1;
    }
    return program;
}

// Gives -1 where the kernel lacks the call; the users of pidfd_ then work with the pid instead.
int pidfd_open(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

// Resetting to -1 lets a descriptor be closed twice without hitting a number that has been reused
// meanwhile.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// With clear_env set, spawn_process starts from an empty environment. Names already in env_set
// stay unless `env` holds them too.
void set_child_environment(ChildCommand& command, const ChildEnvironment& env)
{
    command.clear_env = true;
    for (const auto& [name, value] : env)
        command.env_set[name] = value;
}

// A raw status of 256 gives code 1, and 9 gives signal 9. At most one of the two fields is set.
ExitStatus ExitStatus::from_wait_status(int status)
{
    ExitStatus s;
    if (WIFEXITED(status))
        s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        s.signal = WTERMSIG(status);
    return s;
}

// kill() takes -1 as every process the hub may signal and 0 as the hub's own group, so group ids
// up to 1 must be refused along with the real one.
bool is_own_process_group(pid_t pgid)
{
    return pgid <= 1 || pgid == ::getpgrp();
}

Child::Child(pid_t pid, int pidfd, int in, int out, int err, bool group, bool kill_on_drop)
    : pid_(pid)
    , pidfd_(pidfd)
    , in_(in)
    , out_(out)
    , err_(err)
    , group_(group)
    , kill_on_drop_(kill_on_drop)
{
}

// The assignment first releases what this object holds, so the member defaults must describe an
// empty Child.
Child::Child(Child&& o) noexcept
{
    *this = std::move(o);
}

Child& Child::operator=(Child&& o) noexcept
{
    if (this != &o) {
        release();
        // A pid of -1 and closed descriptors leave the source with nothing to kill or close in its
        // destructor.
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        group_ = o.group_;
        kill_on_drop_ = o.kill_on_drop_;
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child()
{
    release();
}

void Child::release()
{
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    // The kill comes before the pidfd is closed because it signals and waits through it. With
    // kill_on_drop off, the child is left running.
    if (pid_ > 0 && !status_ && kill_on_drop_)
        kill();
    close_fd(pidfd_);
    pid_ = -1;
}

// The caller now owns the descriptor and must close it. The result is -1 when there was no pipe or
// it was taken or closed before; the two methods below work alike.
int Child::take_stdin()
{
    return std::exchange(in_, -1);
}
int Child::take_stdout()
{
    return std::exchange(out_, -1);
}
int Child::take_stderr()
{
    return std::exchange(err_, -1);
}
void Child::close_stdin()
{
    close_fd(in_);
}

// For a status obtained outside this object: afterwards the pid is left alone, also by the
// destructor.
void Child::set_reaped(ExitStatus status)
{
    status_ = status;
}

namespace {

// A lane never waits for a child, however soon it may end: the test build stops at the call, so a
// wait that is short in the tests is not left to hold every client of the lane elsewhere.
void refuse_on_lane(const char* what)
{
    if (wait_check::enabled() && wait_check::on_lane())
        wait_check::fault_here(std::string("a child was waited for on a lane (") + what + ")");
}

} // namespace

// Blocks until the child ends and reaps it. Later calls return the stored status, since waitpid
// can deliver it only once. On an error status_ stays unset.
Result<ExitStatus> Child::wait()
{
    if (status_)
        return *status_;
    refuse_on_lane("wait");
    BlockingWait marked;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_)
            break;
        if (r < 0 && errno == EINTR)
            continue;
        return fail(io_error(errno));
    }
    status_ = ExitStatus::from_wait_status(status);
    return *status_;
}

// There are three outcomes: an error, an empty optional while the child runs, or its status.
// WNOHANG makes waitpid return 0 for a running child.
Result<std::optional<ExitStatus>> Child::try_wait()
{
    if (status_)
        return status_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail(io_error(errno));
    if (r == 0)
        return std::optional<ExitStatus> {};
    status_ = ExitStatus::from_wait_status(status);
    return status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit)
{
    // Refused on a lane whether or not the child has ended yet, so that the check does not depend
    // on the timing; marked only once it is a wait, so that a child already ended costs the pool
    // no thread.
    if (!status_ && limit.count() > 0)
        refuse_on_lane("wait_for");
    auto deadline = std::chrono::steady_clock::now() + limit;
    TRY_ASSIGN(auto ended, try_wait());
    if (ended || limit.count() <= 0)
        return ended;
    BlockingWait marked;
    for (;;) {
        TRY_ASSIGN(auto done, try_wait());
        if (done)
            return done;
        // Rounded down to whole milliseconds, so with 0.6 ms left the wait already ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::optional<ExitStatus> {};
        if (pidfd_ >= 0) {
            // A pidfd becomes readable when its process ends, so poll wakes at once. Steps of at
            // most 1000 ms keep a long limit within poll's int.
            pollfd p { pidfd_, POLLIN, 0 };
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (r < 0 && errno != EINTR)
                return fail(io_error(errno));
        } else {
            // Without a pidfd nothing wakes this thread, so it looks again every 10 ms, or sooner
            // when less time is left.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

void Child::signal_group(int sig)
{
    if (pid_ <= 0 || status_)
        return;
    // A child started with its own group or session has its pid as group id, so the negative pid
    // also reaches descendants that stayed in the group.
    if (group_ && !is_own_process_group(pid_)) {
        ::kill(-pid_, sig);
        return;
    }
    // The pidfd is bound to this one process. The plain kill below serves when there is no pidfd
    // or the call fails.
    if (pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0U) == 0)
        return;
    ::kill(pid_, sig);
}

void Child::signal_child(int sig)
{
    if (pid_ <= 0 || status_)
        return;
    if (pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0U) == 0)
        return;
    ::kill(pid_, sig);
}

Result<bool> Child::has_exited() const
{
    if (status_)
        return true;
    if (pid_ <= 0)
        return true;
    siginfo_t info {};
    int r;
    do {
        // WNOWAIT leaves the child unreaped, so wait() can still fetch its status. While the child
        // runs, waitid succeeds and si_pid stays 0.
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail(io_error(errno));
    return info.si_pid != 0;
}

// Returns as soon as the child ends within `grace`. Otherwise, or when that wait fails, SIGKILL
// follows and the wait has no limit. If this wait fails too, the result has neither code nor
// signal.
ExitStatus Child::terminate(std::chrono::milliseconds grace)
{
    if (status_)
        return *status_;
    signal_group(SIGTERM);
    auto done = wait_for(grace);
    if (done && *done)
        return **done;
    signal_group(SIGKILL);
    auto st = wait();
    return st ? *st : ExitStatus {};
}

namespace {

// Reaps, one after another, the killed children that were not waited for (on a lane, or past the
// time given): SIGKILL ends them, but the kernel may take its time over one (in uninterruptible
// sleep, or dumping its memory).
class Reaper {
public:
    static Reaper& instance()
    {
        // Never destroyed: children may be handed over while static destructors run.
        static Reaper* reaper = new Reaper;
        return *reaper;
    }
    // Must return quickly, as lanes call it: run() waits for children outside the lock, so the
    // lock is held only for work on the queue. The first pid starts the thread.
    void hand_over(pid_t pid)
    {
        std::lock_guard lock(m_);
        pids_.push_back(pid);
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        cv_.notify_one();
    }

private:
    [[noreturn]] void run()
    {
        for (;;) {
            pid_t pid = -1;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !pids_.empty(); });
                pid = pids_.front();
                pids_.pop_front();
            }
            // The status is dropped, since reap_killed has already recorded one. A child that is
            // slow to end holds up the reaping of those queued behind it.
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<pid_t> pids_;
    std::thread thread_;
};

} // namespace

// SIGKILL must have been sent before, or a child that lives on would block the reaper's thread. On
// a lane `limit` is not used; the child gets a single check.
void Child::reap_killed(std::chrono::milliseconds limit)
{
    if (pid_ <= 0 || status_)
        return;
    if (!wait_check::on_lane()) {
        auto ended = wait_for(limit);
        if (!ended || *ended)
            return;
    } else if (auto ended = try_wait(); !ended || *ended) {
        return;
    }
    Reaper::instance().hand_over(pid_);
    // The raw status 9 decodes to signal 9. It is recorded before the child is known to be gone,
    // because the pid now belongs to the reaper and this object must not touch it again.
    status_ = ExitStatus::from_wait_status(SIGKILL);
}

void Child::kill()
{
    if (pid_ <= 0 || status_)
        return;
    signal_group(SIGKILL);
    // On a lane waiting is refused, so a child that has not ended yet goes to the reaper.
    if (wait_check::on_lane())
        reap_killed(std::chrono::milliseconds(0));
    else
        (void)wait();
}

// Must match the order in which spawn_process fills `passed`: program_fd first, if given, then the
// inherited ones. With a program_fd, index 0 is kChildProgramFd + 1. Descriptors up to 2 are not
// passed on this way, so they must not be counted.
int child_fd(const ChildCommand& command, std::size_t index)
{
    return kChildProgramFd + (command.program_fd > STDERR_FILENO ? 1 : 0) + static_cast<int>(index);
}

Result<Child> spawn_process(const ChildCommand& command)
{
    // A child that stops reading must not kill the hub through a write to its pipe.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    // The child's environment.
    std::map<std::string, std::string> env;
    if (!command.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq == std::string_view::npos)
                continue;
            env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    }
    // Removal comes before setting, so a name in both env_remove and env_set ends up set.
    for (const auto& name : command.env_remove)
        env.erase(name);
    for (const auto& [k, v] : command.env_set)
        env[k] = v;
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [k, v] : env)
        env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into the strings of env_text, which must stay unchanged until posix_spawn has
    // returned. argv and argv_text depend on each other in the same way.
    for (auto& s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::optional<std::string> path_var;
    if (auto it = env.find("PATH"); it != env.end())
        path_var = it->second;
    std::string program = resolve_program(command.program, path_var);
    std::vector<std::string> argv_text;
    // The child sees the name as the caller gave it as argv[0], while the resolved path is what
    // gets executed.
    argv_text.push_back(command.program);
    for (const auto& a : command.args)
        argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_text)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // The child's ends in_r, out_w and err_w close when this function returns. A write end left
    // open in the hub would keep reads from ever reaching the end of the output.
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if ((command.in == Stdio::Pipe && !make_pipe(in_r, in_w))
        || (command.out == Stdio::Pipe && !make_pipe(out_r, out_w))
        || (command.err == Stdio::Pipe && !make_pipe(err_r, err_w)))
        return fail(io_error(errno));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Frees both objects on each return below, the EMFILE one included.
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup()
        {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup { &actions, &attr };

    // A mode other than Null or Pipe adds no action, so the child shares the hub's own stream.
    auto setup_stream = [&](Stdio mode, int target, int child_end, int flags) {
        if (mode == Stdio::Null)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
        else if (mode == Stdio::Pipe)
            posix_spawn_file_actions_adddup2(&actions, child_end, target);
    };
    setup_stream(command.in, 0, in_r.fd, O_RDONLY);
    setup_stream(command.out, 1, out_w.fd, O_WRONLY);
    setup_stream(command.err, 2, err_w.fd, O_WRONLY);
    if (command.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
    // Close-on-exec is not enough: a library may open a descriptor without it, and another thread
    // may hold one for a moment before setting it. The descriptors passed on go to the lowest
    // numbers above the standard streams (by way of numbers above all of them, so none is overwritten
    // before it is moved), and one action closes all the rest, however many the hub holds.
    std::vector<int> passed;
    if (command.program_fd > STDERR_FILENO)
        passed.push_back(command.program_fd);
    for (int fd : command.inherited_fds)
        if (fd > STDERR_FILENO)
            passed.push_back(fd);
    // With program_fd 7 and one inherited descriptor 5, first_closed is 5 and `above` is 7: copies
    // go to 8 and 9, from there to 3 and 4, and all from 5 up are closed.
    const int first_closed = STDERR_FILENO + 1 + static_cast<int>(passed.size());
    if (!passed.empty()) {
        const int above = std::max(*std::max_element(passed.begin(), passed.end()), first_closed);
        // The highest number used is above + count, 9 in that example, and it has to lie below the
        // limit on open files.
        if (static_cast<long>(above) + static_cast<long>(passed.size()) >= ::sysconf(_SC_OPEN_MAX))
            return fail(io_error(EMFILE));
        for (std::size_t i = 0; i < passed.size(); ++i)
            posix_spawn_file_actions_adddup2(&actions, passed[i], above + 1 + static_cast<int>(i));
        for (std::size_t i = 0; i < passed.size(); ++i)
            posix_spawn_file_actions_adddup2(
                &actions, above + 1 + static_cast<int>(i), STDERR_FILENO + 1 + static_cast<int>(i));
    }
    // File actions run in the order they were added, so this one comes last; earlier it would
    // close the sources of the copies.
    posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);

    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A session leader already leads a new group, and setpgid fails on it, so only one of the two
    // flags is set.
    if (command.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (command.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means that the child's own pid becomes the group id, which signal_group relies
        // on.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    // The hub ignores SIGPIPE (and may catch others); children start with every default.
    sigset_t defaults;
    sigfillset(&defaults);
    // The handling of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A signal mask survives exec: without this, signals blocked in the calling thread would stay
    // blocked in the child.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0)
        return fail(io_error(rc));
    // The pid cannot have passed to another process yet, as the child is not reaped. A failure is
    // accepted, since Child also works without a pidfd.
    int pidfd = pidfd_open(pid);
    return Child(pid, pidfd, in_w.release(), out_r.release(), err_r.release(),
        command.new_process_group || command.new_session, command.kill_on_drop);
}

// One loop serves all three streams: a child stuck on a full output pipe stops reading its input,
// so writing everything first could block both sides for good. An early return drops `child`, and
// kill_on_drop then decides whether it goes on running.
Result<ProcessOutput> run_process(
    ChildCommand command, std::string_view input, std::optional<std::chrono::milliseconds> deadline)
{
    auto give_up_at = std::chrono::steady_clock::now() + deadline.value_or(std::chrono::milliseconds(0));
    command.in = Stdio::Pipe;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    TRY_ASSIGN(Child child, spawn_process(command));
    // A blocking write of more than the pipe has room for would hold the loop, and with it the
    // reads and the deadline.
    for (int fd : { child.stdin_fd(), child.stdout_fd(), child.stderr_fd() })
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The child's whole run is a wait of this thread: on the blocking pool, others take its place.
    BlockingWait waiting;

    ProcessOutput result;
    std::size_t written = 0;
    // The child then sees the end of its input at once.
    if (input.empty())
        child.close_stdin();
    char buf[65536];
    for (;;) {
        pollfd fds[3];
        int n = 0;
        int in_idx = -1, out_idx = -1, err_idx = -1;
        if (child.stdin_fd() >= 0) {
            in_idx = n;
            fds[n++] = { child.stdin_fd(), POLLOUT, 0 };
        }
        if (child.stdout_fd() >= 0) {
            out_idx = n;
            fds[n++] = { child.stdout_fd(), POLLIN, 0 };
        }
        if (child.stderr_fd() >= 0) {
            err_idx = n;
            fds[n++] = { child.stderr_fd(), POLLIN, 0 };
        }
        // Reached when the input is closed and both outputs have ended, which can be before the
        // child itself ends.
        if (n == 0)
            break;
        int wait_ms = -1;
        if (deadline) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                child.kill();
                return fail(
                    "timeout", "The process did not finish within " + std::to_string(deadline->count() / 1000) + " s");
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
            if (errno == EINTR)
                continue;
            return fail(io_error(errno));
        }
        // Any event counts, not just POLLOUT: when the child has closed its end, poll reports an
        // error, and the write turns it into EPIPE.
        if (in_idx >= 0 && fds[in_idx].revents) {
            ssize_t w = ::write(child.stdin_fd(), input.data() + written, input.size() - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
                if (written == input.size())
                    child.close_stdin();
            } else if (w < 0 && errno == EPIPE) {
                // The child stopped reading; its own report (exit status, standard error) says why.
                child.close_stdin();
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                return fail(io_error(errno));
            }
        }
        // Reads at most 65536 bytes a turn, so a child that writes without pause cannot keep the
        // loop from the other streams or the deadline. A read of 0 is the end of the stream, which
        // is then closed and no longer polled.
        auto drain = [&](int idx, std::string& into, int which) -> Result<void> {
            if (idx < 0 || !fds[idx].revents)
                return {};
            int fd = which == 1 ? child.stdout_fd() : child.stderr_fd();
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                into.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0) {
                ::close(which == 1 ? child.take_stdout() : child.take_stderr());
            } else if (errno != EAGAIN && errno != EINTR) {
                return fail(io_error(errno));
            }
            return {};
        };
        TRY(drain(out_idx, result.out, 1));
        TRY(drain(err_idx, result.err, 2));
    }
    child.close_stdin();
    if (deadline) {
        auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
        // The child gets what is left of the deadline to end. With nothing left, a limit of 0
        // still checks once, so a child that has already ended is not reported as a timeout.
        TRY_ASSIGN(auto done, child.wait_for(std::max(left, std::chrono::milliseconds(0))));
        if (!done) {
            child.kill();
            return fail(
                "timeout", "The process did not finish within " + std::to_string(deadline->count() / 1000) + " s");
        }
        result.status = *done;
        return result;
    }
    TRY_ASSIGN(result.status, child.wait());
    return result;
}

} // namespace vindo
