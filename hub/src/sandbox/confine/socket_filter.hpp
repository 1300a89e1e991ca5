#pragma once
// The kernel's rule for Unix sockets in the sandbox. A program that can connect to a socket by its
// path reaches whatever the owner runs behind it (key agents, credential caches, terminal
// multiplexers, display servers), wherever it was bound, renamed or linked to; and a program that
// can listen may answer where the owner's programs connect. Where the kernel cannot decide at
// connect time which socket files a sandboxed program may reach, the sandbox makes none: a Unix
// socket can only be made as a connected pair (pipes, worker pools, child IPC), never bound to
// listen nor used to send to a path.

#include <string>

namespace vindo::sandbox_launcher {

// Installs, for this process and everything it starts, a seccomp filter that refuses (EACCES)
// socket(AF_UNIX, ...) and socketpair(AF_UNIX, ...) of any type but stream and seqpacket (a
// datagram pair could still send to a path), and refuses (ENOSYS) io_uring, whose requests open
// and connect sockets past the filter. System calls of another ABI that could reach a socket are
// refused too. Needs no_new_privs set first.
bool forbid_unix_sockets(std::string& error);

} // namespace vindo::sandbox_launcher
