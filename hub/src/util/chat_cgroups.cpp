#include "util/chat_cgroups.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/agent_cgroups.hpp"
#include "util/util.hpp"

namespace vindo::util {

namespace {

// A hierarchy the hub's groups can be made in: the folder of the hub's own group there.
struct Hierarchy {
    std::string own_folder;
    bool unified = false;
};

// The kernel's small control and status files; empty when unreadable.
std::string read_text(const std::string& path)
{
    auto opened = open_for_reading(path);
    if (!opened)
        return {};
    return read_at_most(opened->fd.get(), 16 << 20).value_or(std::string {});
}

bool write_text(const std::string& path, const std::string& text)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.get() >= 0 && write_all(fd.get(), text).has_value();
}

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream s(text);
    for (std::string part; std::getline(s, part, by);)
        parts.push_back(part);
    return parts;
}

// The pids hierarchy (version 1) and the unified one, where mounted, at the hub's own groups.
std::vector<Hierarchy> find_hierarchies()
{
    // The hub's own group in each hierarchy, by its controllers ("" for the unified one).
    std::map<std::string, std::string> own;
    for (const std::string& line : split(read_text("/proc/self/cgroup"), '\n')) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        for (const std::string& c : split(controllers, ','))
            own[c] = path;
        if (controllers.empty())
            own[""] = path;
    }
    std::vector<Hierarchy> found;
    for (const std::string& line : split(read_text("/proc/self/mountinfo"), '\n')) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        const std::vector<std::string> before = split(line.substr(0, dash), ' ');
        const std::vector<std::string> after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3)
            continue;
        const std::string& root = before[3];
        const std::string& point = before[4];
        const bool unified = after[0] == "cgroup2";
        const std::vector<std::string> options = split(after[2], ',');
        const bool pids = after[0] == "cgroup" && std::find(options.begin(), options.end(), "pids") != options.end();
        const auto group = own.find(unified ? "" : "pids");
        if ((!unified && !pids) || group == own.end() || point.find("\\") != std::string::npos)
            continue;
        // The hub's group as this mount shows it.
        std::string path = group->second;
        if (root != "/") {
            if (path.rfind(root, 0) != 0)
                continue;
            path = path.substr(root.size());
        }
        if (std::none_of(found.begin(), found.end(), [&](const Hierarchy& h) { return h.unified == unified; }))
            found.push_back({ point + (path == "/" ? "" : path), unified });
    }
    return found;
}

bool process_exists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes a group once its processes have gone (a killed process leaves its group as it exits).
bool remove_group(const std::string& folder)
{
    for (int i = 0; i < 100; ++i) {
        if (::rmdir(folder.c_str()) == 0 || errno == ENOENT)
            return true;
        if (errno != EBUSY)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Ends every process in a group: at once where the kernel kills a whole group, else one by one
// until none is left (the budget bounds how many a fork bomb makes meanwhile).
void kill_group(const std::string& folder)
{
    if (write_text(folder + "/cgroup.kill", "1"))
        return;
    for (int round = 0; round < 1000; ++round) {
        bool any = false;
        std::stringstream procs(read_text(folder + "/cgroup.procs"));
        for (long pid = 0; procs >> pid;) {
            any = true;
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        if (!any)
            return;
    }
}

// The groups of hubs that have ended, left in `folder`: their processes ended with them.
void remove_stale_bases(const std::string& folder)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("vindo-hub-", 0) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + 10, nullptr, 10);
        if (pid > 0 && pid != ::getpid() && !process_exists(static_cast<pid_t>(pid)))
            stale.push_back(folder + "/" + name);
    }
    ::closedir(d);
    for (const std::string& base : stale) {
        if (DIR* b = ::opendir(base.c_str())) {
            std::vector<std::string> chats;
            while (dirent* e = ::readdir(b))
                if (std::string(e->d_name).rfind("chat-", 0) == 0)
                    chats.push_back(base + "/" + e->d_name);
            ::closedir(b);
            for (const std::string& chat : chats) {
                kill_group(chat);
                ::rmdir(chat.c_str());
            }
        }
        ::rmdir(base.c_str());
    }
}

