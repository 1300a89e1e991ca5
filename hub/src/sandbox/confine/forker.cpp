#include "sandbox/confine/forker.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/confine/kernel_state.hpp"
#include "sandbox/entry_guard.hpp"

extern char** environ;

namespace vindo::sandbox_launcher {

namespace {

constexpr int kLauncherFailure = 125;

void put_field(std::string& out, const std::string& field)
{
    out += field;
    out.push_back('\0');
}

// Splits NUL-ended fields; false where the text does not end with one.
bool fields_of(const std::string& text, std::vector<std::string>& out)
{
    out.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos)
            return false;
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

bool read_whole(int fd, std::string& out)
{
    out.clear();
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return false;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > (64U << 20))
            return false;
    }
}

[[noreturn]] void program_fails(const std::string& message, int code)
{
    std::string line = "vindo-sandbox: " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    _exit(code);
}

// What the program's process needs, made before it is started: it runs in the forker's memory
// until it executes the program, the forker waiting meanwhile.
struct ProgramStart {
    const ProgramRequest* request;
    int mount_ns;
    int ipc_ns;
    int uts_ns;
    int streams[3];
    std::vector<int> groups; // the chat's groups' cgroup.procs files
    std::vector<char*> argv;
    std::vector<char*> env;
};

// In the program's process, in the command's PID namespace: joins the command's mounts and becomes
// what the launcher's own program would be.
[[noreturn]] void become_program(const ProgramStart& start)
{
    for (int i = 0; i < 3; ++i)
        if (::dup2(start.streams[i], i) < 0)
            _exit(kLauncherFailure);
    if (::setns(start.mount_ns, CLONE_NEWNS) != 0 || ::setns(start.ipc_ns, CLONE_NEWIPC) != 0
        || ::setns(start.uts_ns, CLONE_NEWUTS) != 0)
        program_fails(std::string("sandbox_unavailable: join the sandbox's namespaces: ") + std::strerror(errno)
                + "; refusing to run unprotected",
            kLauncherFailure);
    std::string joined;
    if (!join_groups(start.groups, joined))
        program_fails("sandbox_unavailable: " + joined + "; refusing to run unprotected", kLauncherFailure);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // No controlling terminal, as for every sandboxed command; the launcher passes the signals of
    // the command's group on to this session's group.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::umask(start.request->umask);
    std::string error;
    if (!limit_tasks(error) || !leave_owners_keys(error) || !drop_privileges(error)
        || !enter_program(start.request->working_folder, error))
        program_fails("sandbox_unavailable: " + error + "; refusing to run unprotected", kLauncherFailure);
    ::execvpe(start.argv[0], start.argv.data(), start.env.data());
    int err = errno;
    program_fails(start.request->argv[0] + ": " + std::strerror(err), err == ENOENT ? 127 : 126);
}

struct Launch {
    int socket = -1;
    pid_t program = -1;
    int ended = -1; // the namespace init's, told of the program's end
};

// Starts the program a launcher asks for; false with `error` where nothing was started.
bool start_requested(int socket, pid_t& program, int& ended, std::string& error)
{
    std::string payload;
    std::vector<int> fds;
    if (!receive_message(socket, payload, fds)) {
        error.clear(); // the launcher went away
        return false;
    }
    struct Release {
        std::vector<int>& fds;
        ~Release() { close_descriptors(fds); }
    } release { fds };
    ProgramRequest request;
    std::string text;
    if (payload != "R" || fds.size() < 9 || !read_whole(fds[5], text) || !parse_request(text, request)
        || request.argv.empty()) {
        error = "a malformed request";
        return false;
    }
    if (::setns(fds[1], CLONE_NEWPID) != 0) {
        error = std::string("join the sandbox's PID namespace: ") + std::strerror(errno);
        return false;
    }
    ProgramStart start { &request, fds[0], fds[7], fds[8], { fds[2], fds[3], fds[4] },
        std::vector<int>(fds.begin() + 9, fds.end()), {}, {} };
    for (const std::string& a : request.argv)
        start.argv.push_back(const_cast<char*>(a.c_str()));
    start.argv.push_back(nullptr);
    for (const std::string& e : request.env)
        start.env.push_back(const_cast<char*>(e.c_str()));
    start.env.push_back(nullptr);
    // As the launcher's init starts its program: no page table is copied, which is most of what a
    // start costs where page tables are dear.
    pid_t pid = ::vfork();
    if (pid == 0)
        become_program(start);
    if (pid < 0) {
        error = std::string("vfork: ") + std::strerror(errno);
        return false;
    }
    program = pid;
    ended = std::exchange(fds[6], -1);
    return true;
}

void send_status(int socket, char kind, const std::string& body)
{
    std::string message(1, kind);
    message += body;
    send_message(socket, message, {});
}

} // namespace

std::string guarded_folders_text(const sandbox::OutsideRules& rules)
{
    std::vector<std::string> folders = rules.no_create;
    std::sort(folders.begin(), folders.end());
    std::string out;
    for (const auto& f : folders)
        out += f + "\n";
    return out;
}

bool forker_fits(const Confinement& c, const ForkerHello& hello)
{
    if (!c.use_outside_rules || c.outside_rules_fd < 0 || c.no_create_folders.empty() || c.dev_folder.empty()
        || c.temporary.own_fd < 0 || hello.working_folder != c.working_folder || hello.temporary != c.temporary.own
        || hello.record != guarded_folders_text(c.outside_rules))
        return false;
    return std::none_of(c.writable_new_folders.begin(), c.writable_new_folders.end(),
        [&](const std::string& folder) { return sandbox::new_folder_needs_rule(c.outside_rules, folder); });
}

