/*
 * Finds out which environment the user's login shell would set up, and falls back to the hub's own
 * when that fails. The capture runs the shell in the sandbox, lets it write its variables to a
 * temporary file, then reads, parses and checks that file, and last puts back the hub's values for
 * what the sandbox changed. Readers meanwhile wait on PendingEnvironment, either blocking in get()
 * or awaiting login_environment_ready. Environments are built in a map first, so names come out
 * unique and sorted.
 */
#include "process/login_env.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/process.hpp"
#include "sandbox/service_variables.hpp"
#include "util/util.hpp"

extern char** environ;

namespace vindo {

namespace {

constexpr std::size_t kMaxCaptureBytes = 16 * 1024 * 1024;

// The map supplies both rules of the result: one entry for each name, in name order. Names are
// copied because map keys are const; values are moved.
ChildEnvironment sorted(std::map<std::string, std::string> m)
{
    ChildEnvironment out;
    out.reserve(m.size());
    for (auto& [k, v] : m)
        out.emplace_back(k, std::move(v));
    return out;
}

// The sandbox the capture ran in dropped the variables that lead to the owner's local services (and
// may have given XDG_RUNTIME_DIR a folder of its own, and TMPDIR the agents' temporary folder): the
// owner's own shells and unconfined agents get the hub's values back. Sandboxed commands lose them
// again in their launcher.
ChildEnvironment with_service_variables(ChildEnvironment captured, const ChildEnvironment& own)
{
    std::map<std::string, std::string> m(captured.begin(), captured.end());
    // Takes the hub's value, or removes the name when the hub has none, so a value only the
    // captured shell had does not stay.
    auto restore = [&](std::string_view name) {
        std::string key(name);
        if (auto value = env_value(own, name))
            m[key] = *value;
        else
            m.erase(key);
    };
    for (std::string_view name : sandbox::kServiceVariables)
        restore(name);
    restore("XDG_RUNTIME_DIR");
    // Unless the login shell chose a folder of its own.
    if (auto tmpdir = m.find("TMPDIR"); tmpdir != m.end()) {
        const std::string& value = tmpdir->second;
        // A TMPDIR of "/home/u/tmp" stays, while "/tmp" or "/x/vindo-agent-tmp-1" is replaced by
        // the hub's value or removed. The restore may erase the entry, so `value` must not be read
        // after it.
        if (value == "/tmp" || value.find("/vindo-agent-tmp-") != std::string::npos)
            restore("TMPDIR");
    }
    return sorted(std::move(m));
}

} // namespace

std::string password_database_shell()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the 16384 bytes. The strings in `pw` point
    // into this buffer, so the shell is copied out before the buffer goes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_shell)
        return {};
    return found->pw_shell;
}

ChildEnvironment own_environment()
{
    std::map<std::string, std::string> m;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (!is_utf8(name) || !is_utf8(value))
            continue;
        // emplace keeps the first of two entries with the same name, unlike parse_env_output,
        // where the last one stays.
        m.emplace(std::string(name), std::string(value));
    }
    return sorted(std::move(m));
}

std::string login_shell()
{
    if (const char* shell = std::getenv("SHELL"))
        return shell;
    std::string pw = password_database_shell();
    if (!pw.empty() && ::access(pw.c_str(), X_OK) == 0)
        return pw;
    return "/bin/sh";
}

ChildEnvironment parse_env_output(std::string_view text)
{
    std::map<std::string, std::string> m;
    std::size_t i = 0;
    while (i <= text.size()) {
        // For the 8 bytes A=1, NUL, B=2, NUL the pieces are A=1, B=2 and an empty one at position
        // 8, which has no '=' and is dropped. Values with line breaks stay whole.
        std::size_t end = text.find('\0', i);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view piece = text.substr(i, end - i);
        i = end + 1;
        if (!is_utf8(piece))
            continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            continue;
        m[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    return sorted(std::move(m));
}

ChildEnvironment capture_login_environment(const Sandbox& sandbox)
{
    return capture_login_environment_with(sandbox, login_shell(), std::chrono::seconds(10));
}

ChildEnvironment capture_login_environment_with(
    const Sandbox& sandbox, const std::string& shell, std::chrono::milliseconds deadline)
{
    ChildEnvironment fallback = own_environment();
    auto start = std::chrono::steady_clock::now();

    const std::string folder = temporary_folder();
    std::string file = folder + "/vindo-hub-env-" + new_id();
    // O_EXCL refuses a name that already exists, a symbolic link included, and mode 0600 keeps the
    // variables from other users.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fallback;
    ::close(fd);
    // Declared after the open succeeded, so it unlinks only a file made here, on each return
    // below.
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove_file { file };

    if (shell.empty())
        return fallback;
    // The profile scripts are files an agent may have written to: they run in the sandbox too.
    ChildCommand shell_command;
    shell_command.program = shell;
    // Writing to a file keeps text the profile scripts print out of the result, and the full path
    // of env does not depend on the PATH they set.
    shell_command.args = { "-l", "-c", "/usr/bin/env -0 > \"$VINDO_HUB_ENV_FILE\"" };
    for (const auto& [name, value] : fallback)
        shell_command.env_set[name] = value;
    shell_command.env_set["VINDO_HUB_ENV_FILE"] = file;
    // Started in the folder of the file it writes: the sandbox keeps its working folder where it is,
    // also below /tmp, which is otherwise the agents' own there.
    shell_command.cwd = folder;
    auto wrapped = sandboxed_command(sandbox, std::move(shell_command));
    if (!wrapped)
        return fallback;
    ChildCommand command = std::move(*wrapped);
    command.in = command.out = command.err = Stdio::Null;
    auto child = spawn_process(command);
    if (!child)
        return fallback;

    for (;;) {
        auto done = child->try_wait();
        if (done && *done) {
            const ExitStatus& st = **done;
            if (!st.code || *st.code != 0)
                return fallback;
            break;
        }
        // A failed try_wait ends the capture just as a passed deadline does. The deadline counts
        // from before the file was made.
        if (!done || std::chrono::steady_clock::now() >= start + deadline) {
            child->kill();
            return fallback;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    auto content = read_bounded_file(file, kMaxCaptureBytes);
    if (!content)
        return fallback;
    ChildEnvironment parsed = parse_env_output(*content);
    std::erase_if(parsed, [](const auto& kv) { return kv.first == "VINDO_HUB_ENV_FILE"; });
    if (parsed.empty() || !env_value(parsed, "PATH"))
        return fallback;
    std::erase_if(parsed, [](const auto& kv) { return kv.first == "VINDO_HUB_HOME"; });
    return with_service_variables(std::move(parsed), fallback);
}

// The returned reference is read after the lock is gone, which holds only because env_ no longer
// changes once the capture has finished.
const ChildEnvironment& PendingEnvironment::get() const
{
    std::unique_lock lock(mutex_);
    if (!ready_) {
        BlockingWait waiting;
        changed_.wait(lock, [&] { return ready_; });
    }
    return env_;
}

awaitable<void> login_environment_ready(PendingEnvironment& env)
{
    if (env.ready())
        co_return;
    // The capture may finish after the ready() check, so the notification can come before the wait
    // and Notify has to keep it. The callback shares ownership because it may run after this
    // coroutine is gone.
    auto ready = std::make_shared<Notify>();
    env.when_ready([ready] { ready->notify_one(); });
    (void)co_await ready->wait();
}

} // namespace vindo
