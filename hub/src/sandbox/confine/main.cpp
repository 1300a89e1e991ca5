// vindo-sandbox: runs one program under a sandbox profile written by the hub.
//
//   vindo-sandbox [-w PID] [-g FD RECORD] [-t FOLDER] -p PROFILE program [args...]
//
// -w names the process that starts the launcher (the hub). The sandbox lives no longer than that
// process: when it ends, however it ends, the namespace init ends and the kernel kills everything
// in the sandbox. Without -w the launcher's parent at start is watched.
//
// -g hands over the hub's Landlock ruleset of the right to change entries outside the folders that
// hold guarded names (descriptor FD) and the record of what it was built from: used while the record
// still describes the disk, in place of a walk past every folder of the home on every command.
//
// -t names the agents' own temporary folder, which the program finds at /tmp (temporary_folder.hpp).
//
// The rules are enforced with kernel facilities before the program starts: a private mount
// namespace (inside a new user namespace when not run as root) in which every protected path is
// covered by an empty, read-only, inaccessible mount and every folder above a protected path is
// made a mount point (so it can be neither renamed nor removed); a new PID namespace with its own
// /proc, so other processes' open files are out of reach; all capabilities dropped and
// no_new_privs set, so the program cannot undo any of it; Landlock scoping where the kernel
// has it; and no Unix socket that could connect or send beyond the sandbox (socket_filter.hpp).
// When any of that is refused the launcher exits with status 125 and runs nothing.
//
// The program keeps the environment, working folder and process group it was given. A small init
// process (PID 1 of the new namespace) starts it, so the program itself is not a namespace init and
// receives the signals sent to its process group like any other process. The launcher reports the
// program's end faithfully: the same exit code, or death by the same signal.
//
// Ending the command ends the whole sandbox: when the launcher is killed, or when the group was
// asked to end (SIGTERM, SIGINT or SIGHUP, which reach the init too) and the program then ended,
// the init goes and takes every process left in the namespace with it, including those that left
// the process group or session.
// A program that simply finishes leaves its background processes running until they end or the
// watched process ends.

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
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
constexpr const char* kUsage = "usage: vindo-sandbox [-w PID] [-g FD RECORD] [-t FOLDER] -p PROFILE program [args...]";
constexpr std::chrono::milliseconds kEndingGrace { 1000 };

[[noreturn]] void refuse(const std::string& message)
{
    std::string line = "vindo-sandbox: " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    _exit(kLauncherFailure);
}

volatile sig_atomic_t g_end_requested = 0;

void noop_handler(int) { }

void end_handler(int)
{
    g_end_requested = 1;
}

// Signals that the hub sends to the whole process group. The launcher and the namespace init must
// outlive them (the program decides what they mean), so they catch them with a handler.
// A caught signal's disposition is reset by exec, so the program starts with the defaults.
constexpr int kGroupSignals[] = { SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGWINCH };

void catch_group_signals()
{
    struct sigaction sa { };
    sigemptyset(&sa.sa_mask);
    for (int s : kGroupSignals) {
        // The signals a stop or a time limit sends: once the program has ended, the rest of the
        // sandbox is ended with it.
        sa.sa_handler = s == SIGTERM || s == SIGINT || s == SIGHUP ? end_handler : noop_handler;
        ::sigaction(s, &sa, nullptr);
    }
}

