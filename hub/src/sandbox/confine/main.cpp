// vindo-sandbox: runs one program under a sandbox profile written by the hub.
//
//   vindo-sandbox [-w PID] [-g FD RECORD] [-t FOLDER] [-d FOLDER] [-c FD]... [-F FD] -p PROFILE program [args...]
//   vindo-sandbox -w PID -g FD RECORD -t FOLDER [-d FOLDER] -s FD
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
// -d names the hub's folder that each command's /dev is made from (confine.hpp).
//
// -c hands over the cgroup.procs file of one of the chat's groups, which the command joins with
// every process it makes (kernel_state.hpp).
//
// -F hands over a connection to a forker (forker.hpp) that holds the domain this command would
// build: where the command's confinement is the one the forker stands for, the program's process
// comes from it. -s makes this process that forker, serving the launches that come in over FD.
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
// receives the signals sent to its process group like any other process. Where a forker starts it,
// it leads a session of its own and the launcher passes on to it the signals the group receives.
// The launcher reports the program's end faithfully: the same exit code, or death by the same signal.
//
// Ending the command ends the whole sandbox: when the launcher is killed, or when the group was
// asked to end (SIGTERM, SIGINT or SIGHUP, which reach the init too) and the program then ended,
// the init goes and takes every process left in the namespace with it, including those that left
// the process group or session.
// A program that simply finishes leaves its background processes running until they end or the
// watched process ends.

#include <algorithm>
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
#include <sys/mman.h>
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
#include "sandbox/confine/forker.hpp"
#include "sandbox/confine/kernel_state.hpp"
#include "sandbox/confine/profile.hpp"
#include "sandbox/entry_guard.hpp"

extern char** environ;

