/*
 * Drives ServiceSupervisor through whole lives of a fake service and compares the states it
 * reports, the reasons it gives and the signals it sends. Fixture joins a temporary folder, a loop
 * on a virtual clock and a supervisor whose on_change fills a list. Tests turn the loop until the
 * child has done something real, then advance the clock to make a time limit fall due. That order
 * matters: advancing before the child has reached the needed point would test another case.
 */
#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "LauncherCore/service_supervisor.hpp"
#include "support.hpp"

using namespace vindo::launcher;
using namespace vindo::launcher::testing;

namespace {

// A supervisor on the virtual clock with every state it reports recorded.
struct Fixture {
    // Declared first and so destroyed last: the folder with the log outlives the supervisor that
    // uses it.
    TempFolder tmp;
    std::shared_ptr<PortableLoop> loop = virtual_loop();
    std::shared_ptr<ServiceSupervisor> sup;
    std::vector<ServiceState> states;

    explicit Fixture(const std::vector<std::string>& script, SupervisorTiming timing = SupervisorTiming::application())
    {
        sup = ServiceSupervisor::make(loop, fake_command(script, tmp.path()), timing);
        // The callback keeps the address of this fixture, so a Fixture must stay where it was
        // built and not be copied or moved.
        sup->on_change = [this](const ServiceState& s) { states.push_back(s); };
    }

