#include "sandbox/confine/confine.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/securebits.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sandbox/confine/kernel_state.hpp"
#include "sandbox/confine/services.hpp"
#include "sandbox/confine/socket_filter.hpp"
#include "sandbox/entry_guard.hpp"
#include "sandbox/path_order.hpp"

namespace vindo::sandbox_launcher {

namespace {

// Landlock constants newer than the installed kernel headers know.
constexpr std::uint64_t kLandlockMakeChar = 1ULL << 6;
constexpr std::uint64_t kLandlockMakeBlock = 1ULL << 11;
constexpr std::uint64_t kLandlockScopeAbstractUnix = 1ULL << 0;
constexpr std::uint64_t kLandlockScopeSignal = 1ULL << 1;

// Making, removing or renaming any entry of a folder: what could put something (a file, a folder or
// a link) where a trusted file is missing, or take a trusted name away.
constexpr std::uint64_t kLandlockChangeEntries = LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR
    | LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SOCK
    | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR;

struct LandlockRulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net; // ABI 4
    std::uint64_t scoped; // ABI 6
};

using sandbox::canonical;
using sandbox::errno_text;
using sandbox::folder_of;
using sandbox::is_under;

unsigned long kept_mount_flags(const std::string& path)
{
    struct statvfs st { };
    unsigned long flags = 0;
    if (::statvfs(path.c_str(), &st) != 0)
        return flags;
    if (st.f_flag & ST_NOSUID)
        flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV)
        flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC)
        flags |= MS_NOEXEC;
    if (st.f_flag & ST_NOATIME)
        flags |= MS_NOATIME;
    if (st.f_flag & ST_NODIRATIME)
        flags |= MS_NODIRATIME;
    if (st.f_flag & ST_RELATIME)
        flags |= MS_RELATIME;
    return flags;
}

// Makes the mount at `path` read-only, keeping the flags the kernel would refuse to clear.
bool remount_read_only(const std::string& path, std::string& error)
{
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | kept_mount_flags(path);
    if (::mount(nullptr, path.c_str(), nullptr, flags, nullptr) != 0) {
        error = errno_text("read-only remount of " + path);
        return false;
    }
    return true;
}

// A folder and every folder above it, "/" excepted, become mount points: none of them can be
// renamed or removed, so nothing can be put in their place.
void pin_with_ancestors(const std::string& folder, std::vector<std::string>& immovable)
{
    for (std::string up = folder; up != "/"; up = folder_of(up))
        immovable.push_back(up);
}

struct Cover {
    std::string path;
    bool is_dir = false;
    bool deny_read = true; // false: only writing is denied
    std::size_t rule_index = 0;
};

struct ReadGrant {
    std::string path;
    int fd = -1;
    bool is_dir = false;
};

// An empty, inaccessible file in a detached tmpfs, cloned over protected files that are not folders.
class BlockedFile {
public:
    ~BlockedFile()
    {
        if (mount_fd_ >= 0)
            ::close(mount_fd_);
    }

