#include "sandbox/entry_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vindo::sandbox {

namespace {

constexpr unsigned kLandlockCreateRulesetVersion = 1U << 0;

// Making, removing or renaming any entry of a folder: what could put something (a file, a folder or
// a link) where a trusted file is missing, or take a trusted name away.
constexpr std::uint64_t kLandlockChangeEntries = LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR
    | LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SOCK
    | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR;
// What is granted wherever entries may change: moving and linking files between folders there too.
// Landlock refuses those moves in any folder a rule does not name, whatever the ruleset handles.
constexpr std::uint64_t kLandlockGrantedOutside = kLandlockChangeEntries | LANDLOCK_ACCESS_FS_REFER;

// A folder's times are trusted to show a later change only when they lie clearly before the
// build: a change in the same tick of the file system's clock keeps them as they are. Whole seconds
// in both times mark a file system that keeps no finer times.
constexpr std::int64_t kFineTimesMargin = 50'000'000;
constexpr std::int64_t kCoarseTimesMargin = 2'000'000'000;

std::string join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

void add_once(std::vector<std::string>& list, const std::string& path)
{
    if (std::find(list.begin(), list.end(), path) == list.end())
        list.push_back(path);
}

std::int64_t ns_of(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t now_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ns_of(now);
}

bool stamp(const std::string& path, FolderStamp& out)
{
    const std::int64_t taken = now_ns();
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    out.path = path;
    out.dev = static_cast<std::uint64_t>(st.st_dev);
    out.ino = static_cast<std::uint64_t>(st.st_ino);
    out.mtime_ns = ns_of(st.st_mtim);
    out.ctime_ns = ns_of(st.st_ctim);
    out.taken_ns = taken;
    return true;
}

bool same_folder(const FolderStamp& a, const FolderStamp& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

bool same_times(const FolderStamp& a, const FolderStamp& b)
{
    return a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// Whether the times were read so soon after a change that another change in the same tick of the
// file system's clock could have left them as they were.
bool changed_close_to_reading(const FolderStamp& s)
{
    const bool coarse = s.mtime_ns % 1'000'000'000 == 0 && s.ctime_ns % 1'000'000'000 == 0;
    const std::int64_t since = s.taken_ns - (coarse ? kCoarseTimesMargin : kFineTimesMargin);
    return s.mtime_ns >= since || s.ctime_ns >= since;
}

// The sub-folders of an open listing, each with its inode number as the listing gives it.
template <typename Each> void each_folder(DIR* listing, const std::string& folder, Each&& each)
{
    while (const dirent* e = ::readdir(listing)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = join(folder, name);
        bool is_folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st { };
            is_folder = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_folder)
            each(child, static_cast<std::uint64_t>(e->d_ino));
    }
}

using FolderId = std::pair<std::uint64_t, std::uint64_t>;

std::vector<std::string> sorted(std::vector<std::string> list)
{
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

bool add_rule_on(int ruleset, int fd, const std::string& folder, std::uint64_t access, std::string& error)
{
    landlock_path_beneath_attr rule { access, fd };
    long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U);
    if (rc != 0) {
        error = errno_text("landlock rule for " + folder);
        return false;
    }
    return true;
}

// `granted`, when given, receives the folder that got the rule; left alone where the folder has gone.
bool add_rule(int ruleset, const std::string& folder, int no_follow, std::uint64_t access, std::string& error,
    std::vector<FolderId>* granted = nullptr)
{
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | no_follow | O_CLOEXEC);
    if (fd < 0)
        return true;
    struct stat st { };
    if (granted && ::fstat(fd, &st) == 0)
        granted->emplace_back(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    landlock_path_beneath_attr rule { access, fd };
    long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U);
    int saved = errno;
    ::close(fd);
    if (rc != 0) {
        errno = saved;
        error = errno_text("landlock rule for " + folder);
        return false;
    }
    return true;
}

bool in_stamps(const std::vector<FolderStamp>& stamps, const std::string& path)
{
    return std::any_of(stamps.begin(), stamps.end(), [&](const FolderStamp& s) { return s.path == path; });
}

// Whether `path` is a folder only this user may use, made here if missing. In a shared temporary
// folder another user may have taken the name first, as a folder or a link.
bool own_private_folder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    struct stat st { };
    if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

} // namespace

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool is_under(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return true;
    return path == folder
        || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

bool canonical(const std::string& path, std::string& out)
{
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return false;
    out = buf;
    return true;
}

std::string folder_of(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool keep_guarded_name(const std::string& path, GuardedNames& out, std::string& error)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        const std::string name = current.substr(current.rfind('/') + 1);
        if (name.empty() || name == "." || name == "..") {
            error = "not a file name: " + current;
            return false;
        }
        std::string folder;
        if (!canonical(folder_of(current), folder)) {
            if (errno != ENOENT && errno != ENOTDIR) {
                error = errno_text("resolve " + folder_of(current));
                return false;
            }
            // Its folder is missing too: nothing may be made in the nearest existing one. A folder
            // made there, or one renamed or linked into the missing folder's place with everything
            // in it writable, would hold the guarded name before the next command's guard sees it.
            std::string up = folder_of(current);
            do {
                up = folder_of(up);
            } while (up != "/" && !canonical(up, folder));
            if (up == "/")
                folder = "/";
            out.pinned.push_back(folder);
            add_once(out.no_create, folder);
            return true;
        }
        out.pinned.push_back(folder);
        const std::string entry = join(folder, name);
        struct stat st { };
        if (::lstat(entry.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                error = errno_text("stat " + entry);
                return false;
            }
            add_once(out.no_create, folder);
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            out.kept.emplace_back(entry, S_ISDIR(st.st_mode));
            return true;
        }
        add_once(out.no_create, folder);
        char target[PATH_MAX];
        ssize_t n = ::readlink(entry.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            error = errno_text("read link " + entry);
            return false;
        }
        current.assign(target, static_cast<std::size_t>(n));
        if (current[0] != '/')
            current = join(folder, current);
    }
    error = "too many symbolic links at " + path;
    return false;
}

