#pragma once
// The process groups (jobs) of a terminal's shell session, found through /proc, and the signals
// that hang them up and kill them when the terminal closes.

#include <set>
#include <vector>

#include <sys/types.h>

namespace vindo::terminal {

// The shell leads its own session, so its session id and its group id are its process id.
struct JobSet {
    pid_t session = -1;
    std::set<pid_t> groups;
};

JobSet new_job_set(pid_t shell);

// The pty's foreground group joins the set, groups that have left the session or vanished are
// pruned, and the groups of the shell's descendants that stay in its session are added.
void collect_job_groups(JobSet& jobs, int pty_fd);
// collect_job_groups, then the group of every process of the system that is in the session.
void collect_session_jobs(JobSet& jobs, int pty_fd);
// Sends `sig` to every group of the set, ignoring failures; never to the hub's own group.
void signal_jobs(const JobSet& jobs, int sig);
// Whether any group of the set still has a member.
bool any_job_alive(const JobSet& jobs);

// Platform listings, read from /proc: every process id of the system (0 and 1 left out), and
// the ids whose parent is `pid` (at most `limit`).
std::vector<pid_t> list_all_pids();
std::vector<pid_t> list_child_pids(pid_t pid, std::size_t limit);

} // namespace vindo::terminal
