/*
 * Opens a pseudo-terminal, forks, and executes the chosen shell on the slave side while the hub
 * keeps the master side. The child reports a failed setup step or exec as an errno over a
 * close-on-exec pipe, and the parent reads that pipe before it goes on, so a shell that could not
 * start becomes an ordinary failed result. Once the shell runs, the parent makes the master
 * non-blocking, gives the session one descriptor and the reader thread another, and passes the
 * shell's pid through a shared slot.
 */
#include "terminal/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/login_env.hpp"
#include "terminal/reader.hpp"
#include "util/util.hpp"

namespace vindo::terminal {

namespace {

bool set_cloexec(int fd)
{
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// SIGKILL cannot be caught or ignored, so the wait ends; it is repeated when a signal interrupts
// it, because an unreaped shell would stay behind as a zombie.
void kill_and_reap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

// Called only in the forked child. _exit skips the exit handlers and stream buffers copied from
// the hub, which exit would run and flush a second time.
void report_and_exit(int pipe_fd, int err)
{
    [[maybe_unused]] auto n = ::write(pipe_fd, &err, sizeof err);
    ::_exit(127);
}

} // namespace

std::string terminal_shell(const ChildEnvironment& env)
{
    // SHELL is not tested for existence here: a wrong path makes execve fail, and that error comes
    // back through the report pipe.
    if (auto shell = env_value(env, "SHELL");
        shell && !shell->empty() && (*shell)[0] == '/' && shell->find('\0') == std::string::npos)
        return *shell;
    // Not every system has the default interactive shell of the desktop; the user's own comes first.
    std::string pw = password_database_shell();
    if (!pw.empty() && pw[0] == '/' && ::access(pw.c_str(), X_OK) == 0)
        return pw;
    if (::access("/bin/zsh", X_OK) == 0)
        return "/bin/zsh";
    return "/bin/sh";
}

int pty_child_setup()
{
    if (::setsid() < 0)
        return errno;
    // Only a session leader without a controlling terminal can take one, so setsid has to come
    // first.
    if (::ioctl(0, TIOCSCTTY, 0) < 0)
        return errno;
    return 0;
}

Result<std::shared_ptr<TerminalSession>> spawn_terminal(const std::string& tab_id, const std::string& folder,
    std::uint16_t cols, std::uint16_t rows, const ChildEnvironment& env, std::shared_ptr<EventBus> events)
{
    winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    int master_fd = -1, slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0)
        return fail(io_error(errno));
    UniqueFd master(master_fd), slave(slave_fd);
    if (!set_cloexec(master.get()) || !set_cloexec(slave.get()))
        return fail(io_error(errno));

    // Everything the child needs is prepared here: between fork and exec it may only make
    // async-signal-safe calls.
    const std::string shell = terminal_shell(env);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env)
        if (name != "TERM" && name != "COLORTERM" && name != "TERM_PROGRAM")
            env_text.push_back(name + "=" + value);
    env_text.push_back("TERM=xterm-256color");
    env_text.push_back("COLORTERM=truecolor");
    env_text.push_back("TERM_PROGRAM=VindoBrowser");
    // Pointers are taken only once env_text is complete, since a later push_back could move the
    // strings they point into.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = shell, arg1 = "-l";
    char* argv[] = { arg0.data(), arg1.data(), nullptr };

    // Numbers from 3 up keep these copies clear of descriptors 0 to 2, which dup2 overwrites in
    // the child.
    UniqueFd in(::fcntl(slave.get(), F_DUPFD_CLOEXEC, 3));
    if (in.get() < 0)
        return fail(io_error(errno));
    UniqueFd out(::fcntl(slave.get(), F_DUPFD_CLOEXEC, 3));
    if (out.get() < 0)
        return fail(io_error(errno));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(io_error(errno));
    UniqueFd report_read(report[0]), report_write(report[1]);

    const long open_max = ::sysconf(_SC_OPEN_MAX);
    pid_t pid = ::fork();
    if (pid < 0)
        return fail(io_error(errno));
    if (pid == 0) {
        // The hub ignores SIGPIPE and may block signals in its threads; the shell starts clean.
        struct sigaction dfl { };
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(slave.get(), 2) < 0)
            report_and_exit(report[1], errno);
        // dup2 onto the same number keeps close-on-exec (a hub started with its standard streams
        // closed may have been given the slave as descriptor 2).
        for (int fd = 0; fd < 3; ++fd)
            ::fcntl(fd, F_SETFD, 0);
        // The shell is the user's and outlives the hub: it must hold none of the hub's sockets or
        // files, whoever opened them and however. The report pipe stays open until the exec.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (long fd = 3; fd < open_max; ++fd)
                ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        if (::chdir(folder.c_str()) != 0)
            report_and_exit(report[1], errno);
        if (int err = pty_child_setup())
            report_and_exit(report[1], err);
        ::execve(shell.c_str(), argv, envp.data());
        report_and_exit(report[1], errno);
    }

    // With this write end still open, the read below would never see end of file after a
    // successful exec.
    report_write = UniqueFd();
    in = UniqueFd();
    out = UniqueFd();
    // While the hub held a slave open, the master would not report a hangup when the shell's side
    // closes.
    slave = UniqueFd();
    int child_error = 0;
    for (;;) {
        ssize_t n = ::read(report_read.get(), &child_error, sizeof child_error);
        if (n < 0 && errno == EINTR)
            continue;
        // A successful exec gives 0 bytes and so no error; a folder that vanished gives a whole
        // int, ENOENT, and the start fails.
        if (n != static_cast<ssize_t>(sizeof child_error))
            child_error = 0; // closed on exec: the shell runs
        break;
    }
    if (child_error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return fail(io_error(child_error));
    }

    // The flag belongs to the open file description, so the reader's duplicate made below is
    // non-blocking too.
    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        int err = errno;
        kill_and_reap(pid);
        return fail(io_error(err));
    }
    UniqueFd reader_fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    if (reader_fd.get() < 0) {
        int err = errno;
        kill_and_reap(pid);
        return fail(io_error(err));
    }

    auto session = std::make_shared<TerminalSession>();
    session->master = master.release();
    session->state.cols = cols;
    session->state.rows = rows;
    auto slot = std::make_shared<ShellSlot>();
    slot->shell = pid;

    try {
        // If the constructor throws, reader_fd still owns its descriptor and closes it on return.
        std::thread thread(terminal_thread_main, tab_id, session, slot, reader_fd.get(), std::move(events));
        reader_fd.release(); // the thread owns it now
        std::lock_guard lock(session->thread_mutex);
        session->reader = std::move(thread);
    } catch (const std::system_error& e) {
        std::optional<pid_t> shell_pid;
        {
            std::lock_guard lock(slot->mutex);
            shell_pid = slot->shell;
            slot->shell.reset();
        }
        if (shell_pid)
            kill_and_reap(*shell_pid);
        // The master has already left its UniqueFd, so this path closes it by hand and marks it
        // closed with -1.
        std::lock_guard lock(session->master_mutex);
        ::close(session->master);
        session->master = -1;
        return fail(io_error(e.code().value()));
    }
    return session;
}

} // namespace vindo::terminal
