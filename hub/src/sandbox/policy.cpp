#include "sandbox/policy.hpp"

#include "util/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sandbox/entry_guard.hpp"
#include "sandbox/forkers.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/outcome.hpp"
#include "sandbox/path_order.hpp"
#include "util/async.hpp"
#include "util/chat_cgroups.hpp"
#include "util/mounts.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

// A helper query reads a few bounded files; one that runs this long is stuck and is killed.
constexpr std::chrono::milliseconds kHelperDeadline { 60000 };

// What bash, zsh and sh read from the home at start and at exit, as login and as interactive
// shells: a line an agent adds there runs, unconfined, in the user's next terminal.
const char* const kHomeStartupFiles[] = {
    ".bash_profile",
    ".bash_login",
    ".profile",
    ".bashrc",
    ".bash_logout",
    ".zshenv",
    ".zprofile",
    ".zshrc",
    ".zlogin",
    ".zlogout",
};
// What sshd trusts in the home: a key an agent adds there logs in to this account, unconfined, and
// the rc file runs at every such login.
const char* const kHomeLoginFiles[] = { ".ssh/authorized_keys", ".ssh/authorized_keys2", ".ssh/rc" };
// What zsh reads from ZDOTDIR instead, when it is set.
const char* const kZdotdirStartupFiles[] = { ".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout" };

// Where the companion application keeps the sessions that import reads, below HOME.
const char* const kCompanionDataFolder = "Library/Application Support/com.vindoware.QoApp";

const char* const kBuiltInProtected[] = {
    "Library/WebKit/com.vindoware.VindoBrowser",
    "Library/HTTPStorages/com.vindoware.VindoBrowser",
    "Library/Caches/com.vindoware.VindoBrowser",
    "Library/Cookies/com.vindoware.VindoBrowser.binarycookies",
};

std::string join_path(const std::string& base, const std::string& rest)
{
    if (!base.empty() && base.back() == '/')
        return base + rest;
    return base + "/" + rest;
}

Result<std::string> current_folder()
{
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf))
        return fail(io_error(errno));
    return std::string(buf);
}

// The path with symbolic links resolved; the missing tail of a path that does not exist (yet) is
// kept by name below the real location of its nearest existing ancestor.
Result<std::string> resolve_on_disk(std::string path)
{
    std::vector<std::string> missing;
    for (;;) {
        char buf[PATH_MAX];
        if (::realpath(path.c_str(), buf)) {
            std::string out = buf;
            for (auto it = missing.rbegin(); it != missing.rend(); ++it)
                out = join_path(out, *it);
            return out;
        }
        if (errno != ENOENT)
            return fail(io_error(errno));
        // Trailing separators and "." parts name the same folder.
        for (;;) {
            if (path.size() > 1 && path.back() == '/')
                path.pop_back();
            else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0)
                path.resize(path.size() - 2);
            else
                break;
        }
        auto slash = path.rfind('/');
        if (slash == std::string::npos || path == "/")
            return fail("invalid", "Could not resolve protected path");
        std::string last = path.substr(slash + 1);
        if (last.empty() || last == ".." || last == ".")
            return fail("invalid", "Could not resolve protected path");
        missing.push_back(last);
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

std::string parent_folder(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos)
        return "/";
    return path.substr(0, slash);
}

Result<std::string> running_executable()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0)
        return fail(io_error(errno));
    return std::string(buf, static_cast<std::size_t>(n));
}

