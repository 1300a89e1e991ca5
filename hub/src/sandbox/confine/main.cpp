// vindo-sandbox: runs one program under a sandbox profile written by the hub.
//
//   vindo-sandbox -p PROFILE program [args...]
//
// The rules are enforced with kernel facilities before the program starts: a private mount
// namespace (inside a new user namespace when not run as root) in which every protected path is
// covered by an empty, read-only, inaccessible mount and every folder above a protected path is
// made a mount point (so it can be neither renamed nor removed); a new PID namespace with its own
// /proc, so other processes' open files are out of reach; all capabilities dropped and
// no_new_privs set, so the program cannot undo any of it; and Landlock scoping where the kernel
// has it. When any of that is refused the launcher exits with status 125 and runs nothing.
//
// The program keeps the environment, working folder and process group it was given. A small init
// process (PID 1 of the new namespace) starts it, so the program itself is not a namespace init and
// receives the signals sent to its process group like any other process. The launcher reports the
// program's end faithfully: the same exit code, or death by the same signal.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/confine/confine.hpp"
#include "sandbox/confine/profile.hpp"

extern char** environ;

namespace {

using namespace vindo::sandbox_launcher;

constexpr int kLauncherFailure = 125;

[[noreturn]] void refuse(const std::string& message)
{
    std::string line = "vindo-sandbox: " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    _exit(kLauncherFailure);
}

void noop_handler(int) { }

// Signals that the hub sends to the whole process group. The launcher and the namespace init must
// outlive them (the program decides what they mean), so they catch them with an empty handler.
// A caught signal's disposition is reset by exec, so the program starts with the defaults.
constexpr int kGroupSignals[] = { SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGWINCH };

void catch_group_signals()
{
    struct sigaction sa { };
    sa.sa_handler = noop_handler;
    sigemptyset(&sa.sa_mask);
    for (int s : kGroupSignals)
        ::sigaction(s, &sa, nullptr);
}

bool write_all(int fd, const void* data, std::size_t size)
{
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_text_file(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    ::close(fd);
    return ok;
}

// Reproduces the program's end in the launcher's own exit.
[[noreturn]] void exit_like(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // The program may already have dumped core; the launcher must not add a second one.
        struct rlimit no_core {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), sig);
        // Only reached for a signal whose default action does not end a process.
        _exit(128 + sig);
    }
    _exit(kLauncherFailure);
}

// Message protocol from the namespace init to the launcher, over a pipe:
//   'E' followed by a text: the sandbox could not be set up; nothing ran.
//   'S' followed by the program's raw wait status (int): the program ended.
[[noreturn]] void init_fail(int report_fd, const std::string& message)
{
    std::string msg = "E" + message;
    write_all(report_fd, msg.data(), msg.size());
    _exit(kLauncherFailure);
}

[[noreturn]] void run_program(const Confinement& confinement, char** argv, int report_fd)
{
    ::close(report_fd);
    std::string error;
    if (!lock_down(confinement, error))
        refuse("sandbox_unavailable: " + error + "; refusing to run unprotected");
    ::execvp(argv[0], argv);
    int err = errno;
    std::string line = std::string("vindo-sandbox: ") + argv[0] + ": " + std::strerror(err) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    _exit(err == ENOENT ? 127 : 126);
}

[[noreturn]] void run_init(const Profile& profile, char** argv, int report_fd)
{
    // If the launcher dies (it is killed with its group), everything in the namespace goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Confinement confinement;
    std::string error;
    if (!confine_mounts(profile, confinement, error))
        init_fail(report_fd, error);

    pid_t program = ::fork();
    if (program < 0)
        init_fail(report_fd, std::string("fork: ") + std::strerror(errno));
    if (program == 0)
        run_program(confinement, argv, report_fd);

    // The init must not keep the caller's pipes open: once the program has ended, only processes
    // that still hold them should delay the end of the caller's reads.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        if (devnull > STDERR_FILENO)
            ::close(devnull);
    }

    bool reported = false;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(-1, &status, 0);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            break; // no children left
        }
        if (done == program && !reported) {
            // Processes the program left behind keep running (as they would outside the sandbox)
            // until they end or their process group is killed; the launcher reports now.
            ::prctl(PR_SET_PDEATHSIG, 0);
            char msg[1 + sizeof(int)];
            msg[0] = 'S';
            std::memcpy(msg + 1, &status, sizeof(int));
            write_all(report_fd, msg, sizeof msg);
            ::close(report_fd);
            reported = true;
        }
    }
    _exit(0);
}

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

[[noreturn]] void unavailable(const std::string& why)
{
    refuse("sandbox_unavailable: the agent sandbox needs kernel namespaces (" + why + "); refusing to run unprotected");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[1], "-p") != 0)
        refuse("usage: vindo-sandbox -p PROFILE program [args...]");

    Profile profile;
    std::string error;
    if (!parse_profile(argv[2], profile, error))
        refuse("invalid sandbox profile: " + error);

    // Nothing the caller may have left open reaches the program, apart from the standard streams.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);

    catch_group_signals();

    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    int flags = CLONE_NEWNS | CLONE_NEWPID;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0)
        unavailable(errno_text("unshare"));
    if (uid != 0) {
        // Keep the caller's own identity inside the namespace, so the program's files stay its own.
        if (!write_text_file("/proc/self/setgroups", "deny"))
            unavailable(errno_text("setgroups"));
        if (!write_text_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
            unavailable(errno_text("uid_map"));
        if (!write_text_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            unavailable(errno_text("gid_map"));
    }

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        refuse(errno_text("pipe"));

    pid_t init = ::fork();
    if (init < 0)
        unavailable(errno_text("fork"));
    if (init == 0) {
        ::close(report[0]);
        run_init(profile, argv + 3, report[1]);
    }
    ::close(report[1]);

    std::string message;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(report[0], buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        message.append(buf, static_cast<std::size_t>(n));
        if (message[0] == 'S' && message.size() >= 1 + sizeof(int))
            break;
    }
    if (!message.empty() && message[0] == 'S' && message.size() >= 1 + sizeof(int)) {
        int status = 0;
        std::memcpy(&status, message.data() + 1, sizeof(int));
        exit_like(status);
    }
    if (!message.empty() && message[0] == 'E')
        unavailable(message.substr(1));
    // The init ended without a report: it was killed before the program ended.
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) { }
    if (WIFSIGNALED(status))
        exit_like(status);
    refuse("the sandbox ended before the program reported its exit");
}