    template <class State> bool wait_for()
    {
        // Looks at the current state, not at the recorded list, and gives false if the state does
        // not come within kPatience.
        return loop->run_until([&] { return std::holds_alternative<State>(sup->state()); }, kPatience);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (auto& s : states)
            out.emplace_back(state_name(s));
        return out;
    }
    std::string log() const { return read_text(tmp.path() / "logs" / "service.log"); }
    // The stand-in has reached this point of its script (it reports on its standard error).
    bool wait_log(const std::string& text)
    {
        // Reads the whole log afresh for each check, as another process is writing it.
        return loop->run_until([&] { return log().find(text) != std::string::npos; }, kPatience);
    }
};

SupervisorTiming with_start_timeout(double seconds)
{
    // Starts from the application's timing so that the stop grace, kill grace and restart delays
    // stay the real ones.
    auto timing = SupervisorTiming::application();
    timing.start_timeout = seconds;
    return timing;
}

std::string reason_of(const ServiceState& state)
{
    if (auto r = std::get_if<RestartingState>(&state))
        return r->reason;
    if (auto f = std::get_if<FailedState>(&state))
        return f->message;
    // Other states give their name in brackets, such as "(running)", so a failed comparison shows
    // which state was there instead.
    return "(" + std::string(state_name(state)) + ")";
}

TEST(ServiceSupervisor, AlwaysCrashingServiceBacksOffThenFails)
{
    Fixture f({ "exit", "1" });
    f.sup->start();
    // The delay doubles with each failure in a row, from 1 s to 16 s. Five restarts are allowed,
    // and the sixth failure ends in FailedState.
    for (double delay : { 1.0, 2.0, 4.0, 8.0, 16.0 }) {
        ASSERT_TRUE(f.wait_for<RestartingState>());
        auto& restarting = std::get<RestartingState>(f.sup->state());
        EXPECT_EQ(restarting.reason, "The service stopped unexpectedly (exit code 1).");
        // The state holds the moment of the restart, not the delay, so the current time is taken
        // off. This must be read before the clock moves.
        EXPECT_DOUBLE_EQ(Seconds(restarting.at - f.loop->now()).count(), delay);
        EXPECT_FALSE(f.sup->has_run());
        // Stops 0.01 s short of the restart, which must not come early; the second advance
        // completes the delay.
        f.loop->advance(Seconds(delay) - Seconds(0.01));
        EXPECT_TRUE(std::holds_alternative<RestartingState>(f.sup->state()));
        f.loop->advance(Seconds(0.01));
        // The new process exits at once, so its end may already have been handled. Either a live
        // run or a state other than restarting proves that the restart took place.
        EXPECT_TRUE(f.sup->has_run() || !std::holds_alternative<RestartingState>(f.sup->state()));
    }
    ASSERT_TRUE(f.wait_for<FailedState>());
    EXPECT_EQ(reason_of(f.sup->state()), "The service stopped unexpectedly (exit code 1).");
    auto names = f.names();
    // The first start plus five restarts.
    EXPECT_EQ(std::count(names.begin(), names.end(), "starting"), 6);
    EXPECT_EQ(names.back(), "failed");

    // Failed stays failed; an explicit start begins the count afresh.
    f.loop->advance(Seconds(100));
    EXPECT_TRUE(std::holds_alternative<FailedState>(f.sup->state()));
    f.sup->start();
    ASSERT_TRUE(f.wait_for<RestartingState>());
    // The delay is 1 s again, so start() has cleared the count of failures that led to
    // FailedState.
    EXPECT_DOUBLE_EQ(Seconds(std::get<RestartingState>(f.sup->state()).at - f.loop->now()).count(), 1.0);
    f.sup->stop();
}

TEST(ServiceSupervisor, ServiceThatNeverListensTimesOut)
{
    // "pause" prints no listening line, so only the start time-out can end this run.
    Fixture f({ "pause" }, with_start_timeout(2.5));
    f.sup->start();
    f.loop->run_for(Seconds(0.2));
    // 2.4 s of the 2.5 s have passed on the virtual clock. The run_for calls give the child real
    // time but do not add to that.
    f.loop->advance(Seconds(2.4));
    f.loop->run_for(Seconds(0.2));
    EXPECT_TRUE(std::holds_alternative<StartingState>(f.sup->state()));
    f.loop->advance(Seconds(0.1)); // SIGTERM
    ASSERT_TRUE(f.wait_for<RestartingState>());
    EXPECT_EQ(reason_of(f.sup->state()), "The service did not start within 2.5 s.");
    f.sup->stop();
}

TEST(ServiceSupervisor, ServiceIgnoringSigtermAtTheStartTimeOutIsKilled)
{
    Fixture f({ "ignore-term", "stderr", "fake: ready", "pause" }, with_start_timeout(3));
    f.sup->start();
    // The ready line comes after "ignore-term" in the script, so once it is logged SIGTERM is
    // known to be ignored. An earlier signal could end the process.
    ASSERT_TRUE(f.wait_log("fake: ready"));
    f.loop->advance(Seconds(3));
    f.loop->run_for(Seconds(0.5));
    // The state stays starting after SIGTERM; it changes when the process has really ended.
    EXPECT_TRUE(std::holds_alternative<StartingState>(f.sup->state()));
    f.loop->advance(Seconds(2)); // kill grace: SIGKILL
    ASSERT_TRUE(f.wait_for<RestartingState>());
    EXPECT_EQ(reason_of(f.sup->state()), "The service did not start within 3 s.");
    // The log proves that SIGTERM was tried before the kill.
    EXPECT_NE(f.log().find("fake: got SIGTERM"), std::string::npos);
    f.sup->stop();
}

TEST(ServiceSupervisor, ErrorLineWhileStartingBecomesTheReasonWithOneFullStop)
{
    for (const char* text : { "Vindo Hub is already running with /x", "Vindo Hub is already running with /x." }) {
        // Building the line with the JSON library takes care of the quoting.
        std::string line = nlohmann::json({ { "code", "already_running" }, { "error", text } }).dump();
        Fixture f({ "print", line, "exit", "3" });
        f.sup->start();
        ASSERT_TRUE(f.wait_for<RestartingState>());
        // The service's own error replaces the exit code text, so code 3 is not mentioned. A full
        // stop is added only where the text lacks one.
        EXPECT_EQ(reason_of(f.sup->state()), "Vindo Hub is already running with /x.");
        f.sup->stop();
    }
}

TEST(ServiceSupervisor, AnEndBeforeListeningShowsTheLastLineTheServiceLogged)
{
    // Only the ending run's own lines count: an earlier run's are above its start line.
    Fixture f({ "stderr", "--port needs a number", "exit", "2" });
    f.sup->start();
    ASSERT_TRUE(f.wait_for<RestartingState>());
    // The last logged line follows the general text after a colon, and the full stop is added at
    // the end.
    EXPECT_EQ(reason_of(f.sup->state()), "The service stopped unexpectedly (exit code 2): --port needs a number.");
    f.sup->stop();

    Fixture quiet({ "exit", "2" });
    std::filesystem::create_directories(quiet.tmp.path() / "logs");
    // The stream is a temporary, so the text is written and the file closed before the service
    // starts.
    std::ofstream(quiet.tmp.path() / "logs" / "service.log") << "--- service started x\nold trouble\n";
    quiet.sup->start();
    ASSERT_TRUE(quiet.wait_for<RestartingState>());
    // "old trouble" stands above the start line of this run, so it is not quoted as the cause.
    EXPECT_EQ(reason_of(quiet.sup->state()), "The service stopped unexpectedly (exit code 2).");
    quiet.sup->stop();
}

TEST(ServiceSupervisor, SignalDeathNamesTheSignal)
{
    Fixture f({ "listen", "5", "signal", "11" });
    f.sup->start();
    ASSERT_TRUE(f.wait_for<RestartingState>());
    EXPECT_EQ(reason_of(f.sup->state()), "The service stopped unexpectedly (signal 11).");
    // The listening line is handled before the exit, so running is reported even though the
    // process dies straight after it.
    EXPECT_EQ(f.names(), (std::vector<std::string> { "starting", "running", "restarting" }));
    f.sup->stop();
}

TEST(ServiceSupervisor, StartTwiceLaunchesOneProcess)
{
    Fixture f({ "listen", "5", "serve" });
    f.sup->start();
    // start() launches the process before it returns, so the id can be read without turning the
    // loop.
    auto pid = f.sup->service_pid();
    f.sup->start();
    EXPECT_EQ(f.sup->service_pid(), pid);
    ASSERT_TRUE(f.wait_for<RunningState>());
    EXPECT_EQ(std::get<RunningState>(f.sup->state()).url, "http://127.0.0.1:5");
    // A start while running is ignored just like the one while starting.
    f.sup->start();
    EXPECT_EQ(f.sup->service_pid(), pid);

    bool done = false;
    f.sup->stop([&] { done = true; });
    ASSERT_TRUE(f.loop->run_until([&] { return done; }, kPatience));
    EXPECT_EQ(f.names(), (std::vector<std::string> { "starting", "running", "stopping", "stopped" }));
    EXPECT_NE(f.log().find("fake: input ended"), std::string::npos); // stopped by the end of its input
    // The clock is not advanced in this test, so the stop grace can't run out and the end of input
    // has to be enough.
    EXPECT_EQ(f.log().find("SIGTERM"), std::string::npos);
}

TEST(ServiceSupervisor, SignInLinksAnswerFirstInFirstOut)
{
    Fixture f({ "listen", "5", "serve" });
    std::vector<std::pair<int, LoginResult>> answers;
    f.sup->request_login([&](LoginResult r) { answers.emplace_back(0, r); });
    // Without a running service the answer comes inside request_login itself, before the loop is
    // turned.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second, tl::unexpected(LoginError::not_running));

    f.sup->start();
    ASSERT_TRUE(f.wait_for<RunningState>());
    f.sup->request_login([&](LoginResult r) { answers.emplace_back(1, r); });
    // Sent before the first is answered. Replies are matched to requests by order alone, so code=1
    // must go to the first caller and code=2 to the second.
    f.sup->request_login([&](LoginResult r) { answers.emplace_back(2, r); });
    ASSERT_TRUE(f.loop->run_until([&] { return answers.size() == 3; }, kPatience));
    EXPECT_EQ(answers[1], std::make_pair(1, LoginResult("http://127.0.0.1:5/login?code=1")));
    EXPECT_EQ(answers[2], std::make_pair(2, LoginResult("http://127.0.0.1:5/login?code=2")));
    f.loop->advance(Seconds(10)); // time-outs of answered requests do nothing
    EXPECT_EQ(answers.size(), 3u);
    f.sup->stop();
}

TEST(ServiceSupervisor, UnansweredSignInTimesOutAndPendingOnesFailBeforeTheStateChanges)
{
    // "mute" leaves sign-in requests unanswered while the service goes on running.
    Fixture f({ "listen", "5", "mute", "serve" });
    f.sup->start();
    ASSERT_TRUE(f.wait_for<RunningState>());
    std::vector<LoginResult> answers;
    f.sup->request_login([&](LoginResult r) { answers.push_back(r); });
    // The limit for an answer is 5 s: nothing at 4.9 s, and no_answer once 0.1 s more has passed.
    f.loop->advance(Seconds(4.9));
    EXPECT_TRUE(answers.empty());
    f.loop->advance(Seconds(0.1));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], tl::unexpected(LoginError::no_answer));

    std::size_t states_at_answer = 0;
    f.sup->request_login([&](LoginResult r) {
        answers.push_back(r);
        // Notes how many states had been reported when the request failed, to prove the order of
        // the two callbacks.
        states_at_answer = f.states.size();
    });
    ::kill(*f.sup->service_pid(), SIGKILL);
    ASSERT_TRUE(f.wait_for<RestartingState>());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], tl::unexpected(LoginError::stopped));
    // With starting and running reported the count is 2, so index 1 is the latest state at that
    // moment.
    EXPECT_EQ(state_name(f.states.at(states_at_answer - 1)), "running"); // restarting came after
    f.sup->stop();
}