// A Landlock right granted on a folder holds in everything below it, so the right goes to every
// folder beside the way down to a denied folder and to every folder inside one. A folder on that
// way that cannot be listed (a /home that hides its users) is still walked down towards the denied
// folders; only the folders beside the way in it, which this user cannot even name, stay without
// the right. The `always` folders (the working and the temporary folder) get it whatever their
// ancestors' modes.
bool allow_changing_entries_outside(const std::vector<std::string>& no_create, const std::vector<std::string>& always,
    int ruleset, std::string& error, OutsideRules* record)
{
    const std::vector<std::string>& denied = no_create;
    auto is_denied
        = [&](const std::string& folder) { return std::find(denied.begin(), denied.end(), folder) != denied.end(); };
    auto above_denied = [&](const std::string& folder) {
        return std::any_of(
            denied.begin(), denied.end(), [&](const std::string& d) { return d != folder && is_under(d, folder); });
    };

    std::vector<std::string> stack { "/" };
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        if (!is_denied(folder) && !above_denied(folder)) {
            if (!add_rule(ruleset, folder, O_NOFOLLOW, kLandlockGrantedOutside, error))
                return false;
            continue;
        }
        // Stamped before it is listed: a change while it is listed shows in the stamp.
        FolderStamp before;
        const bool stamped = record != nullptr;
        if (stamped && !stamp(folder, before)) {
            error = errno_text("stat " + folder);
            return false;
        }
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) {
            if (stamped)
                record->unlistable.push_back(before);
            for (const std::string& d : denied) {
                if (d == folder || !is_under(d, folder))
                    continue;
                const std::size_t from = folder == "/" ? 1 : folder.size() + 1;
                const std::string child = d.substr(0, d.find('/', from));
                if (std::find(stack.begin(), stack.end(), child) == stack.end())
                    stack.push_back(child);
            }
            continue;
        }
        // Sub-folders beside the way get the right at once, so the record knows which they are.
        bool granted = true;
        each_folder(listing, folder, [&](const std::string& child, std::uint64_t) {
            if (is_denied(child) || above_denied(child))
                stack.push_back(child);
            else if (granted)
                granted = add_rule(
                    ruleset, child, O_NOFOLLOW, kLandlockGrantedOutside, error, stamped ? &before.granted : nullptr);
        });
        ::closedir(listing);
        if (!granted)
            return false;
        if (stamped) {
            std::sort(before.granted.begin(), before.granted.end());
            record->listed.push_back(std::move(before));
        }
    }
    for (const std::string& folder : always)
        if (!is_denied(folder) && !above_denied(folder)
            && !add_rule(ruleset, folder, 0, kLandlockGrantedOutside, error))
            return false;
    return true;
}

std::string agents_temporary_folder(const std::string& tmp)
{
    std::string real;
    if (!canonical(tmp, real))
        return {};
    const std::string own = join(real, "vindo-agent-tmp-" + std::to_string(::geteuid()));
    if (own_private_folder(own))
        return own;
    // Another user holds that name: one made afresh for this process, under a name no one could
    // take first.
    static std::mutex mutex;
    static std::map<std::string, std::string> fresh;
    std::lock_guard lock(mutex);
    std::string& made = fresh[real];
    struct stat st { };
    if (!made.empty() && ::lstat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) == 0)
        return made;
    std::string pattern = own + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return {};
    made = pattern;
    return made;
}

