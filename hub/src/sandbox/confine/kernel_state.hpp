#pragma once
// What of the machine's kernel state a sandbox shares: nothing it could change. The launcher gives
// each sandbox its own IPC and UTS namespaces (with its user, mount and PID ones); these functions
// do the rest: the kernel's settings read-only, and the caller's keys out of reach.

#include <string>
#include <vector>

namespace vindo::sandbox_launcher {

// The namespaces every sandbox is made with, a hub run as root included (its user namespace maps
// root to itself: files stay root's, and nothing of the machine's is granted by it).
inline constexpr const char* kSandboxNamespaces[] = { "mnt", "pid", "ipc", "uts" };

// In the sandbox's mount namespace, after its /proc is mounted: the kernel's settings in /proc
// (sys, sysrq-trigger and the other files through which a process with the owner's identity
// changes the machine, such as a root hub's core pattern) and the whole of /sys (a cgroup's limits
// included) become read-only. The mounts are locked for the program, which has no capability left
// to undo them, nor can mount another /proc beside them.
bool make_kernel_settings_read_only(std::string& error);

// In the program's process before it executes: a session keyring of its own in place of the
// caller's, which held the owner's keys (Kerberos caches, cifs credentials). Where the kernel will
// not make one (the user's key quota is spent), the key system calls are refused instead, so that
// the owner's keys stay out of reach either way.
bool leave_owners_keys(std::string& error);

// Moves the calling process into the groups whose cgroup.procs files `procs_fds` are (a chat's
// groups, where the hub could make them), so that its children share their budget.
bool join_groups(const std::vector<int>& procs_fds, std::string& error);

// In the program's process before it executes: the nearest budget the kernel gives without a
// group, the tasks of the sandbox's user namespace (the kernel counts them for each user
// namespace apart), as large as a chat's group allows.
bool limit_tasks(std::string& error);

} // namespace vindo::sandbox_launcher
