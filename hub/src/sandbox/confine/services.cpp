#include "sandbox/confine/services.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "sandbox/service_variables.hpp"

namespace vindo::sandbox_launcher {

namespace {

// Folders that only such services use: the system bus, container engines, virtual machine
// managers, screen's sockets. `/var/run` is usually a link to `/run`; both are named for systems
// where it is not.
const char* const kServiceFolders[] = {
    "/run/dbus",
    "/var/run/dbus",
    "/run/screen",
    "/var/run/screen",
    "/run/containerd",
    "/run/podman",
    "/run/crio",
    "/run/buildkit",
    "/run/docker",
    "/run/libvirt",
    "/var/run/libvirt",
};

// Single sockets of such services in shared folders. The system manager's private socket and the
// package daemon matter when the hub runs as root.
const char* const kServiceSockets[] = {
    "/run/docker.sock",
    "/var/run/docker.sock",
    "/run/systemd/private",
    "/run/snapd.socket",
    "/run/snapd-snap.socket",
    "/var/lib/lxd/unix.socket",
    "/var/snap/lxd/common/lxd/unix.socket",
    "/var/lib/incus/unix.socket",
};

enum class Kind { Folder, Socket };

bool inside_folder(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return true;
    return path == folder
        || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

bool real_path(const std::string& path, std::string& out)
{
    char buf[PATH_MAX];
    if (path.empty() || path[0] != '/' || !::realpath(path.c_str(), buf))
        return false;
    out = buf;
    return true;
}

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Bus addresses escape bytes as %xx.
std::string unescape(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi = s[i] == '%' && i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The socket paths a variable's value names, in the forms these variables take: a bare path
// ("/tmp/tmux-1000/default,4242,0"), a URL ("unix:///run/docker.sock"), a bus address list
// ("unix:path=/run/user/1000/bus,guid=…;…"), or an address list of the session manager
// ("local/host:@/tmp/.ICE-unix/1,unix/host:/tmp/.ICE-unix/1"). Abstract names (after "@" or
// "abstract=") are not paths; Landlock scopes those.
std::vector<std::string> paths_named_by(std::string_view value)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find_first_of(",;", start);
        if (end == std::string_view::npos)
            end = value.size();
        std::string_view piece = value.substr(start, end - start);
        start = end + 1;
        std::size_t slash = std::string_view::npos;
        if (!piece.empty() && piece[0] == '/') {
            slash = 0;
        } else {
            for (std::size_t i = 0; i + 1 < piece.size(); ++i)
                if ((piece[i] == ':' || piece[i] == '=') && piece[i + 1] == '/') {
                    slash = i + 1;
                    break;
                }
        }
        if (slash != std::string_view::npos)
            out.push_back(unescape(piece.substr(slash)));
    }
    return out;
}

struct Finder {
    const std::vector<std::string>& keep;
    LocalServices& found;

    // Whether hiding `path` would hide one of the places that must stay.
    bool holds_kept(const std::string& path) const
    {
        return path == "/" || std::any_of(keep.begin(), keep.end(), [&](const std::string& k) {
            return !k.empty() && inside_folder(k, path);
        });
    }

    void add(const std::string& given, Kind kind)
    {
        std::string real;
        struct stat st { };
        if (!real_path(given, real) || ::lstat(real.c_str(), &st) != 0 || holds_kept(real))
            return;
        if (kind == Kind::Folder && S_ISDIR(st.st_mode))
            found.folders.push_back(real);
        else if (kind == Kind::Socket && S_ISSOCK(st.st_mode))
            found.sockets.push_back(real);
    }

    void find_runtime()
    {
        std::string root;
        struct stat st { };
        if (real_path("/run/user", root) && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !holds_kept(root))
            found.runtime_root = root;
        std::string own;
        if (!found.runtime_root.empty() && real_path(found.runtime_root + "/" + std::to_string(::getuid()), own))
            found.runtime_folders.push_back(own);
        std::string given = env("XDG_RUNTIME_DIR");
        std::string real;
        if (!real_path(given, real) || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || holds_kept(real))
            return;
        if (std::find(found.runtime_folders.begin(), found.runtime_folders.end(), real) == found.runtime_folders.end())
            found.runtime_folders.push_back(real);
        found.runtime_variable_folder = real;
    }
};

// Drops what lies below another hidden place: it is hidden with it, and its mount point is gone.
void drop_nested(LocalServices& s)
{
    auto below = [](const std::string& p, const std::vector<std::string>& outer) {
        return std::any_of(
            outer.begin(), outer.end(), [&](const std::string& o) { return o != p && inside_folder(p, o); });
    };
    auto unique = [](std::vector<std::string>& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    unique(s.folders);
    unique(s.sockets);
    unique(s.runtime_folders);
    // A runtime folder inside a hidden folder is gone; one below /run/user is made again in it.
    std::erase_if(s.runtime_folders, [&](const std::string& p) { return below(p, s.folders); });
    std::erase_if(s.runtime_folders, [&](const std::string& p) { return below(p, s.runtime_folders); });
    if (std::find(s.runtime_folders.begin(), s.runtime_folders.end(), s.runtime_variable_folder)
        == s.runtime_folders.end())
        s.runtime_variable_folder.clear();
    std::vector<std::string> outer = s.folders;
    outer.insert(outer.end(), s.runtime_folders.begin(), s.runtime_folders.end());
    if (!s.runtime_root.empty())
        outer.push_back(s.runtime_root);
    std::erase_if(s.folders, [&](const std::string& p) { return below(p, outer); });
    std::erase_if(s.sockets, [&](const std::string& p) { return below(p, outer); });
}

} // namespace

LocalServices find_local_services(const std::vector<std::string>& keep)
{
    LocalServices found;
    Finder finder { keep, found };
    finder.find_runtime();
    for (const char* folder : kServiceFolders)
        finder.add(folder, Kind::Folder);
    for (const char* socket : kServiceSockets)
        finder.add(socket, Kind::Socket);
    std::string home = env("HOME");
    if (!home.empty())
        finder.add(home + "/.screen", Kind::Folder);
    if (std::string dir = env("SCREENDIR"); !dir.empty())
        finder.add(dir, Kind::Folder);
    if (std::string dir = env("TMUX_TMPDIR"); !dir.empty())
        finder.add(dir + "/tmux-" + std::to_string(::getuid()), Kind::Folder);
    // Wherever the variables say the services are, also outside the usual places.
    for (std::string_view name : vindo::sandbox::kServiceVariables) {
        std::string value = env(std::string(name).c_str());
        for (const std::string& path : paths_named_by(value))
            finder.add(path, Kind::Socket);
    }
    drop_nested(found);
    return found;
}

void forget_service_variables(const LocalServices& services)
{
    for (std::string_view name : vindo::sandbox::kServiceVariables)
        ::unsetenv(std::string(name).c_str());
    if (services.runtime_variable_folder.empty())
        ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace vindo::sandbox_launcher
