/*
 * Replaces what is seen at /tmp while entries that must stay reachable keep their paths. One
 * function opens and checks the agents' own folder and hands its descriptor on in TemporaryFolder;
 * the other covers /tmp with that folder, with an empty tmpfs, or with a tmpfs into which the kept
 * entries and that folder are grafted. The mounts change the mount namespace the process is in,
 * and an error return does not undo those already made.
 */
#include "sandbox/confine/temporary_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sandbox/entry_guard.hpp"

namespace vindo::sandbox_launcher {

namespace {

using sandbox::canonical;
using sandbox::errno_text;
using sandbox::is_under;

std::string base_name(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Mounts the tree at `source` (a descriptor, with what is mounted below it) at `target`.
bool graft(int source, const std::string& target, std::string& error)
{
    // The clone is a detached copy of the mounts, so the source stays where it is. The empty path
    // makes the descriptor itself the source, which still works when its old path is covered.
    int tree
        = static_cast<int>(::open_tree(source, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
    if (tree < 0) {
        error = errno_text("open_tree for " + target);
        return false;
    }
    int rc = ::move_mount(tree, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
    // The close below may change errno, and the message needs the value from move_mount.
    int saved = errno;
    ::close(tree);
    if (rc != 0) {
        errno = saved;
        error = errno_text("mount at " + target);
        return false;
    }
    return true;
}

bool fresh_tmp(const std::string& tmp, std::string& error)
{
    if (::mount("vindo-tmp", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        error = errno_text("mount " + tmp);
        return false;
    }
    return true;
}

struct KeptEntry {
    std::string name;
    int fd = -1;
    bool is_dir = false;
};

} // namespace

bool open_own_temporary_folder(const std::string& path, TemporaryFolder& out)
{
    out.own = path;
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st { };
    // The checks look at the opened folder, not at the path again, so what passes is what gets
    // mounted later. It must belong to this user and have no write bit for group or others: mode
    // 0755 passes, 0775 does not.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    out.own_fd = fd;
    return true;
}

bool place_temporary_folder(TemporaryFolder& folder, const std::vector<std::string>& kept, std::string& error)
{
    std::string tmp;
    struct stat st { };
    if (!canonical("/tmp", tmp) || ::stat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || tmp == "/") {
        folder.visible = folder.own_fd >= 0 ? folder.own : "";
    } else {
        // The entries of /tmp that hold something that must stay where it is.
        std::vector<std::string> names;
        bool stays = false;
        for (const std::string& path : kept) {
            if (path.empty() || path[0] != '/')
                continue;
            if (is_under(tmp, path)) {
                stays = true;
                break;
            }
            if (!is_under(path, tmp))
                continue;
            // Whole first-level entries are kept: with tmp "/tmp", the path "/tmp/work/src" leaves
            // "work/src" and gives the name "work".
            const std::string rest = path.substr(tmp.size() + 1);
            names.push_back(rest.substr(0, rest.find('/')));
        }
        // Two kept paths below one entry give the same name twice, and making its mount point a
        // second time would fail. The binary_search further down also needs the sorted order.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        if (stays) {
            folder.visible = folder.own_fd >= 0 ? folder.own : "";
        } else if (names.empty()) {
            if (folder.own_fd >= 0) {
                const std::string source = "/proc/self/fd/" + std::to_string(folder.own_fd);
                if (::mount(source.c_str(), tmp.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    error = errno_text("mount the agents' temporary folder at " + tmp);
                    return false;
                }
            } else if (!fresh_tmp(tmp, error)) {
                return false;
            }
            folder.visible = tmp;
        } else {
            // Opened before /tmp is covered; each keeps what is mounted on and below it (covers).
            std::vector<KeptEntry> entries;
            struct Close {
                std::vector<KeptEntry>& list;
                ~Close()
                {
                    for (auto& e : list)
                        if (e.fd >= 0)
                            ::close(e.fd);
                }
            } close_all { entries };
            for (const std::string& name : names) {
                const std::string path = tmp + "/" + name;
                // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing, so a
                // link has to be recognised by its mode below.
                int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                struct stat entry { };
                if (fd < 0 || ::fstat(fd, &entry) != 0 || S_ISLNK(entry.st_mode)) {
                    if (fd >= 0)
                        ::close(fd);
                    continue; // gone, or no longer what was resolved: nothing there to keep
                }
                entries.push_back({ name, fd, S_ISDIR(entry.st_mode) });
            }
            if (!fresh_tmp(tmp, error))
                return false;
            for (const KeptEntry& e : entries) {
                const std::string target = tmp + "/" + e.name;
                // A directory mounts only on a directory and a file only on a file, so the mount
                // point takes the kind of the entry. mkdir returns 0 on success, which is not a
                // descriptor to close: closing it would close standard input.
                int made = e.is_dir ? ::mkdir(target.c_str(), 0700)
                                    : ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                if (made < 0) {
                    error = errno_text("mount point " + target);
                    return false;
                }
                if (!e.is_dir)
                    ::close(made);
                if (!graft(e.fd, target, error))
                    return false;
            }
            const std::string own_name = base_name(folder.own);
            // A grafted entry of the same name already occupies the place, and mkdir would fail on
            // it. TMPDIR then names the new /tmp itself.
            if (folder.own_fd >= 0 && !std::binary_search(names.begin(), names.end(), own_name)) {
                const std::string target = tmp + "/" + own_name;
                if (::mkdir(target.c_str(), 0700) != 0) {
                    error = errno_text("mount point " + target);
                    return false;
                }
                if (!graft(folder.own_fd, target, error))
                    return false;
                folder.visible = target;
            } else {
                folder.visible = tmp;
            }
        }
    }
    // Empty when /tmp was left alone and there is no own folder; TMPDIR then keeps whatever value
    // it had.
    if (!folder.visible.empty())
        ::setenv("TMPDIR", folder.visible.c_str(), 1);
    return true;
}

} // namespace vindo::sandbox_launcher
