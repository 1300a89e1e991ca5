#include "sandbox/confine/socket_filter.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace vindo::sandbox_launcher {

namespace {

using Program = std::vector<sock_filter>;

constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
// The low word of an argument: the kernel reads these arguments as ints, so the high word (which a
// caller may fill with anything) must not take part in the decision.
constexpr std::uint32_t arg_offset(int i)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | EACCES;
constexpr std::uint32_t kUnknown = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t kSockTypeMask = 0xf;
// io_uring's three calls have the same numbers on every ABI.
constexpr std::uint32_t kIoUringFirst = 425;
constexpr std::uint32_t kIoUringLast = 427;

sock_filter load(std::uint32_t offset)
{
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

sock_filter ret(std::uint32_t action)
{
    return BPF_STMT(BPF_RET | BPF_K, action);
}

sock_filter jump(std::uint16_t op, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false)
{
    return BPF_JUMP(BPF_JMP | op | BPF_K, k, if_true, if_false);
}

// socket(AF_UNIX, ...) is refused; other families pass on to the next check.
void refuse_unix_socket(Program& p, std::uint32_t nr)
{
    p.insert(p.end(),
        { load(kNrOffset), jump(BPF_JEQ, nr, 0, 3), load(arg_offset(0)), jump(BPF_JEQ, AF_UNIX, 0, 1), ret(kRefused) });
}

// socketpair(AF_UNIX, type, ...) passes only for a connected stream or seqpacket pair.
void refuse_unix_pair_but_streams(Program& p, std::uint32_t nr)
{
    p.insert(p.end(),
        { load(kNrOffset), jump(BPF_JEQ, nr, 0, 7), load(arg_offset(0)), jump(BPF_JEQ, AF_UNIX, 0, 5),
            load(arg_offset(1)), BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSockTypeMask), jump(BPF_JEQ, SOCK_STREAM, 2, 0),
            jump(BPF_JEQ, SOCK_SEQPACKET, 1, 0), ret(kRefused) });
}

void refuse_io_uring(Program& p)
{
    p.insert(p.end(),
        { load(kNrOffset), jump(BPF_JGE, kIoUringFirst, 0, 2), jump(BPF_JGT, kIoUringLast, 1, 0), ret(kUnknown) });
}

void refuse_call(Program& p, std::uint32_t nr, std::uint32_t action)
{
    p.insert(p.end(), { load(kNrOffset), jump(BPF_JEQ, nr, 0, 1), ret(action) });
}

// Runs `body` (which ends in a return) when the architecture word equals `arch`; falls through
// otherwise, with the architecture word still loaded.
void when_arch(Program& p, std::uint32_t arch, const Program& body)
{
    p.push_back(jump(BPF_JEQ, arch, 0, static_cast<std::uint8_t>(body.size())));
    p.insert(p.end(), body.begin(), body.end());
}

bool build(Program& p, [[maybe_unused]] std::string& error)
{
    p.push_back(load(kArchOffset));
#if defined(__x86_64__)
    Program native;
    // The x32 ABI shares the architecture word and marks its numbers with a high bit.
    native.insert(native.end(), { load(kNrOffset), jump(BPF_JGE, 0x40000000U, 0, 1), ret(kKill) });
    refuse_unix_socket(native, SYS_socket);
    refuse_unix_pair_but_streams(native, SYS_socketpair);
    refuse_io_uring(native);
    native.push_back(ret(kAllow));
    when_arch(p, AUDIT_ARCH_X86_64, native);
    // 32-bit programs: socketcall carries its arguments in memory the filter cannot read.
    constexpr std::uint32_t kI386SocketCall = 102, kI386Socket = 359, kI386SocketPair = 360;
    Program compat;
    refuse_call(compat, kI386SocketCall, kUnknown);
    refuse_unix_socket(compat, kI386Socket);
    refuse_unix_pair_but_streams(compat, kI386SocketPair);
    refuse_io_uring(compat);
    compat.push_back(ret(kAllow));
    when_arch(p, AUDIT_ARCH_I386, compat);
#elif defined(__aarch64__)
    Program native;
    refuse_unix_socket(native, SYS_socket);
    refuse_unix_pair_but_streams(native, SYS_socketpair);
    refuse_io_uring(native);
    native.push_back(ret(kAllow));
    when_arch(p, AUDIT_ARCH_AARCH64, native);
#else
    error = "no socket filter for this architecture";
    return false;
#endif
    p.push_back(ret(kKill));
    return true;
}

} // namespace

bool forbid_unix_sockets(std::string& error)
{
    Program program;
    if (!build(program, error))
        return false;
    sock_fprog prog { static_cast<unsigned short>(program.size()), program.data() };
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
        error = std::string("socket filter: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace vindo::sandbox_launcher
