// Cost of starting a child under the sandbox launcher compared with starting it directly and with
// starting it under Debian's bubblewrap (the peer, with a like confinement: namespaces of its own,
// the root read-only, the hub's home hidden), of a whole bash tool step beside bubblewrap running
// bash, and of the find tool's glob matching. The launches run in the same program, one after the
// other.

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/tools/shell_tools.hpp"
#include "engine/tools/work_tool.hpp"
#include "process/process.hpp"
#include "sandbox/policy.hpp"

namespace {

std::string launcher_path()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string bench_dir = exe.substr(0, exe.rfind('/'));
    return bench_dir.substr(0, bench_dir.rfind('/')) + "/vindo-sandbox";
}

vindo::ChildCommand true_command()
{
    vindo::ChildCommand c;
    c.program = "/bin/true";
    c.clear_env = true;
    return c;
}

// The command's own HOME is the one its sandbox was made for: a home below /tmp stays in place only
// as the HOME the launcher is given.
vindo::ChildCommand true_command_in(const std::string& home)
{
    vindo::ChildCommand c = true_command();
    c.env_set = { { "HOME", home } };
    return c;
}

void BM_DirectSpawn(benchmark::State& state)
{
    for (auto _ : state) {
        auto r = vindo::run_process(true_command(), "");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DirectSpawn)->Unit(benchmark::kMillisecond);

void BM_SandboxedSpawn(benchmark::State& state)
{
    auto sandbox = vindo::build_sandbox_policy("/tmp/vindo-bench-home", { { "HOME", "/root" } }, {});
    if (!sandbox) {
        state.SkipWithError("no sandbox profile");
        return;
    }
    auto launcher = vindo::open_sandbox_launcher(launcher_path(), "/proc/self/exe");
    if (!launcher) {
        state.SkipWithError(launcher.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto wrapped = vindo::sandboxed_command_with(*launcher, *sandbox, true_command());
        if (!wrapped) {
            state.SkipWithError("launcher missing");
            return;
        }
        auto r = vindo::run_process(*wrapped, "");
        if (!r || !r->status.success()) {
            state.SkipWithError("the launcher refused (no namespaces?)");
            return;
        }
    }
}
BENCHMARK(BM_SandboxedSpawn)->Unit(benchmark::kMillisecond);

// Listening Unix sockets held by other processes, as another chat's commands and the owner's
// servers hold them: spread over children so that none needs more descriptors than its limit.
// They hold them until this ends.
class HeldSockets {
public:
    HeldSockets(const std::string& folder, std::int64_t count)
    {
        int release[2];
        if (::pipe2(release, O_CLOEXEC) != 0)
            return;
        release_ = release[1];
        ok_ = true;
        constexpr std::int64_t kPerHolder = 5000;
        for (std::int64_t from = 0; from < count && ok_; from += kPerHolder)
            ok_ = hold(folder, from, std::min(count, from + kPerHolder), release[0]);
        ::close(release[0]);
    }
    ~HeldSockets()
    {
        if (release_ >= 0)
            ::close(release_); // the holders see the end of the pipe and leave
        for (pid_t pid : holders_)
            ::waitpid(pid, nullptr, 0);
    }
    HeldSockets(const HeldSockets&) = delete;
    HeldSockets& operator=(const HeldSockets&) = delete;
    bool ok() const { return ok_; }

private:
    bool hold(const std::string& folder, std::int64_t from, std::int64_t to, int release_read)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The pipe ends only when no process holds its writing end: this one lets go of its copy.
            ::close(release_);
            ::close(ready[0]);
            char made = 1;
            for (std::int64_t i = from; i < to && made; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr {};
                addr.sun_family = AF_UNIX;
                std::snprintf(
                    addr.sun_path, sizeof addr.sun_path, "%s/s%lld", folder.c_str(), static_cast<long long>(i));
                made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
                    && ::listen(fd, 1) == 0;
            }
            (void)!::write(ready[1], &made, 1);
            char c;
            while (::read(release_read, &c, 1) < 0 && errno == EINTR) { }
            ::_exit(0);
        }
        ::close(ready[1]);
        char made = 0;
        const bool told = pid > 0 && ::read(ready[0], &made, 1) == 1;
        ::close(ready[0]);
        if (pid > 0)
            holders_.push_back(pid);
        return told && made == 1;
    }

    int release_ = -1;
    bool ok_ = false;
    std::vector<pid_t> holders_;
};