std::string chat_temporary_folder(const std::string& own, const std::string& chat_id)
{
    if (own.empty() || chat_id.empty())
        return own;
    std::string name = "chat-";
    for (char c : chat_id)
        name += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ? c : '_';
    if (chat_id.size() > 128 || name.find('_') != std::string::npos)
        name = "chat-h" + std::to_string(std::hash<std::string> {}(chat_id));
    const std::string folder = join(own, name);
    return own_private_folder(folder) ? folder : own;
}

long usable_landlock_abi()
{
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion);
    return abi >= 2 ? abi : 0;
}

int build_outside_rules(const std::vector<std::string>& names, const std::vector<std::string>& always,
    OutsideRules& record, std::string& error)
{
    if (usable_landlock_abi() < 2)
        return -1;
    GuardedNames guarded;
    for (const std::string& name : names)
        if (!keep_guarded_name(name, guarded, error))
            return -1;
    if (guarded.no_create.empty())
        return -1;
    record = {};
    record.no_create = guarded.no_create;
    // Only the folders the walk grants: one on the way down to a guarded folder gets nothing.
    for (const std::string& folder : always) {
        std::string real;
        const auto on_way = [&](const std::vector<std::string>& denied) {
            return std::any_of(denied.begin(), denied.end(), [&](const std::string& d) { return is_under(d, real); });
        };
        if (canonical(folder, real) && !on_way(record.no_create))
            add_once(record.always, real);
    }
    landlock_ruleset_attr attr { kLandlockChangeEntries | LANDLOCK_ACCESS_FS_REFER };
    int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
    if (fd < 0) {
        error = errno_text("landlock ruleset");
        return -1;
    }
    if (!allow_changing_entries_outside(record.no_create, record.always, fd, error, &record)) {
        ::close(fd);
        return -1;
    }
    // The record travels as lines of text: a name holding a line break cannot be told apart.
    const std::string text = outside_rules_text(record);
    OutsideRules back;
    if (!parse_outside_rules(text, back) || outside_rules_text(back) != text) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string outside_rules_text(const OutsideRules& rules)
{
    std::ostringstream out;
    for (const auto& p : rules.no_create)
        out << "no-create " << p << '\n';
    for (const auto& p : rules.always)
        out << "always " << p << '\n';
    auto stamps = [&](const char* kind, const std::vector<FolderStamp>& list) {
        for (const auto& s : list)
            out << kind << ' ' << s.dev << ' ' << s.ino << ' ' << s.mtime_ns << ' ' << s.ctime_ns << ' ' << s.path
                << '\n';
    };
    stamps("listed", rules.listed);
    stamps("unlistable", rules.unlistable);
    return out.str();
}

bool parse_outside_rules(const std::string& text, OutsideRules& out)
{
    out = {};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos)
            return false;
        const std::string kind = line.substr(0, space);
        std::string rest = line.substr(space + 1);
        if (rest.empty() || rest[0] != '/') {
            if (kind == "no-create" || kind == "always")
                return false;
        }
        if (kind == "no-create") {
            out.no_create.push_back(rest);
        } else if (kind == "always") {
            out.always.push_back(rest);
        } else if (kind == "listed" || kind == "unlistable") {
            FolderStamp s;
            std::istringstream fields(rest);
            fields >> s.dev >> s.ino >> s.mtime_ns >> s.ctime_ns;
            if (!fields || fields.get() != ' ')
                return false;
            std::getline(fields, s.path);
            if (s.path.empty() || s.path[0] != '/')
                return false;
            (kind == "listed" ? out.listed : out.unlistable).push_back(s);
        } else {
            return false;
        }
    }
    return true;
}

bool outside_rules_hold(const OutsideRules& rules, const GuardedNames& names, std::string* why)
{
    auto differs = [&](const std::string& what) {
        if (why)
            *why = what;
        return false;
    };
    if (sorted(rules.no_create) != sorted(names.no_create))
        return differs("the guarded folders changed");
    // Every folder on the way down to each guarded folder, and each guarded folder, was listed (or
    // found unlistable): while each is still the same folder, none of those the ruleset gave the
    // right to can have come onto the way.
    for (const auto* list : { &rules.listed, &rules.unlistable }) {
        for (const FolderStamp& was : *list) {
            FolderStamp now;
            if (!stamp(was.path, now) || !same_folder(was, now))
                return differs(was.path + " was replaced");
        }
    }
    return true;
}

