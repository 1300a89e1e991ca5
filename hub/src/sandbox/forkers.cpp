#include "sandbox/forkers.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "process/process.hpp"
#include "sandbox/descriptor_messages.hpp"
#include "util/async.hpp"

namespace vindo::sandbox {

namespace {

// Forkers kept at once (a project's each, in practice), and how long one is kept unused.
constexpr std::size_t kForkersKept = 32;
constexpr std::chrono::minutes kForkerIdle { 10 };
// A full set gives up its least used forker only when that one has rested this long: with more
// projects busy at once than forkers kept, each launch would otherwise retire one and start another,
// which costs more than the domain a command makes for itself.
constexpr std::chrono::seconds kForkerRest { 30 };

struct Forker {
    ForkerKey key;
    Child child;
    int control = -1;
    std::chrono::steady_clock::time_point used;
};

bool same_key(const ForkerKey& a, const ForkerKey& b)
{
    return a.launcher_fd == b.launcher_fd && a.ruleset == b.ruleset && a.revision == b.revision
        && a.working_folder == b.working_folder && a.temporary == b.temporary && a.dev_folder == b.dev_folder;
}

// Held across a forker's start (a fork of the hub and its exec).
WaitMutex g_forkers_mutex;
std::vector<std::unique_ptr<Forker>> g_forkers;
// Retired forkers serve the programs they started until the last ends, then end and are reaped.
std::vector<Child> g_retired;
std::map<std::string, std::chrono::steady_clock::time_point> g_failed;

void retire(std::unique_ptr<Forker>& forker)
{
    ::close(forker->control);
    forker->control = -1;
    g_retired.push_back(std::move(forker->child));
}

std::unique_ptr<Forker> start_forker(const ForkerKey& key, int ruleset_fd)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return nullptr;
    ChildCommand command;
    command.program = "/proc/self/fd/" + std::to_string(kChildProgramFd);
    command.program_fd = key.launcher_fd;
    command.inherited_fds = { ruleset_fd, pair[1] };
    command.args = { "-w", std::to_string(::getpid()), "-g", std::to_string(child_fd(command, 0)), key.record, "-t",
        key.temporary, "-d", key.dev_folder, "-s", std::to_string(child_fd(command, 1)) };
    command.cwd = key.working_folder;
    command.clear_env = true;
    // It ends with the hub (it watches it) or, once retired, with its last program; never killed
    // while a command it started still runs.
    command.kill_on_drop = false;
    command.err = Stdio::Inherit; // a forker that cannot set itself up says why in the hub's log
    auto child = spawn_process(command);
    ::close(pair[1]);
    if (!child) {
        ::close(pair[0]);
        return nullptr;
    }
    auto forker = std::make_unique<Forker>();
    forker->key = key;
    forker->child = std::move(*child);
    forker->control = pair[0];
    return forker;
}

} // namespace

int forker_connection(const ForkerKey& key, int ruleset_fd)
{
    std::lock_guard lock(g_forkers_mutex);
    std::erase_if(g_retired, [](Child& c) {
        auto ended = c.try_wait();
        return !ended || ended->has_value();
    });
    const auto now = std::chrono::steady_clock::now();
    Forker* chosen = nullptr;
    for (auto& f : g_forkers) {
        auto ended = f->child.try_wait();
        if (!ended || ended->has_value()) {
            // One that could not set itself up is not started again for a while.
            if (ended && ended->has_value() && !(*ended)->success())
                g_failed[f->key.working_folder] = now + kForkerIdle;
            retire(f);
        } else if (now - f->used > kForkerIdle) {
            retire(f);
        } else if (same_key(f->key, key)) {
            chosen = f.get();
        } else if (f->key.working_folder == key.working_folder) {
            retire(f); // made from a ruleset since rebuilt, or before rules were added to it
        }
    }
    std::erase_if(g_forkers, [](const auto& f) { return f->control < 0; });
    if (auto failed = g_failed.find(key.working_folder); !chosen && failed != g_failed.end()) {
        if (now < failed->second)
            return -1;
        g_failed.erase(failed);
    }
    if (!chosen) {
        if (g_forkers.size() >= kForkersKept) {
            auto oldest = std::min_element(
                g_forkers.begin(), g_forkers.end(), [](const auto& a, const auto& b) { return a->used < b->used; });
            if (now - (*oldest)->used < kForkerRest)
                return -1;
            retire(*oldest);
            g_forkers.erase(oldest);
        }
        auto started = start_forker(key, ruleset_fd);
        if (!started)
            return -1;
        g_forkers.push_back(std::move(started));
        chosen = g_forkers.back().get();
    }
    chosen->used = now;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    const bool sent = send_message(chosen->control, "L", { pair[0] }, true);
    ::close(pair[0]);
    if (!sent) {
        ::close(pair[1]);
        return -1;
    }
    return pair[1];
}

std::vector<int> forker_pids()
{
    std::lock_guard lock(g_forkers_mutex);
    std::vector<int> out;
    for (const auto& f : g_forkers)
        if (!f->child.reaped())
            out.push_back(f->child.pid());
    for (const Child& c : g_retired)
        if (!c.reaped())
            out.push_back(c.pid());
    return out;
}

} // namespace vindo::sandbox