bool is_regular_file(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> real_path(const std::string& path)
{
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return std::nullopt;
    return std::string(buf);
}

// The first place (the file itself or a folder above it) through which this process's user could
// put another file at `real` (a path without links); nothing when there is none. An owner can
// always grant itself write access, so owning counts as writing.
std::optional<std::string> replaceable_through(const std::string& real)
{
    uid_t uid = ::geteuid();
    struct stat st { };
    if (::stat(real.c_str(), &st) != 0)
        return real;
    if (uid == 0 || st.st_uid == uid)
        return real;
    std::string path = real;
    uid_t child_owner = st.st_uid;
    while (path != "/") {
        path = parent_folder(path);
        struct stat folder { };
        if (::stat(path.c_str(), &folder) != 0)
            return path;
        bool writable = folder.st_uid == uid || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
        // In a sticky folder only the owner of an entry may rename or remove it.
        if (writable && (folder.st_uid == uid || !(folder.st_mode & S_ISVTX) || child_owner == uid))
            return path;
        child_owner = folder.st_uid;
    }
    return std::nullopt;
}

// Why a program the hub runs for agents cannot be trusted (`real` is its path without links, `st`
// its status): others than its owner may write it, another user owns it, or this user could put
// another file in its place while the running hub is out of this user's reach.
std::optional<std::string> untrusted_program(
    const std::string& what, const std::string& real, const struct stat& st, const std::string& hub_exe)
{
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return what + " " + real + " is writable by others than its owner";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return what + " " + real + " belongs to another user";
    if (auto through = replaceable_through(real)) {
        auto hub = real_path(hub_exe);
        if (hub && !replaceable_through(*hub))
            return what + " " + real + " can be replaced through " + *through + ", unlike the hub's own executable";
    }
    return std::nullopt;
}

struct WorkToolOverride {
    std::mutex mutex;
    std::optional<std::string> path;
};

WorkToolOverride& work_tool_override()
{
    static WorkToolOverride o;
    return o;
}

std::mutex g_launcher_mutex;
std::optional<Result<std::shared_ptr<const SandboxLauncher>>> g_launcher;

} // namespace