bool refresh_outside_rules(
    OutsideRules& rules, int ruleset, const std::vector<std::string>& always, std::string& error, bool* added)
{
    const std::vector<std::string>& denied = rules.no_create;
    auto on_way = [&](const std::string& folder) {
        return std::any_of(denied.begin(), denied.end(), [&](const std::string& d) { return is_under(d, folder); });
    };
    for (FolderStamp& was : rules.unlistable) {
        FolderStamp now;
        if (!stamp(was.path, now) || !same_folder(was, now))
            return false;
        if (same_times(was, now) && !changed_close_to_reading(was))
            continue;
        if (DIR* listing = ::opendir(was.path.c_str())) {
            ::closedir(listing);
            return false;
        }
        was = std::move(now);
    }
    for (FolderStamp& was : rules.listed) {
        FolderStamp now;
        if (!stamp(was.path, now) || !same_folder(was, now))
            return false;
        if (same_times(was, now) && !changed_close_to_reading(was))
            continue;
        DIR* listing = ::opendir(was.path.c_str());
        if (!listing)
            return false;
        // Only the folders that have no rule yet get one: with thousands of folders beside the way,
        // a change of one costs a listing, not a rule for each. A folder known by the listing's
        // inode number is the one the rule holds (a mount point lists another number than the
        // folder mounted on it, which then simply gets its rule again).
        bool granted = true;
        each_folder(listing, was.path, [&](const std::string& child, std::uint64_t ino) {
            if (!granted || on_way(child))
                return;
            const FolderId listed { now.dev, ino };
            if (std::binary_search(was.granted.begin(), was.granted.end(), listed)) {
                now.granted.push_back(listed);
            } else {
                granted = add_rule(ruleset, child, O_NOFOLLOW, kLandlockGrantedOutside, error, &now.granted);
                if (added)
                    *added = true;
            }
        });
        ::closedir(listing);
        if (!granted)
            return false;
        std::sort(now.granted.begin(), now.granted.end());
        was = std::move(now);
    }
    // The working and the temporary folder get a rule of their own, as in a build, unless an earlier
    // such folder holds them. A sub-folder of a listed folder above them is no cover: the sandbox
    // may mount a folder anew between the two (a fresh /tmp holding the projects kept below it), and
    // the kernel's walk from the project then never passes the folder that rule holds.
    for (const std::string& given : always) {
        std::string folder;
        if (!canonical(given, folder) || on_way(folder))
            continue;
        if (std::any_of(
                rules.always.begin(), rules.always.end(), [&](const std::string& a) { return is_under(folder, a); }))
            continue;
        if (!add_rule(ruleset, folder, 0, kLandlockGrantedOutside, error))
            return false;
        if (added)
            *added = true;
        rules.always.push_back(folder);
    }
    return true;
}

bool allow_changing_entries_at_mount_points(
    const OutsideRules& rules, const std::vector<std::string>& points, int ruleset, std::string& error)
{
    const std::vector<std::string>& denied = rules.no_create;
    auto on_way = [&](const std::string& folder) {
        return std::any_of(denied.begin(), denied.end(), [&](const std::string& d) { return is_under(d, folder); });
    };
    auto folder_on_way = [&](const struct stat& st) {
        for (const auto* list : { &rules.listed, &rules.unlistable })
            for (const FolderStamp& s : *list)
                if (s.dev == static_cast<std::uint64_t>(st.st_dev) && s.ino == static_cast<std::uint64_t>(st.st_ino))
                    return true;
        return false;
    };
    for (const std::string& point : points) {
        if (point.empty() || point[0] != '/' || point == "/" || on_way(point))
            continue;
        const bool always = std::find(rules.always.begin(), rules.always.end(), point) != rules.always.end();
        if (!always && !in_stamps(rules.listed, folder_of(point)))
            continue;
        int fd = ::open(point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue; // gone, or no longer a folder
        struct stat st { };
        const bool grant = ::fstat(fd, &st) == 0 && !folder_on_way(st);
        const bool added = !grant || add_rule_on(ruleset, fd, point, kLandlockGrantedOutside, error);
        ::close(fd);
        if (!added)
            return false;
    }
    return true;
}

bool outside_rules_shadowed_by(const OutsideRules& rules, const std::string& folder)
{
    auto on_way = [&](const std::vector<FolderStamp>& list) {
        return std::any_of(list.begin(), list.end(), [&](const FolderStamp& s) { return is_under(s.path, folder); });
    };
    return on_way(rules.listed) || on_way(rules.unlistable);
}

bool new_folder_needs_rule(const OutsideRules& rules, const std::string& folder)
{
    return folder != "/" && in_stamps(rules.listed, folder_of(folder)) && !outside_rules_shadowed_by(rules, folder);
}

bool allow_changing_entries_in_new_folder(
    const OutsideRules& rules, const std::string& folder, int ruleset, std::string& error)
{
    if (!new_folder_needs_rule(rules, folder))
        return true;
    return add_rule(ruleset, folder, O_NOFOLLOW, kLandlockGrantedOutside, error);
}

bool allow_changing_entries_in(int ruleset, const std::string& folder, std::string& error)
{
    return add_rule(ruleset, folder, O_NOFOLLOW, kLandlockGrantedOutside, error);
}

} // namespace vindo::sandbox
