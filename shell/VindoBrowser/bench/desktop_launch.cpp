// The desktop application's start and weight: the time from launch to the interface's "ready"
// and to the first page tab loaded, and the memory (proportional set size) of the application
// with its engine processes once 20 page tabs are open. One headless run on a virtual display,
// against the real service and a local page server.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>

#include "LauncherCore/instance_lock.hpp"
#include "support.hpp"

namespace {

using namespace vindo::browser::test;
namespace fs = std::filesystem;

// A line without an "event" key reads as the empty string and so matches no named event. The line
// must be a JSON object, because value() throws for other kinds of JSON.
bool is_event(const json& line, const std::string& event)
{
    return line.value("event", "") == event;
}

// Gives the parent's process id from the kernel's stat line, or -1 when the process has already
// ended and nothing can be read. The command name stands in parentheses and may itself hold spaces
// or ")", so the fields are counted from the last ")".
long parent_of(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the ")" and the space after it: from "42 (a) b) S 7" the rest is "S 7", which gives
    // state S and parent 7.
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The kernel gives the figure in kB, so "Pss: 2048 kB" becomes 2.0. A process that has ended or
// may not be read counts as 0.
double pss_mib(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0)
            return std::stod(line.substr(4)) / 1024.0;
    return 0;
}

// The application and every process below it, the service's tree apart.
void measure(long app, long service, double& application, double& hub)
{
    std::set<long> tree = { app };
    bool grew = true;
    std::vector<long> all;
    if (DIR* proc = ::opendir("/proc")) {
        // Names that are not numbers, such as "self", turn into 0 and are dropped. The list is one
        // snapshot, so a process started later is not counted.
        while (dirent* entry = ::readdir(proc))
            if (long pid = std::atol(entry->d_name); pid > 0)
                all.push_back(pid);
        ::closedir(proc);
    }
    // The listing need not put parents before children, so passes repeat until one adds nothing.
    // With application 10, its child 20 and grandchild 30 listed as 30, 20, the first pass adds 20
    // and the second adds 30. Keeping the service out also keeps out the processes below it.
    while (grew) {
        grew = false;
        for (long pid : all)
            if (!tree.count(pid) && tree.count(parent_of(pid)) && pid != service) {
                tree.insert(pid);
                grew = true;
            }
    }
    // Proportional set size divides shared pages among their users, so adding up the processes
    // does not count such a page several times.
    application = 0;
    for (long pid : tree)
        application += pss_mib(pid);
    hub = pss_mib(service);
}

void DesktopLaunch(benchmark::State& state)
{
    if (auto why = display_unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    for (auto _ : state) {
        TempDir root;
        fs::create_directories(root.path() / "run");
        fs::permissions(root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        HttpServer server({ { "/page.html",
            { "text/html", "", "<!doctype html><title>Page</title><p>A page of text for the tab.</p>" } } });
        std::map<std::string, std::string> environment = {
            { "HOME", root.path().string() },
            { "XDG_DATA_HOME", (root.path() / "data").string() },
            { "XDG_CACHE_HOME", (root.path() / "cache").string() },
            { "XDG_CONFIG_HOME", (root.path() / "config").string() },
            { "XDG_RUNTIME_DIR", (root.path() / "run").string() },
            { "VINDO_BROWSER_HEADLESS", "1" },
            { "VINDO_BROWSER_HOME", (root.path() / "home").string() },
            { "VINDO_BROWSER_WEB", VINDO_FIXTURE_WEB },
            { "VINDO_HUB_INHERIT_ENV", "1" },
            { "GTK_A11Y", "none" },
            { "NO_AT_BRIDGE", "1" },
            { "ASAN_OPTIONS", "detect_leaks=0" },
        };
        // The clock starts before the application is constructed, so starting the process is part
        // of both times.
        auto start = std::chrono::steady_clock::now();
        App app(environment);
        auto ready = app.wait_for(
            [](const json& l) { return is_event(l, "bridge") && l.value("type", "") == "tabs.live"; }, 120s);
        auto at_ready = std::chrono::steady_clock::now();
        if (!ready) {
            state.SkipWithError("the interface never became ready");
            return;
        }
        std::vector<std::string> ids;
        for (int i = 0; i < 20; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            ids.push_back(id);
            app.send({ { "cmd", "message" },
                { "message",
                    { { "type", "tab.open" }, { "tabId", id }, { "url", server.url("/page.html") },
                        { "show", i == 0 } } } });
            // The first tab is waited for before the others are opened, so its time is not
            // stretched by their loading.
            if (i == 0) {
                if (!app.wait_for(
                        [&](const json& l) { return is_event(l, "page.loaded") && l["tabId"] == ids[0]; }, 60s)) {
                    state.SkipWithError("the first tab never loaded");
                    return;
                }
                state.counters["first_tab_s"]
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        std::size_t loaded = 0;
        app.wait_for([&](const json& l) { return is_event(l, "page.loaded") && ++loaded == 20; }, 120s);
        auto owner = vindo::launcher::InstanceLock::read_owner(root.path() / "home");
        double application = 0, hub = 0;
        // Without an owner record the process ids are unknown, and both memory counters stay 0.
        if (owner)
            measure((*owner)["pid"].get<long>(), (*owner)["servicePid"].get<long>(), application, hub);
        state.counters["ready_s"] = std::chrono::duration<double>(at_ready - start).count();
        state.counters["tabs_loaded"] = double(loaded);
        state.counters["app_pss_mib_20_tabs"] = application;
        state.counters["hub_pss_mib"] = hub;
        app.close_input();
        app.wait_exit(60s);
    }
}
// The work happens in other processes, so wall-clock time is measured rather than this process's
// own processor time.
BENCHMARK(DesktopLaunch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
