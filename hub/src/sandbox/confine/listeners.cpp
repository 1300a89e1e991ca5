#include "sandbox/confine/listeners.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vindo::sandbox_launcher {

namespace {

// The flag /proc/net/unix shows for a listening socket.
constexpr unsigned long kAcceptingConnections = 0x10000;

struct BoundSocket {
    unsigned long inode = 0;
    std::string path;
};

bool read_small_file(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<BoundSocket> bound_sockets()
{
    std::vector<BoundSocket> out;
    std::string text;
    if (!read_small_file("/proc/net/unix", text))
        return out;
    std::size_t start = text.find('\n'); // the header
    while (start != std::string::npos && start + 1 < text.size()) {
        std::size_t end = text.find('\n', start + 1);
        std::string line = text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        start = end;
        unsigned long flags = 0, inode = 0;
        unsigned type = 0, state = 0;
        int path_at = -1;
        if (std::sscanf(line.c_str(), "%*s %*x %*x %lx %x %x %lu %n", &flags, &type, &state, &inode, &path_at) < 4
            || path_at < 0 || static_cast<std::size_t>(path_at) >= line.size() || line[path_at] == '@')
            continue; // unnamed, or abstract: Landlock keeps those apart
        if ((flags & kAcceptingConnections) == 0 && type != SOCK_DGRAM)
            continue;
        out.push_back({ inode, line.substr(static_cast<std::size_t>(path_at)) });
    }
    return out;
}

bool same_file(const std::string& a, const struct stat& b)
{
    struct stat st { };
    return ::stat(a.c_str(), &st) == 0 && st.st_dev == b.st_dev && st.st_ino == b.st_ino;
}

// Whether `pid` is the namespace init of a sandbox: this launcher's program, PID 1 of its namespace.
bool is_sandbox_init(const std::string& pid, const struct stat& launcher)
{
    std::string status;
    if (!same_file("/proc/" + pid + "/exe", launcher) || !read_small_file("/proc/" + pid + "/status", status))
        return false;
    std::size_t at = status.find("\nNSpid:");
    if (at == std::string::npos)
        return false;
    std::size_t end = status.find('\n', at + 1);
    std::string_view line(status.data() + at + 1, (end == std::string::npos ? status.size() : end) - at - 1);
    std::size_t last = line.find_last_of(" \t");
    return last != std::string_view::npos && line.substr(last + 1) == "1" && line.find_first_of(" \t") != last;
}

// The socket inodes held by processes inside a sandbox. Every process in one lives in the sandbox's
// PID namespace or one below it, and descends from its init (the kernel hands orphans to the init),
// so only the processes of other namespaces than this one need a closer look.
std::unordered_set<unsigned long> sandbox_held_sockets()
{
    std::unordered_set<unsigned long> held;
    struct stat launcher { };
    char link[64];
    ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (n <= 0 || ::stat("/proc/self/exe", &launcher) != 0)
        return held;
    const std::string own_namespace(link, static_cast<std::size_t>(n));
    DIR* procs = ::opendir("/proc");
    if (!procs)
        return held;
    std::vector<std::string> elsewhere;
    while (const dirent* e = ::readdir(procs)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        n = ::readlinkat(::dirfd(procs), (std::string(e->d_name) + "/ns/pid").c_str(), link, sizeof link - 1);
        if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) != own_namespace)
            elsewhere.emplace_back(e->d_name);
    }
    ::closedir(procs);
    if (elsewhere.empty())
        return held;

    struct Process {
        std::string parent;
        bool named_launcher = false;
        int inside = -1; // unknown, 0 or 1
    };
    std::unordered_map<std::string, Process> processes;
    std::string stat_text;
    for (const std::string& pid : elsewhere) {
        if (!read_small_file("/proc/" + pid + "/stat", stat_text))
            continue;
        // "pid (comm) state ppid …"; the name may hold spaces and parentheses.
        std::size_t open = stat_text.find('(');
        std::size_t close = stat_text.rfind(')');
        long ppid = 0;
        if (open == std::string::npos || close == std::string::npos || close < open
            || std::sscanf(stat_text.c_str() + close + 1, " %*c %ld", &ppid) != 1)
            continue;
        // Every launcher names itself so; the program file tells a real one.
        processes[pid] = { std::to_string(ppid),
            std::string_view(stat_text).substr(open + 1, close - open - 1) == "vindo-sandbox" };
    }
    // Whether a sandbox's init is among the process's ancestors inside other namespaces.
    auto inside = [&](const std::string& start) {
        std::vector<Process*> chain;
        int found = 0;
        for (auto it = processes.find(start); it != processes.end(); it = processes.find(it->second.parent)) {
            Process& p = it->second;
            if (p.inside >= 0) {
                found = p.inside;
                break;
            }
            chain.push_back(&p);
            if (p.named_launcher && is_sandbox_init(it->first, launcher)) {
                found = 1;
                break;
            }
            if (chain.size() > processes.size())
                break;
        }
        for (Process* p : chain)
            p->inside = found;
        return found == 1;
    };

    for (const std::string& pid : elsewhere) {
        if (!inside(pid))
            continue;
        std::string folder = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (!fds)
            continue;
        while (const dirent* e = ::readdir(fds)) {
            ssize_t len = ::readlinkat(::dirfd(fds), e->d_name, link, sizeof link - 1);
            if (len <= 0)
                continue;
            link[len] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(link, "socket:[%lu]", &inode) == 1)
                held.insert(inode);
        }
        ::closedir(fds);
    }
    return held;
}

// Places the sockets bound at a name relative to their maker's folder (as programs do with paths
// longer than a socket address holds) in the folder of a process that holds them, which such
// programs keep for the purpose. Walks every open file of every process it may read, so it runs
// only when there are such sockets.
void place_relative(std::unordered_map<unsigned long, std::string>& relative, std::vector<std::string>& out)
{
    DIR* procs = ::opendir("/proc");
    if (!procs)
        return;
    char link[PATH_MAX];
    while (!relative.empty()) {
        const dirent* e = ::readdir(procs);
        if (!e)
            break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        const std::string folder = std::string("/proc/") + e->d_name;
        DIR* fds = ::opendir((folder + "/fd").c_str());
        if (!fds)
            continue;
        while (const dirent* f = ::readdir(fds)) {
            ssize_t len = ::readlinkat(::dirfd(fds), f->d_name, link, 63);
            unsigned long inode = 0;
            if (len <= 0)
                continue;
            link[len] = '\0';
            auto it = std::sscanf(link, "socket:[%lu]", &inode) == 1 ? relative.find(inode) : relative.end();
            if (it == relative.end())
                continue;
            len = ::readlink((folder + "/cwd").c_str(), link, sizeof link - 1);
            if (len > 0 && link[0] == '/') {
                std::string cwd(link, static_cast<std::size_t>(len));
                out.push_back((cwd == "/" ? "" : cwd) + "/" + it->second);
                relative.erase(it);
            }
        }
        ::closedir(fds);
    }
    ::closedir(procs);
}

} // namespace

std::vector<std::string> find_outside_sockets()
{
    std::vector<BoundSocket> bound = bound_sockets();
    std::vector<std::string> out;
    if (bound.empty())
        return out;
    const std::unordered_set<unsigned long> own = sandbox_held_sockets();
    std::unordered_map<unsigned long, std::string> relative;
    for (BoundSocket& s : bound) {
        if (own.contains(s.inode))
            continue;
        if (s.path[0] == '/')
            out.push_back(std::move(s.path));
        else
            relative.emplace(s.inode, std::move(s.path));
    }
    if (!relative.empty())
        place_relative(relative, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace vindo::sandbox_launcher