// A name for a chat's group: its id where that is a plain name, else a hash of it.
std::string group_name(const std::string& chat_id)
{
    const bool plain
        = !chat_id.empty() && chat_id.size() <= 128 && std::all_of(chat_id.begin(), chat_id.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
          });
    if (plain)
        return "chat-" + chat_id;
    return "chat-h" + std::to_string(std::hash<std::string> {}(chat_id));
}

struct Groups {
    std::mutex mutex;
    std::optional<std::vector<Hierarchy>> bases; // the hub's base folder in each hierarchy
    std::map<std::string, std::shared_ptr<const ChatCgroup>> chats;
    // Each chat's groups are made under a new name after they were ended, so that groups still
    // being removed are never taken for them.
    std::uint64_t made = 0;
};

Groups& groups()
{
    static Groups* g = new Groups; // never destroyed: commands may still start during exit
    return *g;
}

std::vector<Hierarchy>& bases(Groups& g)
{
    if (!g.bases) {
        g.bases.emplace();
        for (Hierarchy h : find_hierarchies()) {
            remove_stale_bases(h.own_folder);
            h.own_folder += "/vindo-hub-" + std::to_string(::getpid());
            if (::mkdir(h.own_folder.c_str(), 0755) != 0 && errno != EEXIST)
                continue;
            // Where the unified hierarchy has the pids controller, the chats' groups get it too.
            if (h.unified)
                write_text(h.own_folder + "/cgroup.subtree_control", "+pids");
            g.bases->push_back(std::move(h));
        }
    }
    return *g.bases;
}

} // namespace

ChatCgroup::~ChatCgroup()
{
    for (int fd : procs_fds)
        ::close(fd);
}

std::shared_ptr<const ChatCgroup> chat_cgroup(const std::string& chat_id)
{
    Groups& g = groups();
    std::lock_guard lock(g.mutex);
    if (auto it = g.chats.find(chat_id); it != g.chats.end())
        return it->second;
    auto made = std::make_shared<ChatCgroup>();
    made->chat_id = chat_id;
    const std::string name = group_name(chat_id) + "-" + std::to_string(++g.made);
    for (const Hierarchy& h : bases(g)) {
        const std::string folder = h.own_folder + "/" + name;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            continue;
        int fd = ::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            ::rmdir(folder.c_str());
            continue;
        }
        if (write_text(folder + "/pids.max", std::to_string(kChatTaskBudget)))
            made->limited = true;
        if (h.unified) {
            struct stat st { };
            if (::stat(folder.c_str(), &st) == 0) {
                made->unified_id = static_cast<std::uint64_t>(st.st_ino);
                note_agent_cgroup(made->unified_id);
            }
        }
        made->folders.push_back(folder);
        made->procs_fds.push_back(fd);
    }
    if (made->folders.empty())
        return nullptr;
    g.chats[chat_id] = made;
    return made;
}

void end_chat_processes(const std::string& chat_id)
{
    std::shared_ptr<const ChatCgroup> ending;
    {
        Groups& g = groups();
        std::lock_guard lock(g.mutex);
        auto it = g.chats.find(chat_id);
        if (it == g.chats.end())
            return;
        ending = std::move(it->second);
        g.chats.erase(it);
    }
    for (const std::string& folder : ending->folders)
        kill_group(folder);
    // The killed processes leave their groups as they exit, which the caller need not wait for;
    // a group's id is known as an agents' until no process can be in it.
    std::thread([ending] {
        bool removed = true;
        for (const std::string& folder : ending->folders)
            removed = remove_group(folder) && removed;
        if (removed && ending->unified_id != 0)
            forget_agent_cgroup(ending->unified_id);
    }).detach();
}

} // namespace vindo::util
