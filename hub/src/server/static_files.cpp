#include "server/static_files.hpp"

#include "util/mounts.hpp"
#include "util/util.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vindo::server {

std::string content_type_for(std::string_view relative_path)
{
    auto dot = relative_path.rfind('.');
    std::string_view ending = dot == std::string_view::npos ? relative_path : relative_path.substr(dot + 1);
    if (ending == "html")
        return "text/html; charset=utf-8";
    if (ending == "js" || ending == "mjs")
        return "text/javascript; charset=utf-8";
    if (ending == "css")
        return "text/css; charset=utf-8";
    if (ending == "json")
        return "application/json";
    if (ending == "svg")
        return "image/svg+xml";
    if (ending == "png")
        return "image/png";
    if (ending == "ico")
        return "image/x-icon";
    if (ending == "woff2")
        return "font/woff2";
    if (ending == "txt")
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::optional<std::string> static_relative_path(std::string_view request_path)
{
    while (!request_path.empty() && request_path.front() == '/')
        request_path.remove_prefix(1);
    if (request_path.empty())
        return std::string("index.html");
    std::size_t pos = 0;
    while (true) {
        auto end = request_path.find('/', pos);
        auto segment = request_path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (segment.empty() || segment.front() == '.')
            return std::nullopt;
        for (char c : segment) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
                || c == '.';
            if (!ok)
                return std::nullopt;
        }
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return std::string(request_path);
}

std::string entity_tag(std::uint64_t size, std::uint64_t mtime_ns)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(mtime_ns));
    return buf;
}