TEST(ServiceSupervisor, StopEscalatesFromEndOfInputToSigtermToSigkill)
{
    // This service ignores both the end of its input and SIGTERM, so each step of the stop has to
    // run its full time.
    Fixture f({ "ignore-term", "listen", "5", "ignore-eof", "serve" });
    f.sup->start();
    ASSERT_TRUE(f.wait_for<RunningState>());
    std::vector<int> completions;
    f.sup->stop([&] { completions.push_back(1); });
    // A second stop joins the one in progress: it starts no new grace period, and both completions
    // run in the order of the calls.
    f.sup->stop([&] { completions.push_back(2); });
    EXPECT_TRUE(std::holds_alternative<StoppingState>(f.sup->state()));
    // Waits until the child has seen the end of its input, so that the log shows it before
    // SIGTERM.
    ASSERT_TRUE(f.wait_log("fake: input ended"));
    f.loop->advance(Seconds(5)); // stop grace: SIGTERM, ignored
    f.loop->run_for(Seconds(0.5));
    EXPECT_TRUE(completions.empty());
    // The supervisor holds on to the run until the process is gone, and the completions wait for
    // that too.
    EXPECT_TRUE(f.sup->has_run());
    f.loop->advance(Seconds(2)); // kill grace: SIGKILL
    ASSERT_TRUE(f.loop->run_until([&] { return completions.size() == 2; }, kPatience));
    EXPECT_EQ(completions, (std::vector<int> { 1, 2 }));
    EXPECT_TRUE(std::holds_alternative<StoppedState>(f.sup->state()));
    auto log = f.log();
    auto eof = log.find("fake: input ended"), term = log.find("fake: got SIGTERM");
    ASSERT_NE(eof, std::string::npos);
    ASSERT_NE(term, std::string::npos);
    EXPECT_LT(eof, term);

    // Already stopped: the completion runs, the observer hears nothing.
    auto heard = f.states.size();
    bool done = false;
    f.sup->stop([&] { done = true; });
    // Nothing has to end, so the completion runs before stop() returns.
    EXPECT_TRUE(done);
    EXPECT_EQ(f.states.size(), heard);
}

