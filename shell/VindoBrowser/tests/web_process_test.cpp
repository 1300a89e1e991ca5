// Pages whose web content processes die under them: the application and the other tabs live on,
// and a page that keeps dying is shown as crashed instead of being started again and again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "LauncherCore/instance_lock.hpp"
#include "app_env.hpp"
#include "support.hpp"

namespace vindo::browser::test::web_process {
namespace {

namespace fs = std::filesystem;

const std::string kSteady = "1D2C3B4A-5E6F-4071-8293-A4B5C6D7E8F9";
const std::string kDying = "9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A";

// The engine cannot survive a content process that dies before it has said who it is (about a
// second after it starts here); the test kills only processes well past that.
constexpr double kSafeAge = 8;

struct Process {
    pid_t parent = 0;
    std::string name;
    double started = 0; // seconds after boot
};

std::map<pid_t, Process> processes()
{
    std::map<pid_t, Process> out;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Read once with the system call: a process may end while it is read.
        int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[1024];
        ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (got <= 0)
            continue;
        std::string stat(buffer, std::size_t(got));
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;)
            fields.push_back(field);
        // After the name: state, parent, … with the start time the 20th.
        if (fields.size() < 20)
            continue;
        out[pid_t(std::stol(name))]
            = { pid_t(std::stol(fields[1])), stat.substr(open + 1, close - open - 1), std::stod(fields[19]) / ticks };
    }
    return out;
}

double uptime()
{
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return seconds;
}

// The application's web content processes (inside the engine's sandbox), with their ages.
std::map<pid_t, double> web_processes(pid_t app)
{
    auto all = processes();
    double now = uptime();
    std::map<pid_t, double> out;
    for (const auto& [pid, process] : all) {
        if (process.name != "WebKitWebProces")
            continue;
        for (pid_t at = process.parent; at > 1 && all.count(at); at = all[at].parent)
            if (at == app) {
                out[pid] = now - process.started;
                break;
            }
    }
    return out;
}

// The one web process not among `known`, once it runs.
std::optional<pid_t> new_web_process(pid_t app, const std::set<pid_t>& known, std::chrono::milliseconds limit)
{
    std::optional<pid_t> found;
    eventually(
        [&] {
            for (const auto& [pid, age] : web_processes(app))
                if (!known.count(pid))
                    found = pid;
            return found.has_value();
        },
        limit);
    return found;
}

bool kill_when_started(pid_t app, pid_t process)
{
    bool old = eventually(
        [&] {
            auto now = web_processes(app);
            return now.count(process) && now[process] >= kSafeAge;
        },
        60s);
    return old && ::kill(process, SIGKILL) == 0;
}

// Without a window manager, and with one.
class DesktopWebProcess : public ::testing::TestWithParam<bool> { };