namespace {

using namespace vindo::sandbox_launcher;

constexpr int kLauncherFailure = 125;
constexpr const char* kUsage
    = "usage: vindo-sandbox [-w PID] [-g FD RECORD] [-t FOLDER] [-d FOLDER] [-c FD]... [-F FD] -p PROFILE "
      "program [args...] | -s FD";
constexpr std::chrono::milliseconds kEndingGrace { 1000 };

[[noreturn]] void refuse(const std::string& message)
{
    std::string line = "vindo-sandbox: " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    _exit(kLauncherFailure);
}

volatile sig_atomic_t g_end_requested = 0;
// The cgroup.procs files of the chat's groups (see kernel_state.hpp), which a forker's program
// joins too.
std::vector<int> g_groups;
// The group's signals the launcher has caught and not yet passed on to a forker's program.
volatile sig_atomic_t g_pending = 0;

void noop_handler(int sig)
{
    if (sig != SIGPIPE) // the launcher's own broken pipe, never the group's
        g_pending = g_pending | (1 << sig);
}

void end_handler(int sig)
{
    g_end_requested = 1;
    g_pending = g_pending | (1 << sig);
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

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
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
    if (!limit_tasks(error) || !lock_down(confinement, error))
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
// ended (a stop, a time limit or the hub killed the launcher). Where a forker starts the program,
// the program is not its child: the launcher tells it of the program's end over `ended_fd`.
[[noreturn]] void run_init(const Profile& profile, Confinement confinement, char** argv, int report_fd, int watched_fd,
    int launcher_fd, const ForkerHello* hello, int forker)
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

    const bool forked = hello && forker_fits(confinement, *hello);
    pid_t program = -1;
    int ended_fd = -1;
    if (forked) {
        // The forker starts the program in this namespace's mounts and PID namespace, with the
        // command's streams, and says here when it has ended.
        ProgramRequest request { confinement.working_folder, confinement.umask, {}, {} };
        for (char** a = argv; *a; ++a)
            request.argv.emplace_back(*a);
        for (char** e = environ; *e; ++e)
            request.env.emplace_back(*e);
        const std::string text = request_text(request);
        int ended[2];
        int memfd = static_cast<int>(::syscall(SYS_memfd_create, "vindo-request", MFD_CLOEXEC));
        if (memfd < 0 || !write_all(memfd, text.data(), text.size()) || ::pipe2(ended, O_CLOEXEC) != 0)
            init_fail(report_fd, errno_text("memfd"));
        std::vector<int> fds;
        for (const char* ns : { "/proc/self/ns/mnt", "/proc/self/ns/pid", "/proc/self/ns/ipc", "/proc/self/ns/uts" }) {
            int fd = ::open(ns, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                init_fail(report_fd, errno_text(ns));
            fds.push_back(fd);
        }
        const std::vector<int> namespaces = fds;
        fds = { namespaces[0], namespaces[1], STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, memfd, ended[1],
            namespaces[2], namespaces[3] };
        fds.insert(fds.end(), g_groups.begin(), g_groups.end());
        if (!send_message(forker, "R", fds))
            init_fail(report_fd, errno_text("hand the program to the forker"));
        for (int fd : namespaces)
            ::close(fd);
        for (int fd : { memfd, ended[1], forker })
            ::close(fd);
        ended_fd = ended[0];
        if (!write_all(report_fd, "G", 1))
            _exit(kLauncherFailure);
        // The launcher's end is watched through its pidfd, which orders it after its word that the
        // program ended: a death signal could still come after that word and take the program's
        // background processes with the init.
        ::prctl(PR_SET_PDEATHSIG, 0);
        if (has_ended(launcher_fd))
            _exit(kLauncherFailure);
    } else {
        if (forker >= 0)
            ::close(forker);
        ProgramStart start { &confinement, argv, report_fd, child_events, watched_fd, launcher_fd };
        program = start_program_process(start);
        if (program < 0)
            init_fail(report_fd, std::string("vfork: ") + std::strerror(errno));
    }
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
    auto program_ended = [&] {
        // Processes the program left behind keep running (as they would outside the sandbox) until
        // they end or the watched process ends.
        ::prctl(PR_SET_PDEATHSIG, 0);
        reported = true;
    };
    std::optional<std::chrono::steady_clock::time_point> ending_since;
    for (;;) {
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0 && (!forked || reported))
                _exit(0); // nothing left in the sandbox
            if (done <= 0)
                break;
            if (done == program && !reported) {
                char msg[1 + sizeof(int)];
                msg[0] = 'S';
                std::memcpy(msg + 1, &status, sizeof(int));
                write_all(report_fd, msg, sizeof msg);
                ::close(report_fd);
                program_ended();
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
        pollfd fds[4] = { { child_events, POLLIN, 0 }, { watched_fd, POLLIN, 0 }, { launcher_fd, POLLIN, 0 },
            { ended_fd, POLLIN, 0 } };
        const nfds_t watching = reported ? 2 : forked ? 4 : 3;
        int rc = ::poll(fds, watching, ending_since || g_end_requested ? 50 : -1);
        if (rc < 0 && errno != EINTR)
            _exit(kLauncherFailure);
        if (rc > 0 && watching == 4 && fds[3].revents) {
            char c = 0;
            const ssize_t n = ::read(ended_fd, &c, 1);
            if (n == 1 && c == 'S') {
                ::close(ended_fd);
                ::close(report_fd);
                program_ended();
                continue;
            }
            if (n == 0) { // the launcher is going: its end is seen next
                ::close(ended_fd);
                ended_fd = -1;
            }
        }
        if (rc > 0 && (fds[1].revents || (!reported && fds[2].revents)))
            _exit(kLauncherFailure); // the kernel ends everything else in the namespace
        signalfd_siginfo info;
        while (::read(child_events, &info, sizeof info) > 0)
            if (info.ssi_signo != SIGCHLD)
                g_end_requested = 1;
    }
}

[[noreturn]] void unavailable(const std::string& why)
{
    refuse("sandbox_unavailable: the agent sandbox needs kernel namespaces (" + why + "); refusing to run unprotected");
}

// In a user namespace just made: the caller's own identity inside it, so the program's files stay
// its own.
void map_own_identity(uid_t uid, gid_t gid)
{
    if (!write_text_file("/proc/self/setgroups", "deny"))
        unavailable(errno_text("setgroups"));
    if (!write_text_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
        unavailable(errno_text("uid_map"));
    if (!write_text_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        unavailable(errno_text("gid_map"));
}

// Reads one message of the init's (see init_fail): false at the end of the pipe before a whole one.
bool read_report(int fd, std::string& message)
{
    message.clear();
    char buf[4096];
    for (;;) {
        if (!message.empty()) {
            if (message[0] == 'S' && message.size() >= 1 + sizeof(int))
                return true;
            if (message[0] == 'G')
                return true;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !message.empty() && message[0] == 'E';
        message.append(buf, static_cast<std::size_t>(n));
    }
}

// The forker's first word on a launch: what its domain stands for. Waited for briefly: a forker
// still making its domain, or gone, leaves the command to start as without one.
bool read_hello(int forker, ForkerHello& hello, int& user_ns)
{
    pollfd p { forker, POLLIN, 0 };
    std::string payload;
    std::vector<int> fds;
    if (::poll(&p, 1, 2000) != 1 || !receive_message(forker, payload, fds))
        return false;
    const bool ok = payload.size() > 1 && payload[0] == 'H' && parse_hello(payload.substr(1), hello)
        && (fds.size() == 1 || (::getuid() == 0 && fds.empty()));
    if (ok && !fds.empty())
        user_ns = fds[0];
    else
        close_descriptors(fds);
    return ok;
}

// The launcher's part where the forker starts the program (the init has asked it to): passes on the
// group's signals to the program's group until the program has ended, then ends as it did.
[[noreturn]] void run_through_forker(int forker)
{
    // The group's signals wait while a message is handled and arrive only in ppoll.
    sigset_t group, previous;
    sigemptyset(&group);
    for (int s : kGroupSignals)
        sigaddset(&group, s);
    ::sigprocmask(SIG_BLOCK, &group, &previous);
    pid_t program = -1;
    for (;;) {
        if (program > 0 && g_pending) {
            const int pending = g_pending;
            g_pending = 0;
            for (int s : kGroupSignals)
                if (pending & (1 << s))
                    ::kill(-program, s);
        }
        pollfd p { forker, POLLIN, 0 };
        int rc = ::ppoll(&p, 1, nullptr, &previous);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            refuse(errno_text("poll"));
        std::string message;
        std::vector<int> unwanted;
        if (!receive_message(forker, message, unwanted))
            refuse("the forker ended before the program reported its exit");
        close_descriptors(unwanted);
        if (message.size() > 1 && message[0] == 'P') {
            program = static_cast<pid_t>(std::strtol(message.c_str() + 1, nullptr, 10));
        } else if (message.size() == 1 + sizeof(int) && message[0] == 'S') {
            int status = 0;
            std::memcpy(&status, message.data() + 1, sizeof status);
            exit_like(status);
        } else if (!message.empty() && message[0] == 'E') {
            refuse("sandbox_unavailable: the program could not be started (" + message.substr(1)
                + "); refusing to run unprotected");
        }
    }
}

// The forker: set up from the same options as a command, restricted once, serving launches.
[[noreturn]] void serve(pid_t watched, Confinement confinement, int control)
{
    int watched_fd = pidfd_open(watched);
    if (watched_fd < 0 || ::getppid() != watched || has_ended(watched_fd))
        refuse("the process that started the forker has ended");
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        refuse(errno_text("getcwd"));
    confinement.working_folder = cwd;
    if (confinement.outside_rules_fd < 0 || confinement.outside_rules.no_create.empty())
        refuse("a forker needs the hub's ruleset");
    if (!open_own_temporary_folder(confinement.temporary.own, confinement.temporary))
        refuse("a forker needs the agents' own temporary folder");
    // The user namespace every command of this forker's is made in (see forker.hpp).
    int user_ns = -1;
    // Read before the namespace is made, where they would read as the overflow identity.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER) != 0) {
        if (uid != 0)
            unavailable(errno_text("user namespace"));
    } else {
        map_own_identity(uid, gid);
        user_ns = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
        if (user_ns < 0)
            refuse(errno_text("/proc/self/ns/user"));
    }
    confinement.use_outside_rules = true;
    confinement.no_create_folders = confinement.outside_rules.no_create;
    // Each command's /dev/shm is made below this folder, which must hold the right for it.
    std::string error;
    if (confinement.dev_folder.empty()
        || !vindo::sandbox::allow_changing_entries_in(confinement.outside_rules_fd, confinement.dev_folder, error))
        refuse("a forker needs the folder /dev is made from" + (error.empty() ? "" : ": " + error));
    run_forker(confinement, control, watched_fd, user_ns);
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
    auto number = [&](const char* text, long low) {
        char* end = nullptr;
        long value = std::strtol(text, &end, 10);
        if (!end || *end != '\0' || value < low || value > INT_MAX)
            refuse(kUsage);
        return static_cast<int>(value);
    };
    if (argc > 2 && std::strcmp(argv[1], "-w") == 0) {
        watched = static_cast<pid_t>(number(argv[2], 1));
        watched_named = true;
        first = 3;
    }
    Confinement confinement;
    if (argc > first + 2 && std::strcmp(argv[first], "-g") == 0) {
        confinement.outside_rules_fd = number(argv[first + 1], STDERR_FILENO + 1);
        if (!vindo::sandbox::parse_outside_rules(argv[first + 2], confinement.outside_rules))
            refuse(kUsage);
        first += 3;
    }
    std::string own_temporary;
    if (argc > first + 1 && std::strcmp(argv[first], "-t") == 0) {
        own_temporary = argv[first + 1];
        first += 2;
    }
    if (argc > first + 1 && std::strcmp(argv[first], "-d") == 0) {
        confinement.dev_folder = argv[first + 1];
        first += 2;
    }
    std::vector<int> groups;
    while (argc > first + 1 && std::strcmp(argv[first], "-c") == 0) {
        groups.push_back(number(argv[first + 1], STDERR_FILENO + 1));
        first += 2;
    }
    int forker = -1;
    if (argc > first + 1 && std::strcmp(argv[first], "-F") == 0) {
        forker = number(argv[first + 1], STDERR_FILENO + 1);
        first += 2;
    }
    int control = -1;
    if (argc == first + 2 && std::strcmp(argv[first], "-s") == 0)
        control = number(argv[first + 1], STDERR_FILENO + 1);
    else if (argc < first + 3 || std::strcmp(argv[first], "-p") != 0)
        refuse(kUsage);

    Profile profile;
    std::string error;
    if (control < 0 && !parse_profile(argv[first + 1], profile, error))
        refuse("invalid sandbox profile: " + error);
    // The ruleset and the forker's connection are the descriptors kept beside the standard streams;
    // no program inherits them.
    std::vector<int> kept = groups;
    for (int fd : { confinement.outside_rules_fd, forker, control })
        if (fd >= 0)
            kept.push_back(fd);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (int fd : kept)
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            refuse(std::string("a descriptor handed over: ") + std::strerror(errno));

    // Nothing the caller may have left open reaches the program, apart from the standard streams.
    unsigned from = 3;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from)
            ::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0U);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, from, ~0U, 0U);

    confinement.temporary.own = own_temporary;
    if (control >= 0)
        serve(watched, std::move(confinement), control);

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

    confinement.program = argv[first + 2];
    // The chat's groups before anything of the command is started: every process of it is theirs.
    if (std::string error; !join_groups(groups, error))
        refuse("sandbox_unavailable: " + error + "; refusing to run unprotected");
    g_groups = groups;

    ForkerHello hello;
    int forker_user_ns = -1;
    const bool with_forker = forker >= 0 && read_hello(forker, hello, forker_user_ns);

    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    // With a forker, the command's namespaces are made in the forker's user namespace, which maps
    // the same identity.
    if (forker_user_ns >= 0 && ::setns(forker_user_ns, CLONE_NEWUSER) != 0)
        unavailable(errno_text("join the forker's user namespace"));
    if (forker_user_ns >= 0)
        ::close(forker_user_ns);
    // Nothing of the machine's kernel state by default: IPC objects and the host name are the
    // sandbox's own, and so is the user namespace, for a hub run as root too where the kernel
    // allows it (its keys and its keyrings' names are then the sandbox's).
    const int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS;
    bool own_user = forker_user_ns < 0;
    if (::unshare(flags | (own_user ? CLONE_NEWUSER : 0)) != 0) {
        if (!own_user || uid != 0 || ::unshare(flags) != 0)
            unavailable(errno_text("unshare"));
        own_user = false;
    }
    if (own_user)
        map_own_identity(uid, gid);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        refuse(errno_text("pipe"));

    pid_t init = ::fork();
    if (init < 0)
        unavailable(errno_text("fork"));
    if (init == 0) {
        ::close(report[0]);
        run_init(profile, std::move(confinement), argv + first + 2, report[1], watched_fd, launcher_fd,
            with_forker ? &hello : nullptr, with_forker ? forker : -1);
    }
    ::close(report[1]);
    if (confinement.outside_rules_fd >= 0)
        ::close(confinement.outside_rules_fd);

    std::string message;
    const bool whole = read_report(report[0], message);
    if (whole && message[0] == 'G') {
        ::close(report[0]);
        run_through_forker(forker);
    }
    if (whole && message[0] == 'S') {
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