bool path_is_under(std::string_view path, std::string_view folder)
{
    if (folder == "/")
        return !path.empty() && path[0] == '/';
    return path == folder
        || (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/');
}

SandboxLauncher::~SandboxLauncher()
{
    if (fd >= 0)
        ::close(fd);
}

Result<std::shared_ptr<const SandboxLauncher>> open_sandbox_launcher(
    const std::string& path, const std::string& hub_exe)
{
    auto refused
        = [&](const std::string& why) { return fail("sandbox_unavailable", why + "; refusing to run unprotected"); };
    auto launcher = std::make_shared<SandboxLauncher>();
    launcher->path = path;
    launcher->fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    struct stat st { };
    if (launcher->fd < 0 || ::fstat(launcher->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return refused("Agent execution requires " + path);
    // Run through /proc/self/fd/<n>, which must not be taken for a standard stream.
    if (launcher->fd <= STDERR_FILENO) {
        int moved = ::fcntl(launcher->fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(launcher->fd);
        launcher->fd = moved;
        if (moved < 0)
            return refused("Agent execution requires " + path);
    }
    char buf[PATH_MAX];
    std::string fd_link = "/proc/self/fd/" + std::to_string(launcher->fd);
    ssize_t n = ::readlink(fd_link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return refused("Could not locate the sandbox launcher " + path);
    launcher->real_path.assign(buf, static_cast<std::size_t>(n));
    if (auto why = untrusted_program("The sandbox launcher", launcher->real_path, st, hub_exe))
        return refused(*why);
    return std::shared_ptr<const SandboxLauncher>(std::move(launcher));
}

Result<std::shared_ptr<const SandboxLauncher>> hub_sandbox_launcher()
{
    std::lock_guard lock(g_launcher_mutex);
    if (!g_launcher) {
        auto path = sandbox_launcher_path();
        auto exe = running_executable();
        if (!path)
            g_launcher.emplace(fail(path.error()));
        else if (!exe)
            g_launcher.emplace(fail(exe.error()));
        else
            g_launcher.emplace(open_sandbox_launcher(*path, *exe));
    }
    return *g_launcher;
}

std::vector<std::string> hub_executable_folders()
{
    std::vector<std::string> folders;
    auto add = [&](const std::string& file) {
        if (auto real = real_path(file))
            folders.push_back(parent_folder(*real));
    };
    if (auto exe = running_executable())
        add(*exe);
    if (auto launcher = hub_sandbox_launcher())
        add((*launcher)->real_path);
    if (auto helper = work_tool_exe())
        add(*helper);
    return folders;
}

Result<std::string> require_absolute_path(std::string_view path)
{
    std::string out;
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    for (std::string_view part : split_path(path)) {
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (part != ".") {
            parts.push_back(part);
        }
    }
    if (absolute) {
        out = "/";
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (k > 0)
                out += "/";
            out += parts[k];
        }
    } else {
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (k > 0)
                out += "/";
            out += parts[k];
        }
    }
    if (out.empty() || out[0] != '/')
        return fail("invalid", "Protected paths must be absolute");
    return out;
}

Result<std::string> quote_profile_path(std::string_view text)
{
    if (has_control_character(text))
        return fail("invalid", "Protected paths cannot contain control characters");
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    out += "\"";
    return out;
}

Result<Sandbox> build_sandbox_policy(
    const std::string& home, const ChildEnvironment& env, const std::vector<std::string>& protect)
{
    return build_sandbox_policy_serving(home, env, protect, {});
}

Result<Sandbox> build_sandbox_policy_serving(const std::string& home, const ChildEnvironment& env,
    const std::vector<std::string>& protect, const std::string& web)
{
    std::vector<std::string> read_only = hub_executable_folders();
    // An agent that changed the web interface would run its script in the owner's signed-in
    // pages, which can open an unconfined terminal.
    if (!web.empty()) {
        std::string absolute = web;
        if (absolute[0] != '/') {
            TRY_ASSIGN(std::string cwd, current_folder());
            absolute = join_path(cwd, absolute);
        }
        read_only.push_back(real_path(absolute).value_or(absolute));
    }
    return build_sandbox_policy(home, env, protect, read_only);
}

Result<Sandbox> build_sandbox_policy(const std::string& home, const ChildEnvironment& env,
    const std::vector<std::string>& protect, const std::vector<std::string>& executable_folders)
{
    std::optional<std::string> user_home = env_value(env, "HOME");
    if (!user_home) {
        if (const char* own = std::getenv("HOME"))
            user_home = std::string(own);
    }
    if (!user_home || user_home->empty() || (*user_home)[0] != '/')
        return fail("invalid", "The agent sandbox needs an absolute HOME");

    std::vector<std::string> paths;
    paths.push_back(home);
    for (const char* rel : kBuiltInProtected)
        paths.push_back(join_path(*user_home, rel));
    paths.insert(paths.end(), protect.begin(), protect.end());

    std::set<std::string, PathLess> protected_set;
    std::optional<std::string> cwd;
    std::string dev_folder;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string absolute = paths[i];
        if (absolute.empty() || absolute[0] != '/') {
            if (!cwd) {
                TRY_ASSIGN(cwd, current_folder());
            }
            absolute = join_path(*cwd, absolute);
        }
        TRY_ASSIGN(std::string lexical, require_absolute_path(absolute));
        protected_set.insert(lexical);
        TRY_ASSIGN(std::string resolved, resolve_on_disk(absolute));
        TRY_ASSIGN(std::string normal, require_absolute_path(resolved));
        protected_set.insert(normal);
        if (i == 0)
            dev_folder = join_path(normal, "sandbox-dev");
    }

    std::string text = "(version 1)\n(allow default)\n";
    std::set<std::string, PathLess> ancestors;
    for (const std::string& path : protected_set) {
        if (!is_utf8(path))
            return fail("invalid", "Protected paths must be UTF-8");
        TRY_ASSIGN(std::string quoted, quote_profile_path(path));
        text += "(deny file-read* file-write* file-link file-clone (subpath " + quoted + "))\n";
        std::string up = path;
        while (up != "/") {
            up = parent_folder(up);
            ancestors.insert(up);
        }
    }
    // An agent that could replace the hub's executables (the launcher above all) would run
    // unconfined after the next start: their folders may be read but not written, and the way
    // down to them cannot be moved aside.
    std::set<std::string, PathLess> executables;
    for (const std::string& folder : executable_folders) {
        TRY_ASSIGN(std::string normal, require_absolute_path(folder));
        executables.insert(normal);
    }
    // The shells' start-up files may be neither written nor created, nor may the folders on their
    // way be moved aside.
    std::vector<std::string> startup_files;
    auto add_startup_files = [&](const std::string& folder, const auto& names) -> Result<void> {
        TRY_ASSIGN(std::string normal, require_absolute_path(folder));
        if (!is_utf8(normal))
            return fail("invalid", "Protected paths must be UTF-8");
        for (const char* name : names)
            startup_files.push_back(join_path(normal, name));
        for (std::string up = normal; up != "/";) {
            up = parent_folder(up);
            ancestors.insert(up);
        }
        ancestors.insert(normal);
        return {};
    };
    TRY(add_startup_files(*user_home, kHomeStartupFiles));
    TRY(add_startup_files(*user_home, kHomeLoginFiles));
    if (auto zdotdir = env_value(env, "ZDOTDIR"); zdotdir && !zdotdir->empty() && (*zdotdir)[0] == '/')
        TRY(add_startup_files(*zdotdir, kZdotdirStartupFiles));
    // The companion application's data that import reads by default: a journal an agent put there
    // would be imported as the owner's own words. It may be neither changed nor created.
    {
        std::optional<std::string> root = env_value(env, "VINDO_HUB_IMPORT_ROOT");
        if (!root || root->empty())
            root = join_path(*user_home, kCompanionDataFolder);
        if ((*root)[0] != '/') {
            TRY_ASSIGN(std::string cwd, current_folder());
            root = join_path(cwd, *root);
        }
        TRY_ASSIGN(std::string normal, require_absolute_path(*root));
        if (!is_utf8(normal))
            return fail("invalid", "Protected paths must be UTF-8");
        if (normal != "/") {
            startup_files.push_back(normal);
            for (std::string up = normal; up != "/";) {
                up = parent_folder(up);
                ancestors.insert(up);
            }
        }
    }
    std::vector<std::string> executable_rules;
    for (const std::string& folder : executables) {
        bool covered = std::any_of(executable_rules.begin(), executable_rules.end(),
            [&](const std::string& outer) { return path_is_under(folder, outer); });
        if (covered)
            continue;
        if (!is_utf8(folder))
            return fail("invalid", "Protected paths must be UTF-8");
        executable_rules.push_back(folder);
        std::string up = folder;
        while (up != "/") {
            up = parent_folder(up);
            ancestors.insert(up);
        }
    }
    for (const std::string& folder : ancestors) {
        TRY_ASSIGN(std::string quoted, quote_profile_path(folder));
        text += "(deny file-write-create file-write-unlink (literal " + quoted + "))\n";
    }
    for (const std::string& folder : executable_rules) {
        TRY_ASSIGN(std::string quoted, quote_profile_path(folder));
        text += "(deny file-write* (subpath " + quoted + "))\n";
    }
    for (const std::string& file : startup_files) {
        TRY_ASSIGN(std::string quoted, quote_profile_path(file));
        text += "(deny file-write* (literal " + quoted + "))\n";
    }
    return Sandbox { std::move(text), std::vector<std::string>(protected_set.begin(), protected_set.end()),
        std::move(startup_files), std::move(dev_folder) };
}

std::string chat_outputs_folder(const std::string& home, const std::string& chat_id)
{
    std::string absolute = home;
    if (absolute.empty() || absolute[0] != '/') {
        auto cwd = current_folder();
        absolute = join_path(cwd ? *cwd : std::string("/"), absolute);
    }
    auto normal = require_absolute_path(absolute);
    // Chat ids are the hub's own record ids; anything else still names one folder of its own.
    bool plain = !chat_id.empty() && chat_id.size() <= 64
        && chat_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")
            == std::string::npos;
    return join_path(join_path(normal ? *normal : absolute, "outputs"), plain ? chat_id : sha256_hex(chat_id));
}

Result<Sandbox> sandbox_reading(const Sandbox& sandbox, const std::string& folder)
{
    // A tool call's reply names "Full output: <path>" in its chat's folder; that chat's commands may
    // read those files back, but never change them or anything else in the home.
    TRY_ASSIGN(std::string normal, require_absolute_path(folder));
    if (!is_utf8(normal))
        return fail("invalid", "Protected paths must be UTF-8");
    TRY_ASSIGN(std::string quoted, quote_profile_path(normal));
    Sandbox out = sandbox;
    out.profile += "(allow file-read* (subpath " + quoted + "))\n";
    return out;
}

std::optional<std::string> sandbox_kernel_shortfall()
{
    constexpr unsigned kVersionQuery = 1U << 0;
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersionQuery) >= 1)
        return std::nullopt;
    return "this kernel offers no Landlock, so agents can create your shells' start-up files where they are "
           "missing (existing ones stay read-only to them) and can make and remove entries in your home folder";
}