std::string hello_text(const ForkerHello& hello)
{
    std::string out;
    put_field(out, hello.working_folder);
    put_field(out, hello.temporary);
    put_field(out, hello.record);
    return out;
}

bool parse_hello(const std::string& text, ForkerHello& out)
{
    std::vector<std::string> f;
    if (!fields_of(text, f) || f.size() != 3)
        return false;
    out = { f[0], f[1], f[2] };
    return true;
}

std::string request_text(const ProgramRequest& request)
{
    std::string out;
    put_field(out, request.working_folder);
    put_field(out, std::to_string(request.umask));
    put_field(out, std::to_string(request.argv.size()));
    for (const auto& a : request.argv)
        put_field(out, a);
    for (const auto& e : request.env)
        put_field(out, e);
    return out;
}

bool parse_request(const std::string& text, ProgramRequest& out)
{
    std::vector<std::string> f;
    if (!fields_of(text, f) || f.size() < 3)
        return false;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(f[1].c_str(), &end, 10);
    const unsigned long argc = std::strtoul(f[2].c_str(), &end, 10);
    if (mask > 0777 || argc == 0 || argc > f.size() - 3)
        return false;
    out.working_folder = f[0];
    out.umask = static_cast<mode_t>(mask);
    out.argv.assign(f.begin() + 3, f.begin() + 3 + static_cast<long>(argc));
    out.env.assign(f.begin() + 3 + static_cast<long>(argc), f.end());
    return !out.working_folder.empty() && out.working_folder[0] == '/';
}

void run_forker(const Confinement& confinement, int control, int watched_fd, int user_ns)
{
    // Nothing may read this process's memory or take over its descriptors, not even a program of
    // the same user in the same domain.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // No death signal: the parent is whichever of the hub's threads started it, which may end long
    // before the hub does. The hub itself is watched through `watched_fd`.
    std::string error;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !restrict_domain(confinement, error)) {
        std::string line = "vindo-sandbox: the forker could not restrict itself: " + error + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        _exit(kLauncherFailure);
    }
    if (confinement.outside_rules_fd >= 0)
        ::close(confinement.outside_rules_fd);
    if (confinement.temporary.own_fd >= 0)
        ::close(confinement.temporary.own_fd);

    const std::string hello = "H"
        + hello_text(
            { confinement.working_folder, confinement.temporary.own, guarded_folders_text(confinement.outside_rules) });
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    // A namespace init that has gone (its command was killed) must not take the forker with it when
    // it is told of the program's end: the write fails instead. Blocked rather than ignored, as an
    // ignored signal would stay ignored in the programs; each program starts with nothing blocked.
    sigset_t blocked = children;
    sigaddset(&blocked, SIGPIPE);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    int child_events = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
    if (child_events < 0)
        _exit(kLauncherFailure);

    std::vector<Launch> launches;
    bool accepting = true;
    for (;;) {
        if (!accepting && launches.empty())
            _exit(0);
        std::vector<pollfd> fds { { watched_fd, POLLIN, 0 }, { child_events, POLLIN, 0 } };
        if (accepting)
            fds.push_back({ control, POLLIN, 0 });
        const std::size_t first_launch = fds.size();
        for (const Launch& l : launches)
            fds.push_back({ l.program < 0 ? l.socket : -1, POLLIN, 0 });
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(kLauncherFailure);
        }
        if (fds[0].revents)
            _exit(0); // the hub has ended; every sandbox ends with it
        const std::size_t polled = launches.size(); // a launch taken on below waits for the next poll
        if (accepting && fds[2].revents) {
            std::string payload;
            std::vector<int> received;
            if (!receive_message(control, payload, received)) {
                accepting = false; // the hub retired this forker: it ends with its last program
                ::close(control);
            } else if (payload == "L" && received.size() == 1
                && send_message(
                    received[0], hello, user_ns >= 0 ? std::vector<int> { user_ns } : std::vector<int> {})) {
                launches.push_back({ received[0], -1 });
            } else {
                close_descriptors(received);
            }
        }
        std::vector<std::size_t> finished;
        for (std::size_t i = 0; i < polled; ++i) {
            const short revents = fds[first_launch + i].revents;
            if (launches[i].program >= 0 || !revents)
                continue;
            pid_t program = -1;
            if (start_requested(launches[i].socket, program, launches[i].ended, error)) {
                launches[i].program = program;
                send_status(launches[i].socket, 'P', std::to_string(program));
            } else {
                if (!error.empty())
                    send_status(launches[i].socket, 'E', error);
                finished.push_back(i);
            }
        }
        if (fds[1].revents) {
            signalfd_siginfo info;
            while (::read(child_events, &info, sizeof info) > 0) { }
            for (;;) {
                int status = 0;
                pid_t done = ::waitpid(-1, &status, WNOHANG);
                if (done <= 0)
                    break;
                for (std::size_t i = 0; i < launches.size(); ++i) {
                    if (launches[i].program != done)
                        continue;
                    // The init first: it must know the program's end before the launcher's.
                    (void)!::write(launches[i].ended, "S", 1);
                    std::string body(sizeof status, '\0');
                    std::memcpy(body.data(), &status, sizeof status);
                    send_status(launches[i].socket, 'S', body);
                    finished.push_back(i);
                }
            }
        }
        std::sort(finished.begin(), finished.end());
        finished.erase(std::unique(finished.begin(), finished.end()), finished.end());
        for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
            ::close(launches[*it].socket);
            if (launches[*it].ended >= 0)
                ::close(launches[*it].ended);
            launches.erase(launches.begin() + static_cast<long>(*it));
        }
    }
}

} // namespace vindo::sandbox_launcher