TEST_P(DesktopWebProcess, APageWhoseProcessKeepsDyingIsShownCrashedAndTheRestLivesOn)
{
    SKIP_WITHOUT_DISPLAY();
    std::vector<std::string> wrapper;
    if (GetParam()) {
        ASSERT_EQ(std::system("command -v openbox >/dev/null 2>&1"), 0)
            << "openbox is not installed (scripts/setup installs it)";
        wrapper = { "sh", "-c", "openbox --sm-disable >/dev/null 2>&1 & exec \"$@\"", "sh" };
    }
    HttpServer server({ { "/page.html", { "text/html", "", "<!doctype html><title>Page</title><p>steady</p>" } },
        { "/next.html", { "text/html", "", "<!doctype html><title>Next</title><p>next</p>" } } });
    {
        TempDir root;
        StallingServer stalling;
        App app(shown_window_environment(root.path()), wrapper);
        ASSERT_TRUE(wait_service(app, "running")) << app.log();
        ASSERT_TRUE(app.wait_event("ui.loaded", 60s)) << app.log();
        auto owner = launcher::InstanceLock::read_owner(root.path() / "home");
        ASSERT_TRUE(owner && (*owner)["pid"].is_number_integer());
        pid_t pid = pid_t((*owner)["pid"].get<long long>());

        // The interface's processes, then the steady tab's, which starts one of its own.
        std::set<pid_t> others;
        for (const auto& [process, age] : web_processes(pid))
            others.insert(process);
        ASSERT_TRUE(open_page(app, kSteady, server.url("/page.html"))) << app.log();
        auto steady = new_web_process(pid, others, 60s);
        ASSERT_TRUE(steady);
        others.insert(*steady);

        // A page that never arrives, its process killed once it runs: started again once.
        std::size_t from = app.lines().size();
        ASSERT_TRUE(app.command({ { "cmd", "message" },
            { "message",
                { { "type", "tab.open" }, { "tabId", kDying }, { "url", stalling.url() }, { "show", true } } } }));
        auto first = new_web_process(pid, others, 60s);
        ASSERT_TRUE(first) << app.log();
        ASSERT_TRUE(kill_when_started(pid, *first));
        auto known = others;
        known.insert(*first);
        auto second = new_web_process(pid, known, 60s);
        ASSERT_TRUE(second) << "the page is started again after its process died" << app.log();
        EXPECT_TRUE(eventually([&] { return stalling.requests() == 2; })) << stalling.requests();

        // Dead again before any of it arrived: the tab says it crashed, and no process is started
        // for it any more.
        ASSERT_TRUE(kill_when_started(pid, *second));
        known.insert(*second);
        json last;
        EXPECT_TRUE(eventually(
            [&] {
                last = status(app);
                return last["failures"].size() == 1 && last["failures"][0]["tabId"] == kDying;
            },
            30s))
            << last;
        EXPECT_EQ(last["errorVisible"], true) << last;
        EXPECT_EQ(last["error"]["reason"], "The page could not be loaded. Try again in a moment.") << last;
        EXPECT_TRUE(app.wait_for(
            [](const json& line) { return is_event(line, "navigation.failed") && line["tabId"] == kDying; }, 1s, from))
            << app.log();
        std::this_thread::sleep_for(5s);
        EXPECT_FALSE(new_web_process(pid, known, 1ms)) << "no third start";
        EXPECT_EQ(stalling.requests(), 2);

        // The other tab still works.
        EXPECT_EQ(eval_in_tab(app, kSteady, "1 + 1"), 2);

        // Its process dies while another tab is shown: it starts again only once it is shown.
        ASSERT_TRUE(kill_when_started(pid, *steady));
        std::this_thread::sleep_for(5s);
        EXPECT_FALSE(new_web_process(pid, known, 1ms)) << "not started while hidden";
        from = app.lines().size();
        ASSERT_TRUE(app.command({ { "cmd", "message" },
            { "message", { { "type", "tab.show" }, { "tabId", kSteady }, { "url", server.url("/page.html") } } } }));
        auto again = new_web_process(pid, known, 60s);
        ASSERT_TRUE(again) << app.log();
        known.insert(*again);
        EXPECT_TRUE(app.wait_for(
            [](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == kSteady; }, 60s, from))
            << app.log();
        EXPECT_EQ(eval_in_tab(app, kSteady, "1 + 1"), 2);
        from = app.lines().size();
        ASSERT_TRUE(app.command({ { "cmd", "message" },
            { "message",
                { { "type", "tab.navigate" }, { "tabId", kSteady }, { "url", server.url("/page.html") } } } }));
        EXPECT_TRUE(app.wait_for(
            [](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == kSteady; }, 60s, from))
            << app.log();

        // Retry starts the crashed page again.
        ASSERT_TRUE(app.command({ { "cmd", "message" },
            { "message", { { "type", "tab.show" }, { "tabId", kDying }, { "url", stalling.url() } } } }));
        ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "retryPage" } }));
        EXPECT_TRUE(new_web_process(pid, known, 60s)) << app.log();
        EXPECT_TRUE(eventually([&] { return stalling.requests() == 3; })) << stalling.requests();
        app.close_input();
        EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
    }
}

INSTANTIATE_TEST_SUITE_P(, DesktopWebProcess, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Openbox" : "BareDisplay"; });

} // namespace
} // namespace vindo::browser::test::web_process
