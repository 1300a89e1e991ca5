// What one `read` tool call costs end to end (a fresh work-tool helper under the sandbox launcher,
// the request, the file read and the reply), next to starting /bin/true under the same launcher
// and starting it directly, so the figures of one run can be compared.
//
// The helper is the real one: the command the hub runs (`file_tool_command`), which starts the
// small vindo-work-tool program beside the hub. The same call with the whole vindo-hub as the helper
// ("vindo-hub work-tool") is timed beside it, to show what loading the hub's libraries cost.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "engine/tools/file_tool_async.hpp"
#include "engine/tools/file_tool_runner.hpp"
#include "engine/tools/work_tool.hpp"
#include "process/process.hpp"
#include "sandbox/policy.hpp"

namespace {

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

// One read call through `command` (the helper under the launcher), which `make` builds afresh.
template <typename MakeCommand> void time_read_calls(benchmark::State& state, MakeCommand make)
{
    auto& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const vindo::json args = { { "path", "notes.txt" } };
    auto request = vindo::engine::file_tool_request(s.ws, "read", args);
    if (!request) {
        state.SkipWithError(request.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        vindo::Result<vindo::ChildCommand> wrapped = make(s.ws);
        if (!wrapped) {
            state.SkipWithError(wrapped.error().message.c_str());
            return;
        }
        auto ran = vindo::run_process(std::move(*wrapped), *request, vindo::engine::kFileToolDeadline);
        if (!ran) {
            state.SkipWithError(ran.error().message.c_str());
            return;
        }
        auto r = vindo::engine::file_tool_reply(ran->status, ran->out, ran->err);
        if (!r || r->is_error) {
            state.SkipWithError(r ? r->output.c_str() : r.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
}

void BM_ReadToolCall(benchmark::State& state)
{
    time_read_calls(state, [](const vindo::engine::Workspace& ws) { return vindo::engine::file_tool_command(ws); });
}
BENCHMARK(BM_ReadToolCall)->Unit(benchmark::kMillisecond);

// The same call as the turn engine makes it: the asynchronous exchange on an io context, with the
// stop and deadline races around it.
void BM_ReadToolCallAsTheEngineMakesIt(benchmark::State& state)
{
    auto& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    boost::asio::io_context io;
    auto calls = [&]() -> vindo::awaitable<void> {
        for (auto _ : state) {
            std::string name = "read";
            vindo::json args = { { "path", "notes.txt" } };
            auto call = vindo::engine::run_sandboxed_file_tool(s.ws, std::move(name), std::move(args), nullptr);
            auto r = co_await std::move(call);
            if (!r || r->is_error) {
                state.SkipWithError(r ? r->output.c_str() : r.error().message.c_str());
                co_return;
            }
            benchmark::DoNotOptimize(r);
        }
    };
    boost::asio::co_spawn(io, calls(), boost::asio::detached);
    io.run();
}
BENCHMARK(BM_ReadToolCallAsTheEngineMakesIt)->Unit(benchmark::kMillisecond);

void BM_ReadToolCallWholeHubAsHelper(benchmark::State& state)
{
    time_read_calls(state, [](const vindo::engine::Workspace& ws) {
        vindo::ChildCommand helper;
        helper.program = VINDO_HUB_EXE;
        helper.args = { "work-tool" };
        helper.cwd = ws.root;
        vindo::set_child_environment(helper, ws.environment);
        return vindo::sandboxed_command(*ws.sandbox, std::move(helper));
    });
}
BENCHMARK(BM_ReadToolCallWholeHubAsHelper)->Unit(benchmark::kMillisecond);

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