Result<std::string> sandbox_launcher_path()
{
    TRY_ASSIGN(std::string exe, running_executable());
    return join_path(parent_folder(exe), "vindo-sandbox");
}

Result<ChildCommand> sandboxed_command_with(
    const std::shared_ptr<const SandboxLauncher>& launcher, const Sandbox& sandbox, ChildCommand command)
{
    if (!launcher || launcher->fd < 0)
        return fail("sandbox_unavailable", "Agent execution requires vindo-sandbox; refusing to run unprotected");
    ChildCommand wrapped;
    // The file opened at start, whatever is at its path now, run from the descriptor the child gets
    // it under; the launcher closes that descriptor first thing, with everything else it was not
    // handed on purpose.
    wrapped.program = "/proc/self/fd/" + std::to_string(kChildProgramFd);
    wrapped.program_fd = launcher->fd;
    wrapped.args.reserve(command.args.size() + 5);
    wrapped.args.push_back("-w");
    wrapped.args.push_back(std::to_string(::getpid()));
    // The agents' own temporary folder, which the launcher puts at /tmp and names in TMPDIR.
    const std::string own = sandbox::chat_temporary_folder(sandbox::agents_temporary_folder("/tmp"), sandbox.chat);
    // Made by the hub, so that the ruleset below can name it; the launcher fills it.
    bool dev = !sandbox.dev_folder.empty() && (::mkdir(sandbox.dev_folder.c_str(), 0755) == 0 || errno == EEXIST);
    if (!dev && errno == ENOENT) {
        (void)::mkdir(parent_folder(sandbox.dev_folder).c_str(), 0700);
        dev = ::mkdir(sandbox.dev_folder.c_str(), 0755) == 0 || errno == EEXIST;
    }
    std::optional<sandbox::ForkerKey> forker;
    int ruleset_fd = -1;
    if (!sandbox.guarded_names.empty()) {
        std::vector<std::string> always;
        std::string cwd;
        if (command.cwd)
            cwd = *command.cwd;
        else if (auto here = current_folder())
            cwd = *here;
        if (!cwd.empty())
            always.push_back(cwd);
        if (!own.empty())
            always.push_back(own);
        if (dev)
            always.push_back(sandbox.dev_folder);
        if (auto outside = sandbox::outside_rules_for(sandbox.guarded_names, always)) {
            ruleset_fd = outside->fd;
            wrapped.inherited_fds.push_back(outside->fd);
            wrapped.args.push_back("-g");
            wrapped.args.push_back(std::to_string(child_fd(wrapped, wrapped.inherited_fds.size() - 1)));
            if (!cwd.empty() && !own.empty() && dev && outside->rules >= sandbox::kForkerFromRules)
                forker = sandbox::ForkerKey { launcher->fd, outside->identity, outside->revision, outside->text, cwd,
                    own, sandbox.dev_folder };
            wrapped.args.push_back(std::move(outside->text));
            wrapped.fds_owner = std::move(outside->entry);
        }
    }
    if (!own.empty()) {
        wrapped.args.push_back("-t");
        wrapped.args.push_back(own);
    }
    if (dev) {
        wrapped.args.push_back("-d");
        wrapped.args.push_back(sandbox.dev_folder);
    }
    // The chat's process budget, which every process of the command joins.
    if (!sandbox.chat.empty()) {
        if (auto group = util::chat_cgroup(sandbox.chat)) {
            for (int fd : group->procs_fds) {
                wrapped.inherited_fds.push_back(fd);
                wrapped.args.push_back("-c");
                wrapped.args.push_back(std::to_string(child_fd(wrapped, wrapped.inherited_fds.size() - 1)));
            }
            struct Both {
                std::shared_ptr<const void> before;
                std::shared_ptr<const util::ChatCgroup> group;
            };
            wrapped.fds_owner = std::make_shared<Both>(Both { std::move(wrapped.fds_owner), std::move(group) });
        }
    }
    // A connection to the forker that holds this command's domain, where one can be had: the
    // launcher then need not build the domain itself.
    if (forker) {
        if (int connection = sandbox::forker_connection(*forker, ruleset_fd); connection >= 0) {
            struct Owned {
                std::shared_ptr<const void> ruleset;
                int fd = -1;
                ~Owned()
                {
                    if (fd >= 0)
                        ::close(fd);
                }
            };
            auto owned = std::make_shared<Owned>();
            owned->ruleset = std::move(wrapped.fds_owner);
            owned->fd = connection;
            wrapped.inherited_fds.push_back(connection);
            wrapped.args.push_back("-F");
            wrapped.args.push_back(std::to_string(child_fd(wrapped, wrapped.inherited_fds.size() - 1)));
            wrapped.fds_owner = std::move(owned);
        }
    }
    wrapped.args.push_back("-p");
    wrapped.args.push_back(sandbox.profile);
    wrapped.args.push_back(std::move(command.program));
    for (auto& a : command.args)
        wrapped.args.push_back(std::move(a));
    wrapped.clear_env = true;
    wrapped.env_set = std::move(command.env_set);
    wrapped.cwd = std::move(command.cwd);
    // No controlling terminal: nothing in the sandbox can push input into the user's terminal.
    wrapped.new_session = true;
    return wrapped;
}