TEST(ServiceSupervisor, StopWhileRestartingCancelsTheRestart)
{
    Fixture f({ "exit", "1" });
    f.sup->start();
    ASSERT_TRUE(f.wait_for<RestartingState>());
    bool done = false;
    f.sup->stop([&] { done = true; });
    // No process is alive between two runs, so stopping finishes at once.
    EXPECT_TRUE(done);
    EXPECT_TRUE(std::holds_alternative<StoppedState>(f.sup->state()));
    // Far beyond the 1 s delay, so a restart that was still planned would have happened.
    f.loop->advance(Seconds(60));
    f.loop->run_for(Seconds(0.2));
    EXPECT_TRUE(std::holds_alternative<StoppedState>(f.sup->state()));
    // There was no process to wait for, so "stopping" is left out.
    EXPECT_EQ(f.names(), (std::vector<std::string> { "starting", "restarting", "stopped" }));
}

TEST(ServiceSupervisor, ObserverThatStopsOnRestartingPreventsTheRestart)
{
    Fixture f({ "exit", "1" });
    // Replaces the fixture's own callback, so it has to record the states itself. The push comes
    // first because stop() may call this observer again before it returns, which would put
    // "stopped" ahead of "restarting".
    f.sup->on_change = [&](const ServiceState& s) {
        f.states.push_back(s);
        if (std::holds_alternative<RestartingState>(s))
            f.sup->stop();
    };
    f.sup->start();
    ASSERT_TRUE(f.wait_for<StoppedState>());
    f.loop->advance(Seconds(60));
    f.loop->run_for(Seconds(0.2));
    // A second "starting" here would mean that the restart was planned in spite of the stop made
    // inside the callback.
    EXPECT_EQ(f.names(), (std::vector<std::string> { "starting", "restarting", "stopped" }));
}

