#include "support/sandbox_probe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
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
        int flags = CLONE_NEWNS | CLONE_NEWPID;
        if (uid != 0)
            flags |= CLONE_NEWUSER;
        if (::unshare(flags) != 0)
            _exit(1);
        if (uid != 0
            && (!write_text("/proc/self/setgroups", "deny")
                || !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
                || !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
            _exit(1);
        pid_t init = ::fork();
        if (init < 0)
            _exit(1);
        if (init == 0) {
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

Result<std::optional<std::string>> sandbox_refusal(const Sandbox& sandbox)
{
    ChildCommand probe;
    probe.program = "/bin/true";
    TRY_ASSIGN(ChildCommand command, sandboxed_command(sandbox, probe));
    TRY_ASSIGN(ProcessOutput ran, run_process(command, ""));
    if (ran.status.success())
        return std::optional<std::string>();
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
    TRY_ASSIGN(ws.sandbox, sandbox_reading(sandbox, ws.outputs));
    return ws;
}

} // namespace vindo::test