// The start of /bin/true while other processes hold `range(0)` listening Unix sockets (another
// chat's servers, the owner's): a launch reads no list of them, so the count costs nothing.
void BM_SandboxedSpawnBesideSockets(benchmark::State& state)
{
    auto sandbox = vindo::build_sandbox_policy("/tmp/vindo-bench-home", { { "HOME", "/root" } }, {});
    auto launcher = vindo::open_sandbox_launcher(launcher_path(), "/proc/self/exe");
    if (!sandbox || !launcher) {
        state.SkipWithError("no sandbox");
        return;
    }
    char folder[] = "/tmp/vindo-bench-sockets-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        HeldSockets held(folder, state.range(0));
        if (held.ok()) {
            for (auto _ : state) {
                auto wrapped = vindo::sandboxed_command_with(*launcher, *sandbox, true_command());
                auto r = wrapped ? std::optional(vindo::run_process(*wrapped, "")) : std::nullopt;
                if (!r || !*r || !(*r)->status.success()) {
                    state.SkipWithError("the launcher refused (no namespaces?)");
                    break;
                }
            }
        } else {
            state.SkipWithError("could not hold that many sockets");
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_SandboxedSpawnBesideSockets)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond);

// The peer: bubblewrap (scripts/setup --bench installs it) with user, PID, IPC and host-name
// namespaces, its own session, the root bound read-only, fresh /dev, /proc and /tmp, and the hub's
// home covered by an empty folder, running `program`. Nothing, the benchmark skipped, without it.
std::optional<vindo::ChildCommand> bwrap_command(benchmark::State& state, const std::vector<std::string>& program)
{
    const std::string bwrap = "/usr/bin/bwrap";
    const std::string home = "/tmp/vindo-bench-home";
    std::error_code ec;
    if (!std::filesystem::exists(bwrap, ec)) {
        state.SkipWithError("bubblewrap is not installed (scripts/setup --bench)");
        return std::nullopt;
    }
    std::filesystem::create_directories(home, ec);
    vindo::ChildCommand c = true_command();
    c.program = bwrap;
    c.args = { "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--new-session",
        "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--dir",
        home, "--tmpfs", home };
    c.args.insert(c.args.end(), program.begin(), program.end());
    return c;
}

// The peer's start of /bin/true.
void BM_BwrapSpawn(benchmark::State& state)
{
    auto bwrapped = bwrap_command(state, { "/bin/true" });
    if (!bwrapped)
        return;
    vindo::ChildCommand c = std::move(*bwrapped);
    for (auto _ : state) {
        auto r = vindo::run_process(c, "");
        if (!r || !r->status.success()) {
            state.SkipWithError("bubblewrap refused (no namespaces?)");
            return;
        }
    }
}
BENCHMARK(BM_BwrapSpawn)->Unit(benchmark::kMillisecond);

