#pragma once
// The cgroups (v2 ids, as the kernel reports them for a socket and as the inode number of the
// group's folder) that hold agents' processes: each chat's standing sandbox lives in a group of
// its own, noted while it stands. A socket the kernel reports in one of these groups was created
// by an agent's process. Thread-safe; the one registry of the process.

#include <cstdint>

namespace vindo::util {

void note_agent_cgroup(std::uint64_t id);
void forget_agent_cgroup(std::uint64_t id);
bool is_agent_cgroup(std::uint64_t id);

} // namespace vindo::util