// The first run ends at once; its start time-out falls due while the second run is starting and
// must not touch it.
TEST(ServiceSupervisor, TimeOutOfAnEarlierRunNeverSignalsALaterOne)
{
    // The mark file tells the child whether it has run before: the first run exits with code 1,
    // later ones go on to "pause". Its folder is declared before the fixture so that it outlasts
    // the service.
    TempFolder marks;
    Fixture f({ "first-time-exit", (marks.path() / "ran").string(), "1", "pause" }, with_start_timeout(20));
    f.sup->start();
    ASSERT_TRUE(f.wait_for<RestartingState>());
    f.loop->advance(Seconds(1)); // second run starts at t=1
    ASSERT_TRUE(std::holds_alternative<StartingState>(f.sup->state()));
    // The same id after the first run's time-out shows that the second process was neither ended
    // nor replaced.
    auto pid = f.sup->service_pid();
    f.loop->advance(Seconds(19.5)); // t=20.5: the first run's time-out has passed
    f.loop->run_for(Seconds(0.5));
    EXPECT_TRUE(std::holds_alternative<StartingState>(f.sup->state()));
    EXPECT_EQ(f.sup->service_pid(), pid);
    // The second run started at t=1 and has 20 s of its own, so it falls due at t=21.
    f.loop->advance(Seconds(0.5)); // t=21: its own
    ASSERT_TRUE(f.wait_for<RestartingState>());
    EXPECT_EQ(reason_of(f.sup->state()), "The service did not start within 20 s.");
    f.sup->stop();
}

TEST(ServiceSupervisor, LaunchFailureFailsWithoutRestart)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    auto sup = ServiceSupervisor::make(
        loop, { tmp.path() / "missing-hub", {}, std::nullopt, std::nullopt }, SupervisorTiming::application());
    std::vector<std::string> names;
    sup->on_change = [&](const ServiceState& s) { names.emplace_back(state_name(s)); };
    sup->start();
    // Both states are reported before start() returns, because the launch fails at once.
    EXPECT_EQ(names, (std::vector<std::string> { "starting", "failed" }));
    EXPECT_EQ(reason_of(sup->state()), "The service could not be started: No such file or directory");
    EXPECT_FALSE(sup->has_run());
    // Unlike a crash, a failed launch plans no restart, so no further state appears.
    loop->advance(Seconds(60));
    EXPECT_EQ(names.size(), 2u);
}

