#include "sandbox/confine/kernel_state.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sandbox/entry_guard.hpp"
#include "util/chat_cgroups.hpp"

namespace vindo::sandbox_launcher {

namespace {

// The entries of /proc through which a process changes the kernel or the machine rather than its
// own processes: writable to a root hub's agents (they own them), never needed by a program's work.
constexpr const char* kProcSettings[]
    = { "sys", "sysrq-trigger", "irq", "bus", "fs", "acpi", "asound", "scsi", "mtrr", "driver" };

bool exists(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0;
}

// A bind of `path` onto itself, read-only, with every mount below it (mount_setattr keeps the
// flags the kernel locked, such as nosuid on a mount from a more privileged namespace).
bool bind_read_only(const std::string& path, bool recursive, std::string& error)
{
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) != 0) {
        error = sandbox::errno_text("bind " + path);
        return false;
    }
    mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::syscall(SYS_mount_setattr, AT_FDCWD, path.c_str(), recursive ? AT_RECURSIVE : 0U, &attr, sizeof attr) != 0) {
        error = sandbox::errno_text("read-only " + path);
        return false;
    }
    return true;
}

// The key system calls refused with "Permission denied", where no keyring of the process's own
// could be had.
bool refuse_key_calls(std::string& error)
{
    using Program = std::vector<sock_filter>;
    auto load = [](std::uint32_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); };
    auto ret = [](std::uint32_t action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
    auto jump = [](std::uint32_t k, std::uint8_t t, std::uint8_t f) {
        return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, t, f);
    };
    constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | EACCES;
    Program p;
    // For each architecture: its three numbers (add_key, request_key, keyctl).
    auto arch = [&](std::uint32_t audit_arch, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        p.insert(p.end(),
            { load(offsetof(seccomp_data, arch)), jump(audit_arch, 0, 6), load(offsetof(seccomp_data, nr)),
                jump(a, 3, 0), jump(b, 2, 0), jump(c, 1, 0), ret(SECCOMP_RET_ALLOW), ret(kRefused) });
    };
#if defined(__x86_64__)
    arch(AUDIT_ARCH_X86_64, SYS_add_key, SYS_request_key, SYS_keyctl);
    arch(AUDIT_ARCH_I386, 286, 287, 288);
#elif defined(__aarch64__)
    arch(AUDIT_ARCH_AARCH64, SYS_add_key, SYS_request_key, SYS_keyctl);
#endif
    // Other architectures are the socket filter's to refuse.
    p.push_back(ret(SECCOMP_RET_ALLOW));
    sock_fprog prog { static_cast<unsigned short>(p.size()), p.data() };
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
        error = sandbox::errno_text("key filter");
        return false;
    }
    return true;
}

} // namespace

bool make_kernel_settings_read_only(std::string& error)
{
    for (const char* name : kProcSettings) {
        const std::string path = std::string("/proc/") + name;
        if (exists(path) && !bind_read_only(path, false, error))
            return false;
    }
    if (exists("/sys") && !bind_read_only("/sys", true, error))
        return false;
    return true;
}

bool leave_owners_keys(std::string& error)
{
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0)
        return true;
    // Needs no_new_privs, which every sandboxed program gets before its filters.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = sandbox::errno_text("no_new_privs");
        return false;
    }
    return refuse_key_calls(error);
}

bool join_groups(const std::vector<int>& procs_fds, std::string& error)
{
    for (int fd : procs_fds) {
        if (::write(fd, "0", 1) != 1) {
            error = sandbox::errno_text("join the chat's process group");
            return false;
        }
    }
    return true;
}

bool limit_tasks(std::string& error)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) {
        error = sandbox::errno_text("getrlimit");
        return false;
    }
    const rlim_t budget = vindo::util::kChatTaskBudget;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= budget)
        return true;
    limit.rlim_cur = budget;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > budget)
        limit.rlim_max = budget;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        error = sandbox::errno_text("setrlimit");
        return false;
    }
    return true;
}

} // namespace vindo::sandbox_launcher
