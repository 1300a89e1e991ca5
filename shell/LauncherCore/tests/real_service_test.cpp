// The launcher against the real vindo-hub, on the real clock.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <set>
#include <sys/file.h>
#include <unistd.h>

#include "LauncherCore/instance_lock.hpp"
#include "LauncherCore/service_supervisor.hpp"
#include "support.hpp"

using namespace vindo::launcher;
using namespace vindo::launcher::testing;

namespace {

#ifdef VINDO_HUB_EXE

// Quick restarts and stops keep the test short; nothing here depends on the exact figures.
SupervisorTiming quick_timing()
{
    return { 60, 5, 2, 10, RestartPolicy { { 0.2, 0.2, 0.2 }, 60, 0 } };
}

bool service_lock_free(const std::filesystem::path& home)
{
    int fd = ::open((home / "service.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class RealService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hub would otherwise ask the user's login shell for its environment.
        ::setenv("VINDO_HUB_INHERIT_ENV", "1", 1);
        home = tmp.path() / "home";
        // Found the way the application finds it: beside the running program.
        auto self = application_path();
        ASSERT_TRUE(self.has_value());
        auto hub = bundle_layout(*self).service;
        ASSERT_TRUE(std::filesystem::equivalent(hub, VINDO_HUB_EXE));
        command = { hub, { "--home", home.string(), "--port", "0" }, home, home / "logs" / "service.log" };
    }

    TempFolder tmp;
    std::filesystem::path home;
    ServiceCommand command;
    std::shared_ptr<PortableLoop> loop = real_loop();
};

TEST_F(RealService, RunsSignsInRestartsAfterKillAndReleasesTheLockOnlyAfterTheEnd)
{
    auto lock = InstanceLock::acquire(home);
    ASSERT_TRUE(lock && *lock);
    InstanceLock held = std::move(**lock);

    auto sup = ServiceSupervisor::make(loop, command, quick_timing());
    std::vector<ServiceState> states;
    sup->on_change = [&](const ServiceState& s) {
        states.push_back(s);
        if (auto running = std::get_if<RunningState>(&s))
            held.write_owner(
                { { "base", running->url }, { "pid", ::getpid() }, { "servicePid", *sup->service_pid() } });
    };
    sup->start();
    ASSERT_TRUE(loop->run_until([&] { return std::holds_alternative<RunningState>(sup->state()); }, kPatience))
        << state_name(sup->state()) << " " << read_text(home / "logs" / "service.log");
    std::string base = std::get<RunningState>(sup->state()).url;
    EXPECT_TRUE(std::regex_match(base, std::regex("http://127\\.0\\.0\\.1:[1-9][0-9]*")));
    auto owner = InstanceLock::read_owner(home);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ((*owner)["base"], base);
    EXPECT_EQ((*owner)["servicePid"], *sup->service_pid());

    // Sign-in links: each request gets its own fresh link, in the order asked.
    std::vector<std::pair<int, LoginResult>> answers;
    for (int i = 0; i < 3; ++i)
        sup->request_login([&answers, i](LoginResult r) { answers.emplace_back(i, std::move(r)); });
    ASSERT_TRUE(loop->run_until([&] { return answers.size() == 3; }, kPatience));
    std::regex link(std::regex_replace(base, std::regex("\\."), "\\.") + "/login\\?code=[0-9a-f]{64}");
    std::set<std::string> codes;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[std::size_t(i)].first, i);
        ASSERT_TRUE(answers[std::size_t(i)].second.has_value());
        EXPECT_TRUE(std::regex_match(*answers[std::size_t(i)].second, link)) << *answers[std::size_t(i)].second;
        codes.insert(*answers[std::size_t(i)].second);
    }
    EXPECT_EQ(codes.size(), 3u);

    // kill -9: restarted after the policy's delay, on a new process.
    pid_t first = *sup->service_pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(loop->run_until([&] { return std::holds_alternative<RestartingState>(sup->state()); }, kPatience));
    EXPECT_EQ(std::get<RestartingState>(sup->state()).reason, "The service stopped unexpectedly (signal 9).");
    ASSERT_TRUE(loop->run_until([&] { return std::holds_alternative<RunningState>(sup->state()); }, kPatience))
        << state_name(sup->state()) << " " << read_text(home / "logs" / "service.log");
    pid_t second = *sup->service_pid();
    EXPECT_NE(second, first);
    EXPECT_FALSE(service_lock_free(home));

    // Quit: stop the service, and only once it has ended give up the data folder.
    bool hub_gone_at_release = false;
    bool released = false;
    sup->stop([&] {
        hub_gone_at_release = ::kill(second, 0) != 0 && errno == ESRCH && service_lock_free(home);
        held.release();
        released = true;
    });
    ASSERT_TRUE(loop->run_until([&] { return released; }, kPatience));
    EXPECT_TRUE(hub_gone_at_release);
    EXPECT_TRUE(std::holds_alternative<StoppedState>(sup->state()));
    auto again = InstanceLock::acquire(home);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());

    std::vector<std::string> names;
    for (auto& s : states)
        names.emplace_back(state_name(s));
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "starting", "running", "restarting", "starting", "running", "stopping", "stopped" }));
    // One start line per process, the hub's own diagnostics after each.
    auto log = read_text(home / "logs" / "service.log");
    std::ptrdiff_t starts = 0;
    for (auto at = log.find("--- service started "); at != std::string::npos;
         at = log.find("--- service started ", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(log.rfind("--- service started ", 0), 0u);
}

TEST_F(RealService, AlreadyRunningHubIsReportedInItsOwnWords)
{
    auto first = ServiceSupervisor::make(loop, command, quick_timing());
    first->start();
    ASSERT_TRUE(loop->run_until([&] { return std::holds_alternative<RunningState>(first->state()); }, kPatience));

    auto timing = quick_timing();
    timing.restart.delays.clear(); // give up at the first end
    auto second = ServiceSupervisor::make(loop, command, timing);
    second->start();
    ASSERT_TRUE(loop->run_until([&] { return std::holds_alternative<FailedState>(second->state()); }, kPatience));
    EXPECT_EQ(
        std::get<FailedState>(second->state()).message, "Vindo Hub is already running with " + home.string() + ".");

    bool stopped = false;
    first->stop([&] { stopped = true; });
    ASSERT_TRUE(loop->run_until([&] { return stopped; }, kPatience));
}

// The three-step stop on the real clock, with a service that ignores both the end of its input
// and SIGTERM (the hub itself honours both, so a stand-in plays that part).
TEST_F(RealService, StopOfAServiceThatIgnoresSigtermEndsWithSigkill)
{
    auto timing = quick_timing();
    timing.stop_grace = 2;
    timing.kill_grace = 0.5;
    auto sup = ServiceSupervisor::make(
        loop, fake_command({ "ignore-term", "listen", "5", "ignore-eof", "serve" }, tmp.path()), timing);
    sup->start();
    ASSERT_TRUE(loop->run_until([&] { return std::holds_alternative<RunningState>(sup->state()); }, kPatience));
    pid_t pid = *sup->service_pid();
    auto asked = std::chrono::steady_clock::now();
    bool stopped = false;
    sup->stop([&] { stopped = true; });
    ASSERT_TRUE(loop->run_until([&] { return stopped; }, kPatience));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
    EXPECT_EQ(::kill(pid, 0), -1);
    auto log = read_text(tmp.path() / "logs" / "service.log");
    EXPECT_NE(log.find("fake: input ended\nfake: got SIGTERM\n"), std::string::npos) << log;
}

#endif

} // namespace