// Many starts at once, as many chats' tool calls make them: `range(0)` threads each start /bin/true
// (under the launcher, with the hub's ruleset as in BM_SandboxedSpawn, or under bubblewrap) and the
// batch is timed until the last has ended. The rate printed is starts per second of wall time: what
// the machine gives when every client's tool call needs one, whichever program confines it.
void concurrent_starts(benchmark::State& state, const std::function<std::optional<vindo::ChildCommand>()>& command)
{
    const auto threads = static_cast<std::size_t>(state.range(0));
    std::vector<vindo::ChildCommand> commands;
    for (std::size_t i = 0; i < threads; ++i) {
        auto c = command();
        if (!c)
            return;
        commands.push_back(std::move(*c));
    }
    std::atomic<bool> failed { false };
    for (auto _ : state) {
        std::vector<std::thread> batch;
        for (std::size_t i = 0; i < threads; ++i)
            batch.emplace_back([&, i] {
                auto r = vindo::run_process(commands[i], "");
                if (!r || !r->status.success())
                    failed = true;
            });
        for (auto& t : batch)
            t.join();
        if (failed) {
            state.SkipWithError("a start failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(threads));
}

void BM_ConcurrentSandboxedStarts(benchmark::State& state)
{
    auto sandbox = vindo::build_sandbox_policy("/tmp/vindo-bench-home", { { "HOME", "/root" } }, {});
    auto launcher = vindo::open_sandbox_launcher(launcher_path(), "/proc/self/exe");
    if (!sandbox || !launcher) {
        state.SkipWithError("no sandbox");
        return;
    }
    concurrent_starts(state, [&]() -> std::optional<vindo::ChildCommand> {
        auto wrapped = vindo::sandboxed_command_with(*launcher, *sandbox, true_command());
        if (!wrapped) {
            state.SkipWithError("launcher missing");
            return std::nullopt;
        }
        return std::move(*wrapped);
    });
}
BENCHMARK(BM_ConcurrentSandboxedStarts)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConcurrentBwrapStarts(benchmark::State& state)
{
    concurrent_starts(state, [&] { return bwrap_command(state, { "/bin/true" }); });
}
BENCHMARK(BM_ConcurrentBwrapStarts)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same start with a HOME holding `range(0)` folders: the guard of the shells' start-up files
// gives the right to change entries to each folder of the home, one rule each; the hub makes those
// rules once and each command only takes them over. The homes are made once and kept until the
// program ends, so that a home removed by one run is not still being let go of in the next. The
// first command after the home changes pays for a look at the changed folders: one command runs
// before the timing starts.
struct BenchHomes {
    std::string base;
    std::map<std::int64_t, std::string> homes;
    ~BenchHomes()
    {
        std::error_code ec;
        if (!base.empty())
            std::filesystem::remove_all(base, ec);
    }
    const std::string* home(std::int64_t folders)
    {
        if (base.empty()) {
            char base_template[] = "/tmp/vindo-bench-home-XXXXXX";
            if (!::mkdtemp(base_template))
                return nullptr;
            base = base_template;
        }
        auto [it, made] = homes.try_emplace(folders, base + "/user" + std::to_string(folders));
        if (made) {
            std::filesystem::create_directories(it->second);
            for (std::int64_t i = 0; i < folders; ++i)
                std::filesystem::create_directory(it->second + "/d" + std::to_string(i));
            // A folder looked at in the same tick of the file system's clock as its last change is
            // looked at again by the next command.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return &it->second;
    }
};
BenchHomes g_homes;

// `walking`: the baseline, a launcher given no ruleset by the hub, which walks past every folder of
// the home itself on each command (as every command did before the hub kept the ruleset).
void spawn_with_home_folders(benchmark::State& state, bool walking)
{
    const std::string* home = g_homes.home(state.range(0));
    if (!home) {
        state.SkipWithError("no temporary folder");
        return;
    }
    auto sandbox = vindo::build_sandbox_policy(g_homes.base + "/hub", { { "HOME", *home } }, {});
    auto launcher = vindo::open_sandbox_launcher(launcher_path(), "/proc/self/exe");
    if (!sandbox || !launcher) {
        state.SkipWithError("no sandbox");
        return;
    }
    if (walking)
        sandbox->guarded_names.clear(); // the profile still guards them; only the hub's ruleset is gone
    const vindo::ChildCommand in_home = true_command_in(*home);
    auto run = [&] {
        auto wrapped = vindo::sandboxed_command_with(*launcher, *sandbox, in_home);
        if (!wrapped)
            return false;
        auto r = vindo::run_process(*wrapped, "");
        return r && r->status.success();
    };
    if (!run()) {
        state.SkipWithError("the launcher refused (no namespaces?)");
        return;
    }
    for (auto _ : state) {
        if (!run()) {
            state.SkipWithError("the launcher refused (no namespaces?)");
            break;
        }
    }
}

void BM_SandboxedSpawnHomeFolders(benchmark::State& state)
{
    spawn_with_home_folders(state, false);
}
BENCHMARK(BM_SandboxedSpawnHomeFolders)->Arg(10)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SandboxedSpawnHomeFoldersWalking(benchmark::State& state)
{
    spawn_with_home_folders(state, true);
}
BENCHMARK(BM_SandboxedSpawnHomeFoldersWalking)->Arg(10)->Arg(20000)->Unit(benchmark::kMillisecond);

// A command after a change in the home (a shell's history written by rename, an editor's lock
// file): the hub looks again at the folders that changed and gives the right only to the folders
// it has not given it to already.
void BM_SandboxedSpawnAfterHomeChange(benchmark::State& state)
{
    const std::string* home = g_homes.home(state.range(0));
    if (!home) {
        state.SkipWithError("no temporary folder");
        return;
    }
    auto sandbox = vindo::build_sandbox_policy(g_homes.base + "/hub", { { "HOME", *home } }, {});
    auto launcher = vindo::open_sandbox_launcher(launcher_path(), "/proc/self/exe");
    if (!sandbox || !launcher) {
        state.SkipWithError("no sandbox");
        return;
    }
    const std::string history = *home + "/.history";
    const vindo::ChildCommand in_home = true_command_in(*home);
    auto run = [&] {
        auto wrapped = vindo::sandboxed_command_with(*launcher, *sandbox, in_home);
        if (!wrapped)
            return false;
        auto r = vindo::run_process(*wrapped, "");
        return r && r->status.success();
    };
    if (!run()) {
        state.SkipWithError("the launcher refused (no namespaces?)");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        const std::string written = history + ".new" + std::to_string(n++);
        std::filesystem::create_directory(written, ec);
        std::filesystem::remove(written, ec);
        state.ResumeTiming();
        if (!run()) {
            state.SkipWithError("the launcher refused (no namespaces?)");
            break;
        }
    }
}
BENCHMARK(BM_SandboxedSpawnAfterHomeChange)->Arg(10)->Arg(20000)->Unit(benchmark::kMillisecond);

// One step of the bash tool as the turn engine makes it, in a project with a HOME of `range(0)`
// folders: everything the hub starts for a command (the launcher, its namespace init and bash). With
// `range(1)` the command is a reading one, `cat notes.txt`, for which the helper that hashes what it
// reads is started too, under the sandbox of its own (as it was for every command before). Beside
// it, bubblewrap running `bash -c true` with the confinement of BM_BwrapSpawn.
void BM_BashToolStep(benchmark::State& state)
{
    const std::string* home = g_homes.home(state.range(0));
    if (!home) {
        state.SkipWithError("no temporary folder");
        return;
    }
    vindo::engine::Workspace ws;
    ws.root = g_homes.base + "/project";
    std::filesystem::create_directories(ws.root);
    if (FILE* notes = std::fopen((ws.root + "/notes.txt").c_str(), "w"))
        std::fclose(notes);
    ws.outputs = vindo::chat_outputs_folder(g_homes.base + "/hub", "chat");
    ws.environment = { { "HOME", *home }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
    auto sandbox = vindo::build_sandbox_policy(g_homes.base + "/hub", ws.environment, {});
    if (!sandbox) {
        state.SkipWithError("no sandbox profile");
        return;
    }
    ws.sandbox = *sandbox;
    boost::asio::io_context io;
    auto steps = [&]() -> vindo::awaitable<void> {
        auto step = [&]() -> vindo::awaitable<bool> {
            vindo::json args = { { "command", state.range(1) ? "cat notes.txt" : "true" } };
            auto r = co_await vindo::engine::run_workspace_tool(ws, "bash", args, nullptr, vindo::new_stop_signal());
            co_return r && !r->is_error;
        };
        if (!co_await step()) {
            state.SkipWithError("the bash step failed (no namespaces?)");
            co_return;
        }
        for (auto _ : state) {
            if (!co_await step()) {
                state.SkipWithError("the bash step failed");
                co_return;
            }
        }
    };
    boost::asio::co_spawn(io, steps(), boost::asio::detached);
    io.run();
}
BENCHMARK(BM_BashToolStep)->Args({ 10, 0 })->Args({ 20000, 0 })->Args({ 10, 1 })->Unit(benchmark::kMillisecond);

void BM_BwrapBashTrue(benchmark::State& state)
{
    auto bwrapped = bwrap_command(state, { "/bin/bash", "-c", "true" });
    if (!bwrapped)
        return;
    vindo::ChildCommand c = std::move(*bwrapped);
    c.env_set = { { "PATH", "/usr/local/bin:/usr/bin:/bin" } };
    for (auto _ : state) {
        auto r = vindo::run_process(c, "");
        if (!r || !r->status.success()) {
            state.SkipWithError("bubblewrap refused (no namespaces?)");
            return;
        }
    }
}
BENCHMARK(BM_BwrapBashTrue)->Unit(benchmark::kMillisecond);

void BM_GlobManyStars(benchmark::State& state)
{
    std::string pattern = "**/";
    for (int i = 0; i < 20; ++i)
        pattern += "*a";
    pattern += "*b";
    std::string path = "x/y/z/" + std::string(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(vindo::engine::glob_matches(pattern, path));
}
BENCHMARK(BM_GlobManyStars)->Arg(64)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
