/*
 * Finds the process groups of a shell's session through /proc and sends signals to whole groups. A
 * job set starts with the shell's own group and is updated in place by the collectors. The lighter
 * collector prunes stale groups and walks down from the known group leaders; the heavier one adds
 * a scan of every process, which also finds those whose parent has exited and so hang under no
 * known process. Signalling and the liveness test act only on what the last collection left in the
 * set.
 */
#include "terminal/jobs.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "process/process.hpp"
#include "util/util.hpp"

namespace vindo::terminal {

namespace {

constexpr std::size_t kMaxVisited = 4096;
constexpr std::size_t kMaxChildren = 4096;
constexpr std::size_t kMaxListed = 262144;

bool parse_pid(const char* name, pid_t& out)
{
    if (!name || !*name)
        return false;
    long v = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        v = v * 10 + (*c - '0');
        // Tested after each digit, so the value fits pid_t and a 64-bit long cannot overflow
        // however long the name is.
        if (v > 0x3fffffff)
            return false;
    }
    out = static_cast<pid_t>(v);
    return true;
}

// Reads a small /proc file whole; empty on any failure.
std::string read_proc_file(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    auto text = read_at_most(fd.get(), std::size_t { 1 } << 20);
    return text ? std::move(*text) : std::string();
}

// The parent id from /proc/<pid>/stat; -1 when unreadable. The command name may hold spaces and
// parentheses, so fields are counted from the last ')'.
pid_t parent_of(pid_t pid)
{
    std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    // For "7 (a) b) S 42 1" the last ')' is the one before " S": close + 2 is the state letter,
    // close + 3 a space and close + 4 the first digit of the parent id, 42.
    if (close == std::string::npos || close + 4 >= stat.size())
        return -1;
    const char* p = stat.c_str() + close + 2; // the state letter
    if (*p == '\0' || p[1] != ' ')
        return -1;
    return static_cast<pid_t>(std::strtol(p + 2, nullptr, 10));
}

// Calls fn(pid) for every process id under /proc; stops after `limit` ids.
template <class F> void for_each_pid(std::size_t limit, F fn)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    std::size_t seen = 0;
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parse_pid(e->d_name, pid))
            continue;
        if (++seen > limit)
            break;
        fn(pid);
    }
    ::closedir(dir);
}

bool group_exists(pid_t pgid)
{
    // Signal 0 delivers nothing and only tests for a member; EPERM means one exists but may not be
    // signalled. Ids 0 and 1 are refused because kill would take 0 as the caller's own group and
    // -1 as nearly every process.
    return pgid > 1 && (::kill(-pgid, 0) == 0 || errno == EPERM);
}

} // namespace

std::vector<pid_t> list_all_pids()
{
    std::vector<pid_t> out;
    for_each_pid(kMaxListed, [&](pid_t pid) {
        if (pid > 1)
            out.push_back(pid);
    });
    return out;
}

std::vector<pid_t> list_child_pids(pid_t pid, std::size_t limit)
{
    std::vector<pid_t> out;
    // Each thread keeps the list of the children it started.
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task_dir.c_str());
    if (!dir)
        return out;
    bool have_children_files = true;
    while (dirent* e = ::readdir(dir)) {
        pid_t tid = 0;
        if (!parse_pid(e->d_name, tid))
            continue;
        const std::string path = task_dir + "/" + e->d_name + "/children";
        if (::access(path.c_str(), R_OK) != 0) {
            // One unreadable list makes the result incomplete, so the whole answer falls back to
            // the parent scan. A thread that exits between readdir and access leads here too.
            have_children_files = false;
            break;
        }
        std::string text = read_proc_file(path);
        const char* p = text.c_str();
        while (*p && out.size() < limit) {
            char* end = nullptr;
            long child = std::strtol(p, &end, 10);
            // strtol skips the separating spaces and leaves end at p once no number follows, which
            // ends the parse.
            if (end == p)
                break;
            if (child > 1)
                out.push_back(static_cast<pid_t>(child));
            p = end;
        }
    }
    ::closedir(dir);
    if (have_children_files)
        return out;
    // Kernels without the children lists: find the parents one by one.
    out.clear();
    for_each_pid(kMaxListed, [&](pid_t other) {
        if (other > 1 && out.size() < limit && parent_of(other) == pid)
            out.push_back(other);
    });
    return out;
}

JobSet new_job_set(pid_t shell)
{
    JobSet jobs;
    jobs.session = shell;
    jobs.groups.insert(shell);
    return jobs;
}

void collect_job_groups(JobSet& jobs, int pty_fd)
{
    pid_t foreground = ::tcgetpgrp(pty_fd);
    if (foreground > 1)
        jobs.groups.insert(foreground);

    for (auto it = jobs.groups.begin(); it != jobs.groups.end();) {
        pid_t group = *it;
        bool keep = true;
        // The shell's own group is kept without a test. For other groups the id doubles as the
        // leader's process id, so getsid tells whether the leader is still in this session.
        if (group != jobs.session) {
            pid_t sid = ::getsid(group);
            if (sid >= 0)
                keep = sid == jobs.session;
            else
                keep = group_exists(group); // the leader is gone; members may remain
        }
        it = keep ? std::next(it) : jobs.groups.erase(it);
    }

    // The stack is a copy of the group ids, used as the leaders' process ids, so the set can grow
    // during the walk. The visited set stops a process from being expanded twice and caps the
    // work.
    std::vector<pid_t> stack(jobs.groups.begin(), jobs.groups.end());
    std::set<pid_t> visited;
    while (!stack.empty() && visited.size() < kMaxVisited) {
        pid_t pid = stack.back();
        stack.pop_back();
        if (!visited.insert(pid).second)
            continue;
        for (pid_t child : list_child_pids(pid, kMaxChildren)) {
            // A child in another session is skipped together with its descendants.
            if (::getsid(child) != jobs.session)
                continue;
            pid_t group = ::getpgid(child);
            if (group > 1)
                jobs.groups.insert(group);
            stack.push_back(child);
        }
    }
}

void collect_session_jobs(JobSet& jobs, int pty_fd)
{
    collect_job_groups(jobs, pty_fd);
    for (pid_t pid : list_all_pids()) {
        if (::getsid(pid) != jobs.session)
            continue;
        pid_t group = ::getpgid(pid);
        if (group > 1)
            jobs.groups.insert(group);
    }
}

void signal_jobs(const JobSet& jobs, int sig)
{
    // A negative id addresses a whole group; the test for ids above 1 keeps kill from reaching far
    // beyond the session.
    for (pid_t group : jobs.groups)
        if (group > 1 && !is_own_process_group(group))
            ::kill(-group, sig);
}

bool any_job_alive(const JobSet& jobs)
{
    // On Linux an unreaped zombie still counts as a member, so a shell that has exited keeps its
    // group alive here until it is waited for.
    for (pid_t group : jobs.groups)
        if (group_exists(group))
            return true;
    return false;
}

} // namespace vindo::terminal