Result<ChildCommand> sandboxed_command(const Sandbox& sandbox, ChildCommand command)
{
    TRY_ASSIGN(auto launcher, hub_sandbox_launcher());
    return sandboxed_command_with(launcher, sandbox, std::move(command));
}

Result<std::string> hub_program_exe()
{
    TRY_ASSIGN(std::string exe, running_executable());
    std::string folder = parent_folder(exe);
    auto slash = folder.rfind('/');
    std::string folder_name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (folder_name == "deps") {
        std::string hub = join_path(parent_folder(folder), "vindo-hub");
        if (!is_regular_file(hub))
            return fail("sandbox_helper", "Build vindo-hub before running sandboxed filesystem tools");
        return hub;
    }
    return exe;
}

Result<std::string> work_tool_path()
{
    TRY_ASSIGN(std::string hub, hub_program_exe());
    return join_path(parent_folder(hub), std::string(kWorkToolProgram));
}

Result<std::string> check_work_tool_program(const std::string& path, const std::string& hub_exe)
{
    auto refused = [](const std::string& why) { return fail("sandbox_helper", why + "; refusing to run it"); };
    struct stat st { };
    auto real = real_path(path);
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("sandbox_helper",
            "Sandboxed filesystem tools require the helper " + path + "; install " + std::string(kWorkToolProgram)
                + " beside vindo-hub");
    if (auto why = untrusted_program("The filesystem helper", *real, st, hub_exe))
        return refused(*why);
    return *real;
}