    // Covers the file at `target` (a symbolic link there is not followed). One that is gone by now,
    // or, with `sockets_only`, is no socket any more, is left alone and `gone` is set: another
    // process may remove what was listed meanwhile, and that must not fail the sandbox.
    bool cover(const std::string& target, bool sockets_only, bool& gone, std::string& error)
    {
        gone = false;
        if (mount_fd_ < 0 && !create(error))
            return false;
        int at = ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st { };
        if (at < 0 || ::fstat(at, &st) != 0) {
            int saved = errno;
            if (at >= 0)
                ::close(at);
            // A service's socket whose path now runs into a loop leads nowhere: nothing to cover.
            if (saved == ENOENT || saved == ENOTDIR || saved == EACCES || (sockets_only && saved == ELOOP)) {
                gone = true;
                return true;
            }
            errno = saved;
            error = errno_text("open " + target);
            return false;
        }
        if (sockets_only ? !S_ISSOCK(st.st_mode) : S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
            ::close(at);
            gone = sockets_only;
            if (!gone)
                error = "cover " + target + ": no longer a file";
            return gone;
        }
        int tree = static_cast<int>(::open_tree(mount_fd_, "blocked", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (tree < 0) {
            ::close(at);
            error = errno_text("open_tree");
            return false;
        }
        // Onto the file opened above, whatever is at its path by now.
        int rc = ::move_mount(tree, "", at, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
        int saved = errno;
        ::close(tree);
        ::close(at);
        if (rc != 0 && saved == ENOENT) {
            gone = true;
            return true;
        }
        if (rc != 0) {
            errno = saved;
            error = errno_text("cover " + target);
            return false;
        }
        return true;
    }

private:
    bool create(std::string& error)
    {
        int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
        if (fs < 0) {
            error = errno_text("fsopen");
            return false;
        }
        bool ok = ::fsconfig(fs, FSCONFIG_SET_STRING, "size", "4k", 0) == 0
            && ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
        if (ok)
            mount_fd_ = ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
        int saved = errno;
        ::close(fs);
        if (!ok || mount_fd_ < 0) {
            errno = saved;
            error = errno_text("fsmount");
            return false;
        }
        int f = ::openat(mount_fd_, "blocked", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0);
        if (f < 0 || ::fchmod(f, 0) != 0) {
            error = errno_text("blocked file");
            if (f >= 0)
                ::close(f);
            return false;
        }
        ::close(f);
        // Read-only, and so every cover cloned from it: the program owns the file and could
        // otherwise give itself the right to write it.
        mount_attr ro { MOUNT_ATTR_RDONLY, 0, 0, 0 };
        if (::mount_setattr(mount_fd_, "", AT_EMPTY_PATH, &ro, sizeof ro) != 0) {
            error = errno_text("read-only blocked file");
            return false;
        }
        return true;
    }

    int mount_fd_ = -1;
};

// Creates the folders from `base` down to `target` inside a covering tmpfs, each one traversable but
// not listable, and the final mount point (a folder or an empty file).
bool make_grant_mount_point(const std::string& base, const std::string& target, bool is_dir, std::string& error)
{
    std::string path = base;
    std::size_t pos = base.size();
    while (pos < target.size()) {
        std::size_t start = target.find_first_not_of('/', pos);
        if (start == std::string::npos)
            break;
        std::size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        path = target.substr(0, end);
        bool last = end >= target.size();
        if (last && !is_dir) {
            int f = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0);
            if (f < 0) {
                error = errno_text("mount point " + path);
                return false;
            }
            ::close(f);
        } else if (::mkdir(path.c_str(), 0) != 0 && errno != EEXIST) {
            error = errno_text("mount point " + path);
            return false;
        } else if (!last && ::chmod(path.c_str(), 0111) != 0) {
            error = errno_text("chmod " + path);
            return false;
        }
        pos = end;
    }
    return true;
}

bool cover_folder(const Cover& cover, std::vector<ReadGrant>& grants, std::string& error)
{
    std::vector<ReadGrant*> inside;
    for (auto& g : grants)
        if (g.fd >= 0 && is_under(g.path, cover.path))
            inside.push_back(&g);
    // Without grants the folder is mode 000: nothing in it can be listed, read or written. With
    // grants it may only be traversed, down to the granted paths.
    const char* options = inside.empty() ? "mode=000,size=4k,nr_inodes=16" : "mode=0111,size=64k,nr_inodes=4096";
    if (::mount("vindo-sandbox", cover.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0) {
        error = errno_text("cover " + cover.path);
        return false;
    }
    for (ReadGrant* g : inside) {
        if (!make_grant_mount_point(cover.path, g->path, g->is_dir, error))
            return false;
        std::string source = "/proc/self/fd/" + std::to_string(g->fd);
        if (::mount(source.c_str(), g->path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            error = errno_text("read grant " + g->path);
            return false;
        }
        if (!remount_read_only(g->path, error))
            return false;
        ::close(g->fd);
        g->fd = -1;
    }
    return remount_read_only(cover.path, error);
}

// A /dev with only what programs expect to find: the host's devices (raw disks, memory, consoles)
// stay out of reach, even for a hub running as root. Device nodes cannot be made in a user
// namespace, so the few that are kept are bind mounts of the host's own.
// The hub's folder that /dev is made from: checked to be this user's own, unwritable by others, and
// given the entries the minimal /dev needs (each made once; every command finds them there). -1
// where it is not usable; /dev is then a fresh tmpfs.
int open_dev_folder(const std::string& path)
{
    if (path.empty())
        return -1;
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st { };
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    bool ok = true;
    for (const char* name : { "null", "zero", "full", "random", "urandom", "tty" }) {
        int f = ::open((at + "/" + name).c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        ok = ok && f >= 0;
        if (f >= 0)
            ::close(f);
    }
    for (const char* name : { "pts", "shm" })
        ok = ok && (::mkdir((at + "/" + name).c_str(), 0755) == 0 || errno == EEXIST);
    const std::pair<const char*, const char*> links[] = { { "pts/ptmx", "ptmx" }, { "/proc/self/fd", "fd" },
        { "/proc/self/fd/0", "stdin" }, { "/proc/self/fd/1", "stdout" }, { "/proc/self/fd/2", "stderr" } };
    for (const auto& [target, link] : links)
        ok = ok && (::symlink(target, (at + "/" + link).c_str()) == 0 || errno == EEXIST);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool mount_minimal_dev(std::string& dev_folder, std::string& error)
{
    static const char* const kDevices[] = { "null", "zero", "full", "random", "urandom", "tty" };
    std::vector<std::pair<std::string, int>> kept;
    struct Close {
        std::vector<std::pair<std::string, int>>& fds;
        ~Close()
        {
            for (auto& [name, fd] : fds)
                if (fd >= 0)
                    ::close(fd);
        }
    } close_all { kept };
    for (const char* name : kDevices) {
        std::string path = std::string("/dev/") + name;
        int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) {
            error = errno_text("open " + path);
            return false;
        }
        kept.emplace_back(name, fd);
    }
    const int folder = open_dev_folder(dev_folder);
    if (folder < 0)
        dev_folder.clear();
    if (folder >= 0) {
        const std::string source = "/proc/self/fd/" + std::to_string(folder);
        int rc = ::mount(source.c_str(), "/dev", nullptr, MS_BIND, nullptr);
        int saved = errno;
        ::close(folder);
        if (rc != 0) {
            errno = saved;
            error = errno_text("mount /dev");
            return false;
        }
    } else if (::mount("vindo-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k,nr_inodes=64") != 0) {
        error = errno_text("mount /dev");
        return false;
    }
    for (auto& [name, fd] : kept) {
        std::string target = "/dev/" + name;
        if (folder < 0) {
            int f = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (f < 0) {
                error = errno_text("mount point " + target);
                return false;
            }
            ::close(f);
        }
        std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error = errno_text("bind " + target);
            return false;
        }
    }
    // A devpts instance of the sandbox's own: its terminals, and none of the host's.
    if (folder < 0
        && (::mkdir("/dev/pts", 0755) != 0 || ::mkdir("/dev/shm", 01777) != 0 || ::chmod("/dev/shm", 01777) != 0)) {
        error = errno_text("mkdir in /dev");
        return false;
    }
    if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0) {
        error = errno_text("mount /dev/pts");
        return false;
    }
    if (::mount("vindo-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0) {
        error = errno_text("mount /dev/shm");
        return false;
    }
    const std::pair<const char*, const char*> links[]
        = { { "pts/ptmx", "/dev/ptmx" }, { "/proc/self/fd", "/dev/fd" }, { "/proc/self/fd/0", "/dev/stdin" },
              { "/proc/self/fd/1", "/dev/stdout" }, { "/proc/self/fd/2", "/dev/stderr" } };
    for (const auto& [target, link] : links) {
        if (folder < 0 && ::symlink(target, link) != 0) {
            error = errno_text(std::string("link ") + link);
            return false;
        }
    }
    // Nothing new appears in /dev afterwards; the mounts in it keep their own flags.
    const unsigned long bind = folder >= 0 ? MS_BIND : 0;
    return ::mount(nullptr, "/dev", nullptr, MS_REMOUNT | bind | MS_RDONLY | MS_NOSUID | MS_NOEXEC, nullptr) == 0
        || (error = errno_text("read-only /dev"), false);
}

// Where no folder is denied the right to make files, files may be moved and linked anywhere.
bool allow_moves_everywhere(int ruleset, std::string& error)
{
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text("open /");
        return false;
    }
    landlock_path_beneath_attr rule { LANDLOCK_ACCESS_FS_REFER, fd };
    long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U);
    int saved = errno;
    ::close(fd);
    if (rc != 0) {
        errno = saved;
        error = errno_text("landlock rule for /");
        return false;
    }
    return true;
}

// A fresh, private folder at `path` for what programs keep in the user's runtime folder.
bool mount_fresh_runtime(const std::string& path, const char* mode, std::string& error)
{
    std::string options = std::string("mode=") + mode + ",size=64m,nr_inodes=4096";
    if (::mount("vindo-run", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error = errno_text("runtime folder " + path);
        return false;
    }
    return true;
}

// Replaces a service's folder by an empty one that cannot be changed; one that is gone by now (its
// service removed it meanwhile) is left alone. Mounted onto the folder opened here, so that a link put
// in its place cannot lead the mount elsewhere.
bool cover_service_folder(const std::string& folder, bool& gone, std::string& error)
{
    gone = false;
    int at = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) {
            gone = true;
            return true;
        }
        error = errno_text("open " + folder);
        return false;
    }
    const std::string target = "/proc/self/fd/" + std::to_string(at);
    int rc = ::mount("vindo-sandbox", target.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
        "mode=000,size=4k,nr_inodes=16");
    int saved = errno;
    ::close(at);
    if (rc != 0 && saved == ENOENT) {
        gone = true;
        return true;
    }
    if (rc != 0) {
        errno = saved;
        error = errno_text("cover " + folder);
        return false;
    }
    return true;
}

// Hides every local service that starts programs on request (services.hpp): the user's runtime
// folders become fresh, private, empty ones, the services' own folders empty and unchangeable,
// their sockets inaccessible files; and the variables that name them are dropped, so that the
// program's children do not even try. Runs after the covers: what it hides may hold some of them.
bool hide_local_services(const std::string& working_folder, BlockedFile& blocked, std::vector<std::string>& new_folders,
    std::vector<std::string>& writable_folders, std::string& error)
{
    std::vector<std::string> keep { working_folder };
    if (const char* home = std::getenv("HOME")) {
        std::string real;
        if (canonical(home, real))
            keep.push_back(real);
    }
    const LocalServices services = find_local_services(keep);
    if (!services.runtime_root.empty()) {
        if (!mount_fresh_runtime(services.runtime_root, "0755", error))
            return false;
        new_folders.push_back(services.runtime_root);
        writable_folders.push_back(services.runtime_root);
    }
    for (const std::string& folder : services.runtime_folders) {
        if (services.runtime_root.empty() || !is_under(folder, services.runtime_root)) {
            if (!mount_fresh_runtime(folder, "0700", error))
                return false;
            new_folders.push_back(folder);
            writable_folders.push_back(folder);
            continue;
        }
        for (std::size_t slash = services.runtime_root.size(); slash != std::string::npos;) {
            slash = folder.find('/', slash + 1);
            const std::string part = folder.substr(0, slash);
            if (::mkdir(part.c_str(), slash == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
                error = errno_text("runtime folder " + part);
                return false;
            }
        }
    }
    for (const std::string& folder : services.folders) {
        bool gone = false;
        if (!cover_service_folder(folder, gone, error))
            return false;
        if (!gone)
            new_folders.push_back(folder);
    }
    // Last, so that a socket already hidden with its folder is simply not found.
    for (const std::string& socket : services.sockets)
        if (bool gone = false; !blocked.cover(socket, true, gone, error))
            return false;
    forget_service_variables(services);
    return true;
}

// The folders whose entries may change whatever their ancestors' modes: the working and the
// temporary folder.
std::vector<std::string> always_granted(const Confinement& confinement)
{
    std::vector<std::string> always { confinement.working_folder };
    if (!confinement.temporary.visible.empty())
        always.push_back(confinement.temporary.visible);
    return always;
}

// What keeps its place below /tmp when the agents' own folder takes it: the working folder, the
// home, every path the profile names and the program.
std::vector<std::string> kept_in_place(const Profile& profile, const Confinement& confinement)
{
    std::vector<std::string> kept { confinement.working_folder };
    std::string real;
    if (const char* home = std::getenv("HOME"); home && canonical(home, real))
        kept.push_back(real);
    for (const Rule& rule : profile.rules)
        if (rule.kind != RuleKind::Immovable && canonical(rule.path, real))
            kept.push_back(real);
    if (confinement.program.find('/') != std::string::npos && canonical(confinement.program, real))
        kept.push_back(real);
    return kept;
}

// Landlock's layer for sockets and FIFOs: made only in the working folder and the agents' own
// temporary folder, where no program outside the sandboxes looks for them.
bool allow_sockets_only_in_own_folders(const Confinement& confinement, long abi, std::string& error)
{
    constexpr std::uint64_t kMake = LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO;
    // Every layer refuses moves between folders unless it allows them itself.
    const std::uint64_t refer = abi >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0;
    landlock_ruleset_attr attr { kMake | refer };
    int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
    if (fd < 0) {
        error = errno_text("landlock ruleset for sockets");
        return false;
    }
    auto allow = [&](int folder, std::uint64_t rights, const std::string& what) {
        landlock_path_beneath_attr rule { rights, folder };
        if (::syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) == 0)
            return true;
        error = errno_text("landlock rule for " + what);
        return false;
    };
    bool ok = !refer || allow_moves_everywhere(fd, error);
    int work = ok ? ::open(confinement.working_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (ok && work < 0) {
        error = errno_text("open " + confinement.working_folder);
        ok = false;
    }
    ok = ok && allow(work, kMake | refer, confinement.working_folder);
    if (work >= 0)
        ::close(work);
    if (ok && confinement.temporary.own_fd >= 0)
        ok = allow(confinement.temporary.own_fd, kMake | refer, confinement.temporary.own);
    if (ok && ::syscall(SYS_landlock_restrict_self, fd, 0U) != 0) {
        error = errno_text("landlock for sockets");
        ok = false;
    }
    ::close(fd);
    return ok;
}

} // namespace

bool confine_mounts(const Profile& profile, Confinement& out, std::string& error)
{
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
        error = errno_text("getcwd");
        return false;
    }
    out.working_folder = cwd;
    out.umask = ::umask(0);

    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = errno_text("private mounts");
        return false;
    }
    // A /proc of the new PID namespace: other processes (the hub above all) are not in it, so
    // their open files cannot be reached through /proc/<pid>/fd.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        error = errno_text("mount /proc");
        return false;
    }
    if (!make_kernel_settings_read_only(error))
        return false;
    if (!mount_minimal_dev(out.dev_folder, error))
        return false;
    out.new_folders = { "/proc", "/dev" };
    // Opened in this namespace, whose mounts it is placed among, before anything covers its way; one
    // that is not this user's own private folder is not used (the program then gets a fresh /tmp of
    // its own, kept for no later command).
    if (!out.temporary.own.empty() && out.temporary.own[0] == '/')
        open_own_temporary_folder(out.temporary.own, out.temporary);

    std::vector<Cover> covers;
    std::vector<std::string> immovable;
    std::vector<ReadGrant> grants;
    std::vector<std::size_t> grant_rule;
    sandbox::GuardedNames guarded;
    for (std::size_t i = 0; i < profile.rules.size(); ++i) {
        const Rule& rule = profile.rules[i];
        if (rule.kind == RuleKind::Unwritable) {
            const std::size_t kept_before = guarded.kept.size();
            if (!sandbox::keep_guarded_name(rule.path, guarded, error))
                return false;
            for (std::size_t k = kept_before; k < guarded.kept.size(); ++k)
                covers.push_back({ guarded.kept[k].first, guarded.kept[k].second, false, i });
            continue;
        }
        std::string real;
        if (!canonical(rule.path, real)) {
            // Nothing on disk to cover yet; a link that leads nowhere (an agent may put one where a
            // protected path is missing) holds nothing either.
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
                continue;
            error = errno_text("resolve " + rule.path);
            return false;
        }
        struct stat st { };
        if (::stat(real.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue; // removed since it was resolved: nothing to cover
            error = errno_text("stat " + real);
            return false;
        }
        switch (rule.kind) {
        case RuleKind::DenyAll:
        case RuleKind::DenyWrite:
            covers.push_back({ real, S_ISDIR(st.st_mode), rule.kind == RuleKind::DenyAll, i });
            break;
        case RuleKind::Immovable:
            if (real != "/")
                immovable.push_back(real);
            break;
        case RuleKind::AllowRead:
            grants.push_back({ real, -1, S_ISDIR(st.st_mode) });
            grant_rule.push_back(i);
            break;
        case RuleKind::Unwritable:
            break;
        }
    }

    for (const std::string& folder : guarded.pinned)
        pin_with_ancestors(folder, immovable);
    out.no_create_folders = guarded.no_create;
    // The hub's ruleset stands for the walk only while the disk is as it was built from; checked
    // before any mount of the sandbox's own changes what the folders show.
    if (out.outside_rules_fd >= 0) {
        std::string why;
        out.use_outside_rules = sandbox::outside_rules_hold(out.outside_rules, guarded, &why);
    }

    // Later rules win: a grant only reopens what an earlier deny closed. A grant of a whole
    // protected path turns its cover into a read-only one.
    for (std::size_t g = 0; g < grants.size(); ++g) {
        bool applies = false;
        for (auto& c : covers) {
            if (!c.deny_read || c.rule_index > grant_rule[g] || !is_under(grants[g].path, c.path))
                continue;
            if (grants[g].path == c.path)
                c.deny_read = false;
            else
                applies = true;
        }
        if (applies) {
            grants[g].fd = ::open(grants[g].path.c_str(), O_PATH | O_CLOEXEC);
            if (grants[g].fd < 0) {
                error = errno_text("open " + grants[g].path);
                return false;
            }
        }
    }

    std::sort(covers.begin(), covers.end(), [](const Cover& a, const Cover& b) {
        if (a.path != b.path)
            return path_less(a.path, b.path);
        return a.deny_read > b.deny_read;
    });
    std::vector<Cover> effective;
    for (const Cover& c : covers) {
        bool hidden = std::any_of(effective.begin(), effective.end(),
            [&](const Cover& e) { return e.deny_read && is_under(c.path, e.path); });
        bool same = std::any_of(effective.begin(), effective.end(), [&](const Cover& e) { return e.path == c.path; });
        if (!hidden && !same)
            effective.push_back(c);
    }
    std::sort(immovable.begin(), immovable.end(), path_less);
    immovable.erase(std::unique(immovable.begin(), immovable.end()), immovable.end());

    // Folders above protected paths become mount points: the kernel refuses to rename or remove a
    // mount point, so the way down to a protected path cannot be moved aside.
    for (const std::string& folder : immovable) {
        bool hidden = std::any_of(effective.begin(), effective.end(),
            [&](const Cover& e) { return e.deny_read && is_under(folder, e.path) && folder != e.path; });
        if (hidden)
            continue;
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            error = errno_text("pin " + folder);
            return false;
        }
    }

    BlockedFile blocked;
    for (const Cover& c : effective) {
        if (!c.deny_read) {
            if (::mount(c.path.c_str(), c.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                error = errno_text("bind " + c.path);
                return false;
            }
            if (!remount_read_only(c.path, error))
                return false;
        } else if (c.is_dir) {
            if (!cover_folder(c, grants, error))
                return false;
            out.new_folders.push_back(c.path);
        } else if (bool gone = false; !blocked.cover(c.path, false, gone, error)) {
            return false;
        }
    }
    if (!hide_local_services(out.working_folder, blocked, out.new_folders, out.writable_new_folders, error))
        return false;
    // Where a folder mounted anew stands on the way to a guarded folder, a walk inside the sandbox
    // would see other folders than the hub's ruleset was built from.
    if (out.use_outside_rules)
        for (const std::string& folder : out.new_folders)
            if (sandbox::outside_rules_shadowed_by(out.outside_rules, folder))
                out.use_outside_rules = false;
    for (auto& g : grants)
        if (g.fd >= 0)
            ::close(g.fd);
    // Last: the entries of /tmp that stay take their covers with them.
    return place_temporary_folder(out.temporary, kept_in_place(profile, out), error);
}

