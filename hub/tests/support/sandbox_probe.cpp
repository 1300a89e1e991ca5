/*
 * Finds out whether the kernel grants the namespaces a sandbox needs, and gives tests a sandboxed
 * workspace or a mount namespace to work in. Namespace changes happen in forked children, so the
 * test process keeps its own view of the system. For a lasting namespace, a holder child reports
 * over one pipe and then blocks on a second until the destructor closes it. Other processes join
 * through the holder's /proc entries, so these work only while it lives.
 */
#include "support/sandbox_probe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/process.hpp"

namespace vindo::test {

namespace {

bool write_text(const char* path, const std::string& text)
{
    // There is no O_CREAT: the targets are procfs files that already exist.
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // An identity map must arrive in a single write, so a short write counts as failure rather
    // than being continued.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Reads until end of file, which comes only once every copy of the write end is closed; callers
// therefore close their own copy first. An interrupted read is retried, and another error returns
// what was gathered so far.
std::string read_all(int fd)
{
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0)
            said.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    return said;
}

bool as_root()
{
    return ::geteuid() == 0;
}

} // namespace

// What the launcher needs, tried the same way in a throw-away child: the namespaces, the identity
// maps, and mounting a procfs and a tmpfs in them.
bool kernel_allows_namespaces()
{
    pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        // Without root, the user namespace is what grants the right to create the other two, and
        // the kernel sets it up first when all are asked for in one call.
        int flags = CLONE_NEWNS | CLONE_NEWPID;
        if (uid != 0)
            flags |= CLONE_NEWUSER;
        if (::unshare(flags) != 0)
            _exit(1);
        // The order matters: an unprivileged process may write gid_map only after setgroups is
        // denied. Each map covers a single id, so uid 1000 writes "1000 1000 1" and keeps its
        // number.
        if (uid != 0
            && (!write_text("/proc/self/setgroups", "deny")
                || !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
                || !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
            _exit(1);
        // A new PID namespace takes in later children, not the caller, so a second fork is needed
        // before a procfs can be mounted for it.
        pid_t init = ::fork();
        if (init < 0)
            _exit(1);
        if (init == 0) {
            // Making the tree private comes first, so that the two mounts after it do not spread
            // to the machine's own mount namespace.
            bool ok = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0
                && ::mount("probe", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") == 0;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR) { }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends in one of three ways: an empty optional when the program ran, the launcher's message when
// the kernel is to blame, or an error.
Result<std::optional<std::string>> sandbox_refusal(const Sandbox& sandbox)
{
    ChildCommand probe;
    probe.program = "/bin/true";
    TRY_ASSIGN(ChildCommand command, sandboxed_command(sandbox, probe));
    TRY_ASSIGN(ProcessOutput ran, run_process(command, ""));
    if (ran.status.success())
        return std::optional<std::string>();
    // Exit code 125 alone does not prove a refusal by the kernel, so the namespaces are tried
    // independently before a skip is allowed.
    if (ran.status.code == 125 && !kernel_allows_namespaces()) {
        // Said where a CI log shows it, not only in the test's own report.
        std::fprintf(stderr, "sandbox tests skipped: the kernel refuses the sandbox's namespaces%s: %s",
            std::getenv("CI") ? " on this CI machine" : "", ran.err.c_str());
        return std::optional<std::string>(ran.err);
    }
    return fail("sandbox_broken",
        "the sandbox launcher failed although this kernel allows its namespaces (the sandbox tests must run here): "
            + ran.err);
}

Result<engine::Workspace> sandboxed_workspace(const std::string& base, const std::vector<std::string>& protect)
{
    std::filesystem::create_directories(base + "/project");
    std::filesystem::create_directories(base + "/user");
    engine::Workspace ws;
    ws.root = base + "/project";
    ws.outputs = chat_outputs_folder(base + "/hub", "chat");
    ws.environment = { { "HOME", base + "/user" }, { "PATH", "/usr/bin:/bin" } };
    TRY_ASSIGN(auto sandbox, build_sandbox_policy(base + "/hub", ws.environment, protect));
    // The policy is extended with the output folder, so ws.outputs has to be set before this step.
    TRY_ASSIGN(ws.sandbox, sandbox_reading(sandbox, ws.outputs));
    return ws;
}

OwnMountNamespace::OwnMountNamespace()
{
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
        failed_ = "no pipe: " + std::string(std::strerror(errno));
        return;
    }
    // Taken before unshare: inside a fresh user namespace the ids read as the overflow id until
    // the maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    holder_ = ::fork();
    if (holder_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // "R" once the namespace stands; otherwise why not.
        std::string said = "R";
        // The first letter of the message tells the parent what happened: U for a refused unshare,
        // F for a later failure, R for ready. The rest is the reason.
        if (::unshare(CLONE_NEWNS | (as_root() ? 0 : CLONE_NEWUSER)) != 0)
            said = "U" + std::string(std::strerror(errno));
        else if (!as_root()
            && (!write_text("/proc/self/setgroups", "deny")
                || !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
                || !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
            said = "Fthe user namespace's identity could not be set: " + std::string(std::strerror(errno));
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            said = "Fthe namespace's mounts could not be made private: " + std::string(std::strerror(errno));
        (void)!::write(ready[1], said.data(), said.size());
        ::close(ready[1]);
        char ignored;
        // Nothing is ever written to this pipe; the read returns at end of file, when the owner
        // closes its end or dies.
        while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) { }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (holder_ < 0) {
        failed_ = "fork: " + std::string(std::strerror(errno));
        ::close(ready[0]);
        return;
    }
    // An empty answer means the holder died before it could report, since its exit closes the pipe
    // too.
    const std::string said = read_all(ready[0]);
    ::close(ready[0]);
    // Only the kernel's refusal of the namespaces is a reason to skip; anything else fails the test.
    if (!said.empty() && said[0] == 'U')
        refused_ = said.substr(1);
    else if (said != "R")
        failed_ = said.empty() ? "the namespace's holder ended" : said.substr(1);
}

OwnMountNamespace::~OwnMountNamespace()
{
    // Closing comes before waiting, because the holder exits only when its read ends; the other
    // way round would wait forever.
    if (release_ >= 0)
        ::close(release_);
    if (holder_ > 0)
        ::waitpid(holder_, nullptr, 0);
}

// Only the returned string crosses back from the child. Variables that the body changes in memory
// keep their old values in the test.
std::string OwnMountNamespace::run(const std::function<std::string()>& body) const
{
    if (!refused_.empty() || !failed_.empty())
        return "no namespace of the test's own: " + refused_ + failed_;
    int said_fds[2];
    if (::pipe2(said_fds, O_CLOEXEC) != 0)
        return "no pipe: " + std::string(std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(said_fds[0]);
        std::string said;
        const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
        // The user namespace is joined first, since it gives the rights needed to join the mount
        // namespace it owns. Root skips it because the holder made none.
        for (const auto& [name, type] : { std::pair { "user", CLONE_NEWUSER }, std::pair { "mnt", CLONE_NEWNS } }) {
            if (type == CLONE_NEWUSER && as_root())
                continue;
            const int fd = ::open((ns + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, type) != 0) {
                said = "joining the " + std::string(name) + " namespace: " + std::strerror(errno);
                break;
            }
            ::close(fd);
        }
        if (said.empty())
            said = body();
        (void)!::write(said_fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(said_fds[1]);
    // Read before waiting: a message larger than the pipe's buffer would block the child, and a
    // parent already in waitpid would never drain it.
    const std::string said = read_all(said_fds[0]);
    ::close(said_fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "the child did not end normally";
    return said;
}

std::vector<std::string> OwnMountNamespace::enter() const
{
    std::vector<std::string> command { "/usr/bin/nsenter", "--target", std::to_string(holder_), "--mount" };
    // By default nsenter switches to uid and gid 0 in a user namespace, but the holder mapped only
    // the caller's own ids, so the credentials are kept.
    if (!as_root()) {
        command.push_back("--user");
        command.push_back("--preserve-credentials");
    }
    command.push_back("--");
    return command;
}

} // namespace vindo::test
