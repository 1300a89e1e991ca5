#include "sandbox/home_rules.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "sandbox/entry_guard.hpp"
#include "util/async.hpp"
#include "util/mounts.hpp"

namespace vindo::sandbox {

namespace {

// The ruleset of the right to change entries outside the guarded folders, built once for a set of
// guarded names and handed to every launcher while it still describes the disk: walking past every
// folder of the home costs each command time in proportion to the home's size.
struct OutsideRulesEntry {
    std::vector<std::string> names;
    int fd = -1; // -1: the last build gave none
    OutsideRules rules;
    std::string text;
    int uses = 0;
    int mounts_fd = -1; // polls with a priority event once anything is mounted or unmounted
    std::vector<std::string> mount_points; // as they were when that event was last taken
    // Counts the changes that added rules: a forker made before lacks them.
    unsigned revision = 0;
    // Which build this is: an address could be a later build's, and a forker made from this one
    // must never be taken for one made from that.
    std::uint64_t identity = 0;

    OutsideRulesEntry() = default;
    OutsideRulesEntry(const OutsideRulesEntry&) = delete;
    OutsideRulesEntry& operator=(const OutsideRulesEntry&) = delete;
    ~OutsideRulesEntry()
    {
        if (fd >= 0)
            ::close(fd);
        if (mounts_fd >= 0)
            ::close(mounts_fd);
    }
};

// Launchers add the folders they mount anew (their own /dev) to the ruleset they use; those rules
// outlive the commands, so the ruleset is built afresh now and then.
constexpr int kOutsideRulesUses = 256;
// Sets of guarded names kept at once (one per user home in practice).
constexpr std::size_t kOutsideRulesKept = 4;

// Held across a walk of the home (a build) or a listing of its changed folders: the commands of
// other chats that wait for it meanwhile leave the pool to other work.
WaitMutex g_outside_mutex;
std::vector<std::shared_ptr<OutsideRulesEntry>> g_outside;
std::uint64_t g_builds = 0;

bool mounts_changed(const OutsideRulesEntry& entry)
{
    if (entry.mounts_fd < 0)
        return false;
    pollfd p { entry.mounts_fd, POLLPRI, 0 };
    return ::poll(&p, 1, 0) != 0;
}

// The mount points of this process's mount namespace (none when the table cannot be read).
std::vector<std::string> mount_points()
{
    std::vector<std::string> points;
    if (auto mounts = read_mount_table())
        for (MountEntry& m : *mounts)
            points.push_back(std::move(m.point));
    return points;
}

std::size_t rule_count(const OutsideRules& rules)
{
    std::size_t n = rules.always.size();
    for (const auto& listed : rules.listed)
        n += listed.granted.size();
    return n;
}

} // namespace

std::optional<OutsideRulesGiven> outside_rules_for(
    const std::vector<std::string>& names, const std::vector<std::string>& always)
{
    // Let go of after the lock: the last reference to a ruleset may hold folders removed since, which
    // the file system only now deletes.
    std::shared_ptr<OutsideRulesEntry> replaced;
    std::lock_guard lock(g_outside_mutex);
    auto it = std::find_if(g_outside.begin(), g_outside.end(), [&](const auto& e) { return e->names == names; });
    std::shared_ptr<OutsideRulesEntry> entry = it == g_outside.end() ? nullptr : *it;
    std::string error;
    const bool remounted = entry && mounts_changed(*entry);
    if (entry && entry->uses < kOutsideRulesUses && !(entry->fd < 0 && remounted)) {
        ++entry->uses;
        if (entry->fd < 0)
            return std::nullopt;
        GuardedNames now;
        bool found = true;
        for (const std::string& name : names)
            found = found && keep_guarded_name(name, now, error);
        bool holds = found && outside_rules_hold(entry->rules, now, nullptr);
        // Anything mounted or unmounted anywhere (other programs' mounts come and go all the time on
        // some machines) costs the folders that became or stopped being mount points a rule each,
        // never a walk past every folder of the home.
        if (holds && remounted) {
            std::vector<std::string> points = mount_points();
            std::vector<std::string> both = entry->mount_points;
            both.insert(both.end(), points.begin(), points.end());
            std::sort(both.begin(), both.end());
            both.erase(std::unique(both.begin(), both.end()), both.end());
            holds = allow_changing_entries_at_mount_points(entry->rules, both, entry->fd, error);
            entry->mount_points = std::move(points);
            ++entry->revision;
        }
        bool added = false;
        if (holds && refresh_outside_rules(entry->rules, entry->fd, always, error, &added)) {
            if (added)
                ++entry->revision;
            entry->text = outside_rules_text(entry->rules);
            return OutsideRulesGiven { entry, entry->fd, entry->identity, entry->text, entry->revision,
                rule_count(entry->rules) };
        }
    }
    auto built = std::make_shared<OutsideRulesEntry>();
    built->identity = ++g_builds;
    built->names = names;
    std::vector<std::string> grant = always;
    if (entry)
        grant.insert(grant.end(), entry->rules.always.begin(), entry->rules.always.end());
    built->mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (built->mounts_fd >= 0) {
        mounts_changed(*built); // from now on
        built->mount_points = mount_points();
    }
    built->fd = build_outside_rules(names, grant, built->rules, error);
    if (built->fd >= 0) {
        built->text = outside_rules_text(built->rules);
        // Handed to the launcher under its own number, never in place of a standard stream.
        if (built->fd <= STDERR_FILENO) {
            int moved = ::fcntl(built->fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(built->fd);
            built->fd = moved;
        }
    }
    // Where nothing was refused (no Landlock, nothing to guard) finding that again costs little; a
    // walk that failed is not tried again on every command.
    built->uses = built->fd < 0 && error.empty() ? kOutsideRulesUses : 1;
    if (entry) {
        replaced = std::exchange(*it, built);
    } else if (g_outside.size() < kOutsideRulesKept) {
        g_outside.push_back(built);
    } else {
        replaced = std::exchange(g_outside.front(), built);
    }
    if (built->fd < 0)
        return std::nullopt;
    return OutsideRulesGiven { built, built->fd, built->identity, built->text, built->revision,
        rule_count(built->rules) };
}

} // namespace vindo::sandbox