bool drop_privileges(std::string& error)
{
    // No capability survives, not even through exec as uid 0: the covering mounts must stay.
    if (::prctl(PR_SET_SECUREBITS,
            SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_NOROOT
                | SECBIT_NOROOT_LOCKED)
        != 0) {
        error = errno_text("securebits");
        return false;
    }
    for (int cap = 0; cap <= 63; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
            error = errno_text("drop capability " + std::to_string(cap));
            return false;
        }
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (::syscall(SYS_capset, &header, data) != 0) {
        error = errno_text("capset");
        return false;
    }
    return true;
}

bool restrict_domain(const Confinement& confinement, std::string& error)
{
    // Landlock where the kernel has it: no device nodes may be made, (ABI 6) no signals may be sent
    // to processes outside the sandbox, and no entry may be made or removed in the folders that hold
    // names that must stay as they are. Without it the sandbox still runs: the mounts keep every
    // existing trusted file, and the hub says once at start what is weaker.
    long abi = sandbox::usable_landlock_abi();
    // A layer copies the rules of every layer before it: the small layers come first, the one with a
    // rule per folder beside the way to the guarded folders last, so its rules are copied once.
    if (abi >= 1 && !allow_sockets_only_in_own_folders(confinement, abi, error))
        return false;
    if (abi < 1)
        return true;
    const bool guarding = !confinement.no_create_folders.empty();
    // The hub's ruleset, when it still stands for the walk, is the layer that keeps entries from
    // changing in the guarded folders; this command's own layer then holds only the rest.
    const bool walking = guarding && !confinement.use_outside_rules;
    const std::uint64_t changing = walking ? kLandlockChangeEntries : 0;
    LandlockRulesetAttr attr { kLandlockMakeChar | kLandlockMakeBlock | changing | LANDLOCK_ACCESS_FS_REFER, 0,
        abi >= 6 ? kLandlockScopeSignal | kLandlockScopeAbstractUnix : 0 };
    std::size_t size = abi >= 6 ? sizeof attr : sizeof attr.handled_access_fs;
    int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
    if (fd < 0) {
        error = errno_text("landlock ruleset");
        return false;
    }
    if (walking
        && !sandbox::allow_changing_entries_outside(
            confinement.no_create_folders, always_granted(confinement), fd, error, nullptr)) {
        ::close(fd);
        return false;
    }
    if (!walking && !allow_moves_everywhere(fd, error)) {
        ::close(fd);
        return false;
    }
    // The folders this sandbox mounted anew are not in the hub's ruleset: those a walk here would
    // have found beside the way are added to it, for as long as the hub uses it.
    const int outside = guarding && confinement.use_outside_rules ? confinement.outside_rules_fd : -1;
    if (outside >= 0) {
        for (const std::string& folder : confinement.new_folders) {
            if (!sandbox::allow_changing_entries_in_new_folder(confinement.outside_rules, folder, outside, error)) {
                ::close(fd);
                return false;
            }
        }
    }
    // This command's own layer before the hub's.
    long rc = ::syscall(SYS_landlock_restrict_self, fd, 0U);
    int saved = errno;
    ::close(fd);
    if (rc == 0 && outside >= 0) {
        rc = ::syscall(SYS_landlock_restrict_self, outside, 0U);
        saved = errno;
    }
    if (rc != 0) {
        errno = saved;
        error = errno_text("landlock");
        return false;
    }
    return true;
}

bool enter_program(const std::string& working_folder, std::string& error)
{
    if (!forbid_unix_sockets(error))
        return false;
    if (::chdir(working_folder.c_str()) != 0) {
        error = errno_text("enter working folder " + working_folder);
        return false;
    }
    return true;
}

bool lock_down(const Confinement& confinement, std::string& error)
{
    ::umask(confinement.umask);
    if (!leave_owners_keys(error) || !drop_privileges(error))
        return false;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = errno_text("no_new_privs");
        return false;
    }
    if (!restrict_domain(confinement, error))
        return false;
    if (confinement.outside_rules_fd >= 0)
        ::close(confinement.outside_rules_fd);
    if (confinement.temporary.own_fd >= 0)
        ::close(confinement.temporary.own_fd);
    return enter_program(confinement.working_folder, error);
}

} // namespace vindo::sandbox_launcher
