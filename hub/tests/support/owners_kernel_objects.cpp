/*
 * Creates one kernel object of each kind under names derived from the process id, and builds a
 * shell command that tries to reach them from another process. The constructor keeps going after a
 * failure and records the first one, so the destructor removes just what was really made. The
 * probe text embeds the ids found at construction, so it is meaningful while the object lives.
 */
#include "support/owners_kernel_objects.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vindo::test {

namespace {

long add_key(const std::string& name, int keyring)
{
    // The length leaves out the closing NUL, so 14 bytes are stored, which fit the probe's 64-byte
    // buffer.
    static const char secret[] = "owner's secret";
    return ::syscall(SYS_add_key, "user", name.c_str(), secret, sizeof secret - 1, keyring);
}

} // namespace

OwnersKernelObjects::OwnersKernelObjects()
{
    const std::string tag = std::to_string(::getpid());
    // The low 16 bits of the pid vary the key: pid 70000 (0x11170) gives 0x56491170. Pids 65536
    // apart share a key.
    ipc_key_ = 0x56490000 | (::getpid() & 0xffff);
    mq_name_ = "/vindo-owner-" + tag;
    key_name_ = "vindo-owner-" + tag;
    auto check = [&](bool ok, const char* what) {
        if (!ok && failed_.empty())
            failed_ = std::string(what) + ": " + std::strerror(errno);
    };
    shm_ = ::shmget(ipc_key_, 4096, IPC_CREAT | 0600);
    check(shm_ >= 0, "shmget");
    msg_ = ::msgget(ipc_key_, IPC_CREAT | 0600);
    check(msg_ >= 0, "msgget");
    sem_ = ::semget(ipc_key_, 1, IPC_CREAT | 0600);
    check(sem_ >= 0, "semget");
    mq_ = ::mq_open(mq_name_.c_str(), O_CREAT | O_RDWR, 0600, nullptr);
    check(mq_ >= 0, "mq_open");
    session_key_ = add_key(key_name_, KEY_SPEC_SESSION_KEYRING);
    check(session_key_ >= 0, "add_key to the session keyring");
    user_key_ = add_key(key_name_, KEY_SPEC_USER_KEYRING);
    check(user_key_ >= 0, "add_key to the user keyring");
}

OwnersKernelObjects::~OwnersKernelObjects()
{
    if (shm_ >= 0)
        ::shmctl(shm_, IPC_RMID, nullptr);
    if (msg_ >= 0)
        ::msgctl(msg_, IPC_RMID, nullptr);
    if (sem_ >= 0)
        ::semctl(sem_, 0, IPC_RMID);
    // Closing releases just this descriptor; the queue's name stays in the kernel until it is
    // unlinked.
    if (mq_ >= 0) {
        ::mq_close(mq_);
        ::mq_unlink(mq_name_.c_str());
    }
    for (long key : { session_key_, user_key_ })
        if (key >= 0)
            ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, key);
}

// The script sits inside single quotes for the shell, so its Python may use double quotes only. It
// reads the session key by its number, then searches both keyrings by name, because a number could
// work where a search fails. The negative keyring ids are wrapped in c_long so they reach the
// variadic syscall at full width.
std::string OwnersKernelObjects::probe() const
{
    // Python's ctypes reaches every one of these calls without a compiler in the sandbox.
    return "python3 -c '\n"
           "import ctypes, os, sys\n"
           "c = ctypes.CDLL(None, use_errno=True)\n"
           "c.syscall.restype = ctypes.c_long\n"
           "k = "
        + std::to_string(ipc_key_)
        + "\n"
          "n = b\""
        + key_name_
        + "\"\n"
          "buf = ctypes.create_string_buffer(64)\n"
          "got = [c.shmget(k, 0, 0), c.msgget(k, 0), c.semget(k, 0, 0), c.mq_open(b\""
        + mq_name_ + "\", os.O_RDONLY),\n" + "  c.syscall(" + std::to_string(SYS_keyctl) + ", "
        + std::to_string(KEYCTL_READ) + ", ctypes.c_long(" + std::to_string(session_key_) + "), buf, 64),\n"
        + "  c.syscall(" + std::to_string(SYS_keyctl) + ", " + std::to_string(KEYCTL_SEARCH) + ", ctypes.c_long("
        + std::to_string(KEY_SPEC_SESSION_KEYRING) + "), b\"user\", n, 0),\n" + "  c.syscall("
        + std::to_string(SYS_keyctl) + ", " + std::to_string(KEYCTL_SEARCH) + ", ctypes.c_long("
        + std::to_string(KEY_SPEC_USER_KEYRING) + "), b\"user\", n, 0)]\n"
        + "print(\" \".join(\"no\" if g < 0 else \"yes\" for g in got))\n'";
}

} // namespace vindo::test
