/*
 * Checks the parts of the launcher that need no running service: the texts and actions shown for a
 * state, the restart delays, the settings read from environment variables, and the paths derived
 * from the program's location. Time, environment and home folder are passed in as arguments, so no
 * test starts a process or waits. The settings tests feed a map to from_environment and follow the
 * result into service_arguments and service_command, which carry the chosen paths on to the
 * service.
 */
#include "LauncherCore/service_command.hpp"
#include "LauncherCore/status_presentation.hpp"

#include <gtest/gtest.h>

using namespace vindo::launcher;
using P = StatusPresentation;

namespace {

// A fixed present, so countdowns do not depend on when the test runs.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'000'000));
TimePoint in(double seconds)
{
    return kNow + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

TEST(StatusPresentation, EachState)
{
    EXPECT_EQ(P::of(RunningState { "http://127.0.0.1:5" }, kNow),
        (P { P::Tone::running, "Running at http://127.0.0.1:5", std::nullopt, P::Action::stop, true }));
    EXPECT_EQ(P::of(RestartingState { in(16), "why." }, kNow),
        (P { P::Tone::warning, "Restarting in 16 s\u2026", "why.", P::Action::stop, true }));
    // The doubled space shows that the message reaches the detail unchanged.
    EXPECT_EQ(P::of(FailedState { "Broken  as is" }, kNow),
        (P { P::Tone::error, "Could not start", "Broken  as is", P::Action::retry, true }));
    EXPECT_EQ(P::of(StoppedState {}, kNow), (P { P::Tone::idle, "Stopped", std::nullopt, P::Action::start, true }));
    EXPECT_EQ(
        P::of(StartingState {}, kNow), (P { P::Tone::busy, "Starting\u2026", std::nullopt, P::Action::stop, true }));
    EXPECT_EQ(
        P::of(StoppingState {}, kNow), (P { P::Tone::idle, "Stopping\u2026", std::nullopt, std::nullopt, false }));
}

TEST(StatusPresentation, RestartCountdownRoundsUpAndShowsAtLeastOne)
{
    auto title = [](double seconds) { return P::of(RestartingState { in(seconds), "" }, kNow).title; };
    EXPECT_EQ(title(0.2), "Restarting in 1 s\u2026");
    EXPECT_EQ(title(1.0), "Restarting in 1 s\u2026");
    EXPECT_EQ(title(-3), "Restarting in 1 s\u2026");
    EXPECT_EQ(title(1.01), "Restarting in 2 s\u2026");
}

TEST(StatusPresentation, RawValuesMatchExactly)
{
    EXPECT_EQ(action_from_raw("Stop"), P::Action::stop);
    EXPECT_EQ(action_from_raw("stop"), std::nullopt);
    EXPECT_EQ(action_from_raw("STOP"), std::nullopt);
    EXPECT_EQ(raw_value(P::Action::retry), "Retry");
    EXPECT_EQ(tone_from_raw("warning"), P::Tone::warning);
    EXPECT_EQ(tone_from_raw("Warning"), std::nullopt);
    EXPECT_EQ(raw_value(P::Tone::busy), "busy");
}

TEST(StatusPresentation, StateNames)
{
    EXPECT_EQ(state_name(RunningState {}), "running");
    EXPECT_EQ(state_name(RestartingState {}), "restarting");
    EXPECT_EQ(state_name(FailedState {}), "failed");
    EXPECT_EQ(state_name(StoppedState {}), "stopped");
    EXPECT_EQ(state_name(StartingState {}), "starting");
    EXPECT_EQ(state_name(StoppingState {}), "stopping");
}

TEST(FormatSeconds, WholeWithoutFractionOthersWithOneDecimal)
{
    EXPECT_EQ(format_seconds(20.0), "20");
    EXPECT_EQ(format_seconds(2.5), "2.5");
    // 0.25 is exact in binary, a true tie, and goes to the even digit 2 instead of up to 0.3.
    EXPECT_EQ(format_seconds(0.25), "0.2"); // as printf rounds
    EXPECT_EQ(format_seconds(0), "0");
}

TEST(RestartPolicy, GrowsGivesUpAndForgivesAHealthyRun)
{
    auto policy = SupervisorTiming::application().restart;
    std::vector<std::optional<double>> delays;
    // Five delays are configured, so the sixth and seventh calls give up, yet each still adds to
    // failures.
    for (int i = 0; i < 7; ++i)
        delays.push_back(policy.next(std::nullopt));
    EXPECT_EQ(delays, (std::vector<std::optional<double>> { 1, 2, 4, 8, 16, std::nullopt, std::nullopt }));
    EXPECT_EQ(policy.failures, 7);

    policy.reset();
    policy.next(std::nullopt);
    policy.next(std::nullopt);
    // Two failures are counted since the reset. 59 s is below the 60 s limit, so the third delay,
    // 4, follows; exactly 60 s clears the count and gives the first delay again.
    EXPECT_EQ(policy.next(59.0), 4.0); // not healthy yet: the count goes on
    EXPECT_EQ(policy.next(60.0), 1.0); // healthy: afresh
}

TEST(LauncherSettings, EmptyEnvironmentGivesDefaults)
{
    BundleLayout bundle = bundle_layout("/opt/vindo/VindoBrowser");
    auto s = LauncherSettings::from_environment({}, bundle, "/home/u");
    EXPECT_EQ(s.home, "/home/u/Library/Application Support/Vindo Hub");
    EXPECT_EQ(s.port, std::nullopt);
    EXPECT_FALSE(s.headless);
    EXPECT_FALSE(s.no_browser);
    EXPECT_EQ(s.service, "/opt/vindo/vindo-hub");
    EXPECT_EQ(s.web, std::nullopt);
    // With neither a port nor a web folder set, --port and --web are left out altogether.
    EXPECT_EQ(s.service_arguments(),
        (std::vector<std::string> { "--home", "/home/u/Library/Application Support/Vindo Hub" }));

    auto command = service_command(s);
    EXPECT_EQ(command.executable, "/opt/vindo/vindo-hub");
    EXPECT_EQ(command.working_directory, s.home);
    EXPECT_EQ(command.log_file, s.home / "logs/service.log");
    EXPECT_EQ(s.log_file(), s.home / "logs/service.log");
}

TEST(LauncherSettings, Ports)
{
    auto port = [](const char* value) {
        return LauncherSettings::from_environment({ { "VINDO_HUB_PORT", value } }, {}, "/h").port;
    };
    EXPECT_EQ(port("1023"), std::nullopt);
    EXPECT_EQ(port("65536"), std::nullopt);
    EXPECT_EQ(port("1024"), 1024);
    EXPECT_EQ(port("65535"), 65535);
    // One leading plus is accepted; a minus, a second plus, blanks or trailing letters make the
    // whole value count as absent.
    EXPECT_EQ(port("+8080"), 8080);
    EXPECT_EQ(port(" 8080"), std::nullopt);
    EXPECT_EQ(port("8080 "), std::nullopt);
    EXPECT_EQ(port("-8080"), std::nullopt);
    EXPECT_EQ(port("+"), std::nullopt);
    EXPECT_EQ(port(""), std::nullopt);
    EXPECT_EQ(port("80a"), std::nullopt);
    // Leading zeros are part of a whole decimal number; the value decides.
    EXPECT_EQ(port("008080"), 8080);
    EXPECT_EQ(port("+001024"), 1024);
    EXPECT_EQ(port("0000000065535"), 65535);
    EXPECT_EQ(port("0001023"), std::nullopt);
    EXPECT_EQ(port("00065536"), std::nullopt);
    // Too large for a 64-bit integer: it must give nothing and not wrap into the allowed range.
    EXPECT_EQ(port("99999999999999999999999"), std::nullopt);
    EXPECT_EQ(port("++8080"), std::nullopt);
}

TEST(LauncherSettings, HeadlessAndBrowser)
{
    auto make
        = [](std::map<std::string, std::string> env) { return LauncherSettings::from_environment(env, {}, "/h"); };
    // Only the exact text 1 switches a flag on; "true" and "yes" leave it off.
    EXPECT_FALSE(make({ { "VINDO_HUB_HEADLESS", "true" } }).headless);
    // Headless implies no browser, even though the variable for that says 0.
    auto headless = make({ { "VINDO_HUB_HEADLESS", "1" }, { "VINDO_HUB_NO_BROWSER", "0" } });
    EXPECT_TRUE(headless.headless);
    EXPECT_TRUE(headless.no_browser);
    EXPECT_TRUE(make({ { "VINDO_HUB_NO_BROWSER", "1" } }).no_browser);
    EXPECT_FALSE(make({ { "VINDO_HUB_NO_BROWSER", "yes" } }).no_browser);
}

TEST(LauncherSettings, PathsExpandTildeAndHomeIsStandardised)
{
    // The tilde becomes /home/u, data/.. cancels out, and the single dot and final slash drop,
    // leaving /home/u/hub/x.
    auto s = LauncherSettings::from_environment(
        { { "VINDO_HUB_HOME", "~/data/../hub/./x/" }, { "VINDO_HUB_SERVICE", "~/bin/hub" },
            { "VINDO_HUB_WEB", "/srv/web" }, { "VINDO_HUB_PORT", "8080" } },
        {}, "/home/u");
    EXPECT_EQ(s.home, "/home/u/hub/x");
    EXPECT_EQ(s.service, "/home/u/bin/hub");
    EXPECT_EQ(s.web, std::filesystem::path("/srv/web"));
    EXPECT_EQ(s.service_arguments(),
        (std::vector<std::string> { "--home", "/home/u/hub/x", "--port", "8080", "--web", "/srv/web" }));

    // An empty value counts as unset and falls back to the default.
    EXPECT_EQ(LauncherSettings::from_environment({ { "VINDO_HUB_HOME", "" } }, {}, "/h").home,
        "/h/Library/Application Support/Vindo Hub");
    // A tilde with a name means that user's home, so this line needs a root account whose home is
    // /root.
    EXPECT_EQ(LauncherSettings::from_environment({ { "VINDO_HUB_HOME", "~root/x" } }, {}, "/h").home, "/root/x");
    // A relative folder is resolved against the launcher's current directory; the service runs
    // with home as its working directory and would read the bare name differently.
    auto relative = LauncherSettings::from_environment({ { "VINDO_HUB_WEB", "web" } }, {}, "/h").web;
    EXPECT_EQ(relative, std::filesystem::current_path() / "web");
}

TEST(BundleLayout, BesideTheApplicationOrInsideABundle)
{
    EXPECT_EQ(bundle_layout("/usr/lib/vindo/VindoBrowser"),
        (BundleLayout { "/usr/lib/vindo", "/usr/lib/vindo/vindo-hub", "/usr/lib/vindo/web" }));
    // Contents/MacOS above the program marks a bundle: the root is then the .app folder, and the
    // service and web folder lie under Contents instead of beside the program.
    EXPECT_EQ(bundle_layout("/Apps/Vindo.app/Contents/MacOS/VindoBrowser"),
        (BundleLayout { "/Apps/Vindo.app", "/Apps/Vindo.app/Contents/Helpers/vindo-hub",
            "/Apps/Vindo.app/Contents/Resources/web" }));
    auto self = application_path();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->filename(), "tests_launcher");
    // Only paths are compared, so no service has to exist beside the test program.
    EXPECT_EQ(bundle_layout(*self).service, self->parent_path() / "vindo-hub");
}

} // namespace