TEST(ServiceSupervisor, ListeningAfterTheStartTimeOutStillRunsButEndsWithTheTimeOutText)
{
    Fixture f({ "listen-on-term", "6", "stderr", "fake: ready", "pause" }, with_start_timeout(2));
    f.sup->start();
    ASSERT_TRUE(f.wait_log("fake: ready"));
    f.loop->advance(Seconds(2)); // SIGTERM: answered with a listening line
    // The late listening line still moves the state to running, though the kill grace that began
    // with SIGTERM keeps counting.
    ASSERT_TRUE(f.wait_for<RunningState>());
    f.loop->advance(Seconds(2)); // killed all the same
    ASSERT_TRUE(f.wait_for<RestartingState>());
    // The time-out is remembered as the cause, so the reason does not speak of an unexpected stop.
    EXPECT_EQ(reason_of(f.sup->state()), "The service did not start within 2 s.");
    f.sup->stop();
}

TEST(ServiceSupervisor, ListeningWhileStoppingChangesNothing)
{
    // "listen-on-term" makes the service answer SIGTERM with a new listening line instead of
    // ending, and "ignore-eof" makes sure that SIGTERM is reached.
    Fixture f({ "listen", "5", "listen-on-term", "6", "mute", "ignore-eof", "serve" });
    f.sup->start();
    ASSERT_TRUE(f.wait_for<RunningState>());
    bool done = false;
    f.sup->stop([&] { done = true; });
    ASSERT_TRUE(f.wait_log("fake: input ended"));
    f.loop->advance(Seconds(5)); // SIGTERM: answered with a listening line
    f.loop->run_for(Seconds(0.5));
    // The new address must not bring the state back to running while a stop is under way.
    EXPECT_TRUE(std::holds_alternative<StoppingState>(f.sup->state()));
    // The kill grace runs out and SIGKILL ends the service, which lets the completion run.
    f.loop->advance(Seconds(2));
    ASSERT_TRUE(f.loop->run_until([&] { return done; }, kPatience));
    EXPECT_EQ(f.names(), (std::vector<std::string> { "starting", "running", "stopping", "stopped" }));
}

// Uptime counts from the listening line: 59 s keeps the failure count going, 60 s starts it afresh.
TEST(ServiceSupervisor, AHealthyRunForgivesEarlierFailures)
{
    Fixture f({ "listen", "5", "mute", "ignore-eof", "serve" });
    f.sup->start();
    // Lets the service run for the given time, kills it and returns the restart delay. It uses
    // EXPECT because the ASSERT macros return without a value, which a function returning double
    // can't do.
    auto crash_after = [&](double uptime) -> double {
        EXPECT_TRUE(f.wait_for<RunningState>());
        f.loop->advance(Seconds(uptime));
        ::kill(*f.sup->service_pid(), SIGKILL);
        EXPECT_TRUE(f.wait_for<RestartingState>());
        double delay = Seconds(std::get<RestartingState>(f.sup->state()).at - f.loop->now()).count();
        // Moves on to the restart, so the next call finds a new run on its way.
        f.loop->advance(Seconds(delay));
        return delay;
    };
    EXPECT_DOUBLE_EQ(crash_after(0), 1);
    // The second failure in a row doubles the delay, as 59 s is too short to count as healthy.
    EXPECT_DOUBLE_EQ(crash_after(59), 2);
    // After 60 s the count starts again, so this crash is a first failure with 1 s. The next one,
    // after only 1 s of uptime, gives 2 s.
    EXPECT_DOUBLE_EQ(crash_after(60), 1);
    EXPECT_DOUBLE_EQ(crash_after(1), 2);
    bool done = false;
    f.sup->stop([&] { done = true; });
    f.loop->advance(Seconds(5)); // it ignores the end of its input; SIGTERM ends it
    ASSERT_TRUE(f.loop->run_until([&] { return done; }, kPatience));
}

} // namespace