namespace {

HttpResponse not_found()
{
    return text_response(404, "Not found");
}

std::uint64_t nanoseconds(const struct timespec& t)
{
    if (t.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

StaticFileStamp stamp_of(std::string relative, const struct stat& st)
{
    StaticFileStamp stamp;
    stamp.relative = std::move(relative);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.mtime_ns = nanoseconds(st.st_mtim);
    stamp.ctime_ns = nanoseconds(st.st_ctim);
    return stamp;
}

std::optional<std::string> full_path(const std::string& web, const std::optional<std::string>& relative)
{
    // No web folder serves nothing: joined to an empty folder, the path would name a file anywhere.
    if (!relative || web.empty())
        return std::nullopt;
    return web.back() == '/' ? web + *relative : web + "/" + *relative;
}

bool read_whole(int fd, std::uint64_t size, std::string& out)
{
    // No size limit of its own: the file was checked to be a regular file of the web folder.
    constexpr std::size_t kNoLimit = std::size_t { 1 } << 40;
    auto text = read_at_most(fd, kNoLimit, static_cast<std::size_t>(std::min<std::uint64_t>(size, kNoLimit)));
    if (!text)
        return false;
    out = std::move(*text);
    return true;
}

// Whether `path` is `folder` or lies below it (both absolute, without "." or ".." parts).
bool path_within(std::string_view path, std::string_view folder)
{
    if (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    if (folder == "/")
        return true;
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::optional<std::string> real_location(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

// The real location of an opened file: the kernel's own name for the descriptor, so a link
// swapped in after the open changes nothing. Without /proc, the path resolved now, taken only
// while it still names the opened file.
std::optional<std::string> opened_location(int fd, const struct stat& opened, const std::string& path)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n > 0 && static_cast<std::size_t>(n) < buf.size() && buf[0] == '/') {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    auto real = real_location(path);
    struct stat now { };
    if (!real || ::stat(real->c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
        return std::nullopt;
    return real;
}

// The web folder answers with its own files only: whoever made a link in it, a file whose real
// location lies outside the folder, or inside the hub's home or a protected path, is not served.
// A denied folder that holds the whole web folder refuses nothing by its location: the folder is
// what the user chose to serve, and its files' real locations are already held inside it.
bool opened_inside_web(int fd, const struct stat& opened, const std::string& path, const std::string& web,
    const std::vector<std::string>& denied)
{
    auto web_real = real_location(web);
    auto where = opened_location(fd, opened, path);
    if (!web_real || !where || !path_within(*where, *web_real))
        return false;
    for (const auto& folder : denied)
        if (!folder.empty() && path_within(*where, folder) && !path_within(*web_real, folder))
            return false;
    return true;
}

FileIdentity identity_of(const struct stat& st)
{
    return FileIdentity { static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino) };
}

// What each denied path is now, by device and inode, beside its path; paths that name nothing are
// left out.
std::vector<std::pair<std::string, FileIdentity>> denied_identities(const std::vector<std::string>& denied)
{
    std::vector<std::pair<std::string, FileIdentity>> out;
    for (const auto& entry : denied) {
        struct stat st { };
        if (!entry.empty() && ::stat(entry.c_str(), &st) == 0)
            out.emplace_back(entry, identity_of(st));
    }
    return out;
}

// A hard link carries no location: the file it reaches is known by its device and inode alone.
// A denied path that is a file (the vault, the database and its companions, a protected file) is
// never served under another name, nor is a version of the vault that a save replaced; and a file
// with more than one name that other users may not read is private somewhere else (a key, a system
// file, a spilled output of the hub), so a link does not lend it to the web folder. Files others
// may read are served however many names they have, as trees installed with shared links are.
bool served_by_identity(const struct stat& opened, const std::vector<std::pair<std::string, FileIdentity>>& denied,
    ReplacedVaultFiles* replaced)
{
    const FileIdentity file = identity_of(opened);
    for (const auto& entry : denied)
        if (entry.second == file)
            return false;
    // Asked after the vault's own name was looked at: a save records the version it replaces
    // before the rename, so one of the two checks sees it whenever the save runs.
    if (replaced && is_replaced_vault_file(*replaced, file))
        return false;
    return opened.st_nlink <= 1 || (opened.st_mode & S_IROTH) != 0;
}

// Mounts on the way from the web folder to a file, checked where the way crosses one: a mount
// shows a folder under the mount point's name, and ".." from it leads back to the mount point, so
// a folder of the home mounted into the web folder (the home itself or any folder inside it) looks
// like the web folder's own. Each crossed mount is known by the place it shows in its own file
// system, which may not lie in the home or a protected folder, unless the web folder and that
// place both lie there (the folder the user chose to serve). The mount table and the denied
// folders' places are read only when a way crosses a mount; what cannot be told is refused.
class MountCrossings {
public:
    explicit MountCrossings(const std::vector<std::string>& denied)
        : denied_(denied)
    {
    }

    void begin(UniqueFd web)
    {
        web_ = std::move(web);
        last_ = mount_id_of(web_.get());
    }

    // Whether the way may go on from its last step to `fd`, the next folder or the file.
    bool allows(int fd)
    {
        auto id = mount_id_of(fd);
        const bool crossed = !id || !last_ || *id != *last_;
        last_ = id;
        if (!crossed)
            return true;
        if (!loaded_)
            load();
        auto where = mounts_ ? fs_location(fd, *mounts_) : std::nullopt;
        if (!where || !web_place_ || !denied_known_)
            return false;
        for (const auto& place : denied_places_)
            if (fs_location_within(*where, place)
                && !(fs_location_within(*web_place_, place) && fs_location_within(*where, *web_place_)))
                return false;
        return true;
    }

private:
    void load()
    {
        loaded_ = true;
        mounts_ = read_mount_table();
        if (!mounts_)
            return;
        web_place_ = fs_location(web_.get(), *mounts_);
        for (const auto& path : denied_) {
            UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
            if (fd.get() < 0) {
                // A denied path that names nothing has nothing to keep out.
                if (errno != ENOENT && errno != ENOTDIR)
                    denied_known_ = false;
                continue;
            }
            auto place = fs_location(fd.get(), *mounts_);
            if (place)
                denied_places_.push_back(std::move(*place));
            else
                denied_known_ = false;
        }
    }

    const std::vector<std::string>& denied_;
    UniqueFd web_;
    std::optional<std::uint64_t> last_;
    bool loaded_ = false;
    std::optional<std::vector<MountEntry>> mounts_;
    std::optional<FsLocation> web_place_;
    std::vector<FsLocation> denied_places_;
    bool denied_known_ = true;
};

// The folder of the file a relative path names, opened one folder at a time from the web folder,
// each checked by device and inode: a folder mounted onto one inside the web folder (a bind mount
// of the home) has no location of its own that a check of paths could see. The web folder itself
// is checked too, except against a denied folder it lies in, which serves by the user's choice.
// Every mount crossed on the way is checked by `crossings`, which then checks the file's step.
UniqueFd open_way(const std::string& web, const std::string& relative,
    const std::vector<std::pair<std::string, FileIdentity>>& denied, MountCrossings& crossings)
{
    UniqueFd folder(::open(web.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return folder;
    const auto web_real = real_location(web);
    auto refused = [&](int fd, bool is_web) {
        struct stat st { };
        if (::fstat(fd, &st) != 0)
            return true;
        for (const auto& [path, id] : denied)
            if (id == identity_of(st) && !(is_web && web_real && path_within(*web_real, path)))
                return true;
        return false;
    };
    if (refused(folder.get(), true))
        return UniqueFd();
    crossings.begin(UniqueFd(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0)));
    std::size_t at = 0;
    for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', at)) {
        const std::string name = relative.substr(at, slash - at);
        UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0 || refused(next.get(), false) || !crossings.allows(next.get()))
            return UniqueFd();
        folder = std::move(next);
        at = slash + 1;
    }
    return folder;
}

} // namespace

HttpResponse serve_static_file(const std::string& web, std::string_view request_path,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::vector<std::string>& denied,
    ReplacedVaultFiles* replaced)
{
    auto relative = static_relative_path(request_path);
    auto path = full_path(web, relative);
    if (!path)
        return not_found();
    const std::string& full = *path;
    const auto denied_now = denied_identities(denied);
    MountCrossings crossings(denied);
    UniqueFd folder = open_way(web, *relative, denied_now, crossings);
    if (folder.get() < 0)
        return not_found();
    const auto last_slash = relative->rfind('/');
    const std::string name = last_slash == std::string::npos ? *relative : relative->substr(last_slash + 1);
    // A device or FIFO is never opened: opening one can block or act on it.
    struct stat st { };
    if (::fstatat(folder.get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return not_found();
    // O_NONBLOCK keeps a FIFO swapped in after the check from stalling the open or the read.
    UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return not_found();
    struct stat fst { };
    if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode) || !served_by_identity(fst, denied_now, replaced)
        || !crossings.allows(fd.get()) || !opened_inside_web(fd.get(), fst, full, web, denied))
        return not_found();
    HttpResponse r;
    // A private file is read before anything about it is answered, its entity tag included: a
    // version of the vault is known by its bytes, whichever hub replaced it and whenever.
    const bool is_private = (fst.st_mode & 0077) == 0;
    if (is_private
        && (!read_whole(fd.get(), static_cast<std::uint64_t>(fst.st_size), r.body)
            || is_vault_shaped(fst.st_mode, r.body)))
        return not_found();
    auto tag = entity_tag(static_cast<std::uint64_t>(fst.st_size), nanoseconds(fst.st_mtim));
    if (auto inm = header_text(headers, "if-none-match"); inm && *inm == tag) {
        HttpResponse not_modified;
        not_modified.status = 304;
        not_modified.headers.emplace_back("etag", tag);
        return not_modified;
    }
    if (!is_private && !read_whole(fd.get(), static_cast<std::uint64_t>(fst.st_size), r.body))
        return not_found();
    // The stamp names the bytes read only when the file did not change under the read; otherwise
    // the answer is still sent but never kept.
    struct stat after { };
    if (::stat(full.c_str(), &after) == 0 && fst.st_ino == after.st_ino && fst.st_dev == after.st_dev) {
        auto stamp = stamp_of(*relative, after);
        if (stamp.same_file(stamp_of(*relative, fst)) && stamp.size == r.body.size()
            && entity_tag(stamp.size, stamp.mtime_ns) == tag)
            r.static_file = std::move(stamp);
    }
    r.status = 200;
    r.headers.emplace_back("content-type", content_type_for(*relative));
    r.headers.emplace_back("cache-control", "no-cache");
    r.headers.emplace_back("etag", tag);
    return r;
}

std::optional<StaticFileStamp> stat_static_file(const std::string& web, std::string_view request_path)
{
    auto relative = static_relative_path(request_path);
    auto path = full_path(web, relative);
    struct stat st { };
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return stamp_of(std::move(*relative), st);
}

std::shared_ptr<const CachedStaticFile> StaticFileCache::find(const std::string& relative) const
{
    std::lock_guard lock(mutex_);
    auto it = files_.find(relative);
    return it == files_.end() ? nullptr : it->second;
}

void StaticFileCache::store(std::shared_ptr<const CachedStaticFile> entry)
{
    std::size_t size = entry->head.size() + entry->body.size();
    if (entry->body.size() > kMaxFileBytes)
        return;
    auto now_ns
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
    auto changed_ns = static_cast<std::int64_t>(std::max(entry->stamp.mtime_ns, entry->stamp.ctime_ns));
    if (now_ns - changed_ns < std::chrono::duration_cast<std::chrono::nanoseconds>(settle).count())
        return;
    std::lock_guard lock(mutex_);
    auto it = files_.find(entry->stamp.relative);
    std::size_t replaced = it == files_.end() ? 0 : it->second->head.size() + it->second->body.size();
    if (bytes_ - replaced + size > kMaxTotalBytes)
        return;
    bytes_ = bytes_ - replaced + size;
    if (it == files_.end())
        files_.emplace(entry->stamp.relative, std::move(entry));
    else
        it->second = std::move(entry);
}

} // namespace vindo::server
