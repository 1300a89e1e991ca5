#pragma once
// Each chat's processes in control groups of their own: a process budget (pids.max) in the pids
// hierarchy, so that a fork bomb in one chat leaves every other chat's commands room to start, and
// a group of the unified hierarchy whose id the hub knows as an agents' group (agent_cgroups.hpp).
// Made below the hub's own groups on a chat's first command, where the hub may make groups (a hub
// run as root, or one given a delegated subtree); ended whole when the chat is stopped or deleted.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vindo::util {

// How many tasks (processes and threads) a chat's processes may have at once.
inline constexpr std::size_t kChatTaskBudget = 4096;

// A chat's groups; the descriptors are their cgroup.procs files, open for writing: a process that
// writes "0" to each joins the chat's groups with every child it makes later. The groups stay
// while this lives or until the chat's processes are ended.
struct ChatCgroup {
    std::string chat_id;
    std::vector<std::string> folders; // the groups' folders
    std::vector<int> procs_fds;
    bool limited = false; // whether one of them holds the budget
    std::uint64_t unified_id = 0; // the id of its group in the unified hierarchy (0: none)
    ~ChatCgroup();
};

// The chat's groups, made on the first call; null where the hub can make none.
std::shared_ptr<const ChatCgroup> chat_cgroup(const std::string& chat_id);

// Ends every process in the chat's groups and removes them; the next command makes them again.
void end_chat_processes(const std::string& chat_id);

} // namespace vindo::util
