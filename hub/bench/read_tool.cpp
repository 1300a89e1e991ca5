// What one `read` tool call costs end to end (a fresh work-tool helper under the sandbox launcher,
// the request, the file read and the reply), next to starting /bin/true under the same launcher
// and starting it directly, so the three figures of one run can be compared.
//
// This program doubles as the helper: the hub side starts the running executable with the
// argument "work-tool", exactly as vindo-hub starts itself.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "engine/tools/file_tool_runner.hpp"
#include "engine/tools/work_tool.hpp"
#include "process/process.hpp"
#include "sandbox/policy.hpp"

namespace {

__attribute__((constructor)) void serve_work_tool_request()
{
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string cmdline;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        cmdline.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t first_end = cmdline.find('\0');
    if (first_end == std::string::npos || cmdline.compare(first_end + 1, 10, std::string("work-tool\0", 10)) != 0)
        return;
    auto result = vindo::engine::run_work_tool();
    if (!result) {
        std::string line = result.error().message + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        _exit(2);
    }
    _exit(0);
}

// A project with one small text file, and a hub home beside it that the sandbox closes.
struct Setup {
    std::filesystem::path base;
    vindo::engine::Workspace ws;
    std::string error;

    Setup()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-bench.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            error = "no temporary folder";
            return;
        }
        base = std::filesystem::canonical(tmpl);
        std::filesystem::create_directories(base / "project");
        std::ofstream(base / "project" / "notes.txt") << "a line of notes\nand another\n";
        const char* home = std::getenv("HOME");
        ws.root = (base / "project").string();
        ws.outputs = (base / "hub" / "outputs").string();
        ws.environment = { { "HOME", home ? home : "/" }, { "PATH", "/usr/bin:/bin" } };
        auto sandbox = vindo::build_sandbox_policy((base / "hub").string(), ws.environment, {});
        if (!sandbox) {
            error = sandbox.error().message;
            return;
        }
        ws.sandbox = *sandbox;
    }
    ~Setup()
    {
        std::error_code ec;
        if (!base.empty())
            std::filesystem::remove_all(base, ec);
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

vindo::ChildCommand true_command()
{
    vindo::ChildCommand c;
    c.program = "/bin/true";
    c.clear_env = true;
    return c;
}

void BM_ReadToolCall(benchmark::State& state)
{
    auto& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const vindo::json args = { { "path", "notes.txt" } };
    for (auto _ : state) {
        auto r = vindo::engine::run_file_tool_blocking(s.ws, "read", args);
        if (!r || r->is_error) {
            state.SkipWithError(r ? r->output.c_str() : r.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ReadToolCall)->Unit(benchmark::kMillisecond);

void BM_TrueUnderTheLauncher(benchmark::State& state)
{
    auto& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        auto wrapped = vindo::sandboxed_command(*s.ws.sandbox, true_command());
        if (!wrapped) {
            state.SkipWithError(wrapped.error().message.c_str());
            return;
        }
        auto r = vindo::run_process(*wrapped, "");
        if (!r || !r->status.success()) {
            state.SkipWithError("the launcher refused (no namespaces?)");
            return;
        }
    }
}
BENCHMARK(BM_TrueUnderTheLauncher)->Unit(benchmark::kMillisecond);

void BM_TrueDirect(benchmark::State& state)
{
    for (auto _ : state) {
        auto r = vindo::run_process(true_command(), "");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_TrueDirect)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