void use_work_tool_exe(std::optional<std::string> path)
{
    auto& o = work_tool_override();
    std::lock_guard lock(o.mutex);
    o.path = std::move(path);
}

Result<std::string> work_tool_exe()
{
    std::optional<std::string> chosen;
    {
        auto& o = work_tool_override();
        std::lock_guard lock(o.mutex);
        chosen = o.path;
    }
    if (!chosen) {
        TRY_ASSIGN(std::string path, work_tool_path());
        chosen = std::move(path);
    }
    TRY_ASSIGN(std::string hub, running_executable());
    return check_work_tool_program(*chosen, hub);
}

Result<sandbox::Outcome> run_work_tool_sandboxed(const Sandbox& sandbox, const std::string& name, const json& args)
{
    TRY_ASSIGN(std::string exe, work_tool_exe());
    std::string root = temporary_folder();
    ChildCommand command;
    command.program = exe;
    command.args = { "work-tool" };
    command.clear_env = true;
    command.cwd = root;
    TRY_ASSIGN(ChildCommand wrapped, sandboxed_command(sandbox, std::move(command)));

    json request = json::object();
    request["root"] = root;
    request["name"] = name;
    request["args"] = args;
    auto ran = run_process(std::move(wrapped), dump_json(request), kHelperDeadline);
    if (!ran && ran.error().code == "timeout")
        return fail("sandbox_execution", "Sandboxed filesystem helper could not run: " + ran.error().message);
    if (!ran)
        return fail(ran.error());
    ProcessOutput& output = *ran;
    if (!output.status.success())
        return fail("sandbox_execution",
            "Sandboxed filesystem helper could not run: " + std::string(trim_ascii_space(lossy_utf8(output.err))));
    TRY_ASSIGN(sandbox::Outcome outcome, sandbox::parse_outcome(output.out));
    if (outcome.is_error)
        return fail("sandbox_execution", outcome.output);
    return outcome;
}

} // namespace vindo