int pidfd_open(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

// Whether the process behind a pidfd has ended (a pidfd polls readable then).
bool has_ended(int pidfd)
{
    pollfd p { pidfd, POLLIN, 0 };
    return ::poll(&p, 1, 0) > 0;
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
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::string error;
    if (!lock_down(confinement, error))
        refuse("sandbox_unavailable: " + error + "; refusing to run unprotected");
    ::execvp(argv[0], argv);
    int err = errno;
    std::string line = std::string("vindo-sandbox: ") + argv[0] + ": " + std::strerror(err) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    _exit(err == ENOENT ? 127 : 126);
}

// What the program's process needs from the init; it runs in the init's memory until it executes
// the program.
struct ProgramStart {
    const Confinement* confinement;
    char** argv;
    int report_fd;
    int child_events;
    int watched_fd;
    int launcher_fd;
};

[[noreturn]] void start_program(const ProgramStart& start)
{
    ::close(start.child_events);
    ::close(start.watched_fd);
    ::close(start.launcher_fd);
    run_program(*start.confinement, start.argv, start.report_fd);
}

// Starts the program's process in the init's memory, the init waiting until it has executed the
// program or ended: no page table is copied and no page copied on a write, which is most of what a
// start costs where page tables are dear (a busy machine, a virtual one). The process has its own
// descriptors; it never returns from here, and the heap it allocates from before the program runs
// is the init's, which waits meanwhile.
pid_t start_program_process(const ProgramStart& start)
{
    pid_t pid = ::vfork();
    if (pid == 0)
        start_program(start);
    return pid;
}

// The namespace's PID 1. Its end makes the kernel kill every process left in the namespace, so it
// ends as soon as the watched process (the hub) ends, or the launcher dies before the program has
// ended (a stop, a time limit or the hub killed the launcher).
[[noreturn]] void run_init(
    const Profile& profile, Confinement confinement, char** argv, int report_fd, int watched_fd, int launcher_fd)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The launcher may have died before the death signal was armed.
    if (has_ended(launcher_fd) || has_ended(watched_fd))
        _exit(kLauncherFailure);

    // Children's ends and the group's end signals arrive as reads, never between a check and a wait.
    sigset_t events;
    sigemptyset(&events);
    for (int sig : { SIGCHLD, SIGTERM, SIGINT, SIGHUP })
        sigaddset(&events, sig);
    ::sigprocmask(SIG_BLOCK, &events, nullptr);
    int child_events = ::signalfd(-1, &events, SFD_CLOEXEC | SFD_NONBLOCK);
    if (child_events < 0)
        init_fail(report_fd, std::string("signalfd: ") + std::strerror(errno));

    std::string error;
    if (!confine_mounts(profile, confinement, error))
        init_fail(report_fd, error);

    ProgramStart start { &confinement, argv, report_fd, child_events, watched_fd, launcher_fd };
    pid_t program = start_program_process(start);
    if (program < 0)
        init_fail(report_fd, std::string("vfork: ") + std::strerror(errno));
    // Only the program's lock-down uses the hub's ruleset and the temporary folder's descriptor;
    // nothing left in the sandbox holds them.
    if (confinement.outside_rules_fd >= 0)
        ::close(confinement.outside_rules_fd);
    if (confinement.temporary.own_fd >= 0)
        ::close(confinement.temporary.own_fd);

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
    std::optional<std::chrono::steady_clock::time_point> ending_since;
    for (;;) {
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0)
                _exit(0); // nothing left in the sandbox
            if (done == 0)
                break;
            if (done == program && !reported) {
                // Processes the program left behind keep running (as they would outside the
                // sandbox) until they end or the watched process ends; the launcher reports now.
                ::prctl(PR_SET_PDEATHSIG, 0);
                char msg[1 + sizeof(int)];
                msg[0] = 'S';
                std::memcpy(msg + 1, &status, sizeof(int));
                write_all(report_fd, msg, sizeof msg);
                ::close(report_fd);
                reported = true;
            }
        }
        // A stop or a time limit (the group's SIGTERM reached the init too) ends everything the
        // program started once the program has ended, also what left its group or session: a
        // SIGTERM to all, then, after a grace, the init's end kills the rest.
        if (reported && g_end_requested && !ending_since) {
            ::kill(-1, SIGTERM);
            ending_since = std::chrono::steady_clock::now();
        }
        if (ending_since && std::chrono::steady_clock::now() - *ending_since >= kEndingGrace)
            _exit(0);
        pollfd fds[3] = { { child_events, POLLIN, 0 }, { watched_fd, POLLIN, 0 }, { launcher_fd, POLLIN, 0 } };
        int rc = ::poll(fds, reported ? 2 : 3, ending_since || g_end_requested ? 50 : -1);
        if (rc < 0 && errno != EINTR)
            _exit(kLauncherFailure);
        if (rc > 0 && (fds[1].revents || (!reported && fds[2].revents)))
            _exit(kLauncherFailure); // the kernel ends everything else in the namespace
        signalfd_siginfo info;
        while (::read(child_events, &info, sizeof info) > 0)
            if (info.ssi_signo != SIGCHLD)
                g_end_requested = 1;
    }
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
    // The hub starts it through a descriptor, which names it after the number; the name tells the
    // sandbox's processes apart from the hub's other children.
    ::prctl(PR_SET_NAME, "vindo-sandbox", 0, 0, 0);
    int first = 1;
    pid_t watched = ::getppid();
    bool watched_named = false;
    if (argc > 2 && std::strcmp(argv[1], "-w") == 0) {
        char* end = nullptr;
        long pid = std::strtol(argv[2], &end, 10);
        if (!end || *end != '\0' || pid <= 0)
            refuse(kUsage);
        watched = static_cast<pid_t>(pid);
        watched_named = true;
        first = 3;
    }
    Confinement confinement;
    if (argc > first + 2 && std::strcmp(argv[first], "-g") == 0) {
        char* end = nullptr;
        long fd = std::strtol(argv[first + 1], &end, 10);
        if (!end || *end != '\0' || fd <= STDERR_FILENO || fd > INT_MAX
            || !vindo::sandbox::parse_outside_rules(argv[first + 2], confinement.outside_rules))
            refuse(kUsage);
        confinement.outside_rules_fd = static_cast<int>(fd);
        first += 3;
    }
    std::string own_temporary;
    if (argc > first + 1 && std::strcmp(argv[first], "-t") == 0) {
        own_temporary = argv[first + 1];
        first += 2;
    }
    if (argc < first + 3 || std::strcmp(argv[first], "-p") != 0)
        refuse(kUsage);

    Profile profile;
    std::string error;
    if (!parse_profile(argv[first + 1], profile, error))
        refuse("invalid sandbox profile: " + error);
    // The ruleset is the one descriptor kept beside the standard streams; no program inherits it.
    const int kept = confinement.outside_rules_fd;
    if (kept >= 0 && ::fcntl(kept, F_SETFD, FD_CLOEXEC) != 0)
        refuse(std::string("the ruleset handed over: ") + std::strerror(errno));

    // Nothing the caller may have left open reaches the program, apart from the standard streams.
    if (kept < 0) {
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
    } else {
        if (kept > 3)
            ::syscall(SYS_close_range, 3U, static_cast<unsigned>(kept - 1), 0U);
        ::syscall(SYS_close_range, static_cast<unsigned>(kept + 1), ~0U, 0U);
    }

    catch_group_signals();

    // The sandbox is tied to the watched process: checked after the pidfd is open, so a hub that
    // ended before cannot leave a sandbox running unwatched.
    int watched_fd = pidfd_open(watched);
    if (watched_fd < 0)
        refuse(errno_text("watch the starting process"));
    if ((watched_named && ::getppid() != watched) || has_ended(watched_fd))
        refuse("the process that started the sandbox has ended");
    int launcher_fd = pidfd_open(::getpid());
    if (launcher_fd < 0)
        refuse(errno_text("pidfd"));

    confinement.temporary.own = own_temporary;
    confinement.program = argv[first + 2];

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
        run_init(profile, std::move(confinement), argv + first + 2, report[1], watched_fd, launcher_fd);
    }
    ::close(report[1]);
    if (kept >= 0)
        ::close(kept);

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
        refuse("sandbox_unavailable: the agent sandbox could not be set up (" + message.substr(1)
            + "); refusing to run unprotected");
    // The init ended without a report: it was killed before the program ended.
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) { }
    if (WIFSIGNALED(status))
        exit_like(status);
    refuse("the sandbox ended before the program reported its exit");
}
