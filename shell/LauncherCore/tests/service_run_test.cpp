/*
 * Runs real child processes through ServiceRun and checks what it reports: messages first, then
 * one exit. fake_command turns a list of words into a command whose child acts them out in order,
 * with its files under the given folder. record() hooks up both callbacks before start() so that
 * nothing is lost. The loop has to be turned with run_until or run_for for reports to arrive,
 * while advance moves the virtual clock that the time limits use.
 */
#include <csignal>
#include <regex>
#include <unistd.h>

#include "LauncherCore/service_run.hpp"
#include "support.hpp"

using namespace vindo::launcher;
using namespace vindo::launcher::testing;

namespace {

// A run with its reports recorded in order.
struct Recorded {
    std::shared_ptr<ServiceRun> run;
    std::vector<ServiceMessage> messages;
    // Stays empty until the exit is reported, which lets a test tell "not yet" from exit code 0
    // and catch a second report.
    std::optional<ProcessExit> exit;
    // Compared with the final number of messages, this shows whether a message came after the
    // exit.
    std::size_t messages_at_exit = 0;
};

std::shared_ptr<Recorded> record(std::shared_ptr<MainQueue> queue)
{
    auto rec = std::make_shared<Recorded>();
    rec->run = ServiceRun::make(queue);
    // The callbacks hold a plain pointer because the record owns the run and the run owns the
    // callbacks. A shared pointer here would close a cycle and keep both alive for good.
    Recorded* r = rec.get();
    rec->run->on_message = [r](const ServiceMessage& m) { r->messages.push_back(m); };
    rec->run->on_exit = [r](ProcessExit e) {
        EXPECT_FALSE(r->exit.has_value()) << "exit reported twice";
        r->exit = e;
        r->messages_at_exit = r->messages.size();
    };
    return rec;
}

std::size_t count_start_lines(const std::string& log)
{
    std::size_t n = 0, at = 0;
    while ((at = log.find("--- service started ", at)) != std::string::npos) {
        ++n;
        // Steps one character past the match, or find would return the same position for ever.
        ++at;
    }
    return n;
}

TEST(ServiceRun, EveryLineArrivesBeforeTheExit)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    auto rec = record(loop);
    ASSERT_TRUE(rec->run
                    ->start(fake_command({ "listen", "7", "print", "{\"login\":\"http://127.0.0.1:7/a\"}", "print",
                                             "junk", "print", "{\"signedOut\":true}", "exit", "0" },
                        tmp.path()))
                    .has_value());
    ASSERT_TRUE(loop->run_until([&] { return rec->exit.has_value(); }, kPatience));
    EXPECT_EQ(*rec->exit, (ProcessExit { 0, ExitReason::exit }));
    // The "listen" word yields the ListeningMessage with its login link, and "junk" is reported as
    // OtherMessage instead of being swallowed.
    EXPECT_EQ(rec->messages,
        (std::vector<ServiceMessage> { ListeningMessage { "http://127.0.0.1:7", "http://127.0.0.1:7/login?code=0" },
            LoginMessage { "http://127.0.0.1:7/a" }, OtherMessage {}, SignedOutMessage {} }));
    EXPECT_EQ(rec->messages_at_exit, 4u);
    EXPECT_FALSE(rec->run->is_running());
}

TEST(ServiceRun, ExitStatusAndSignal)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    // Two runs share one loop, so this also shows that each exit reaches its own run.
    auto coded = record(loop);
    auto killed = record(loop);
    ASSERT_TRUE(coded->run->start(fake_command({ "exit", "7" }, tmp.path())).has_value());
    ASSERT_TRUE(killed->run->start(fake_command({ "signal", "9" }, tmp.path())).has_value());
    ASSERT_TRUE(loop->run_until([&] { return coded->exit && killed->exit; }, kPatience));
    // The number means the exit code or the signal, depending on the reason beside it: 7 is a code
    // here, 9 below is SIGKILL.
    EXPECT_EQ(*coded->exit, (ProcessExit { 7, ExitReason::exit }));
    EXPECT_EQ(*killed->exit, (ProcessExit { 9, ExitReason::uncaught_signal }));
}

TEST(ServiceRun, UnterminatedLastLineIsNeverParsed)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    auto rec = record(loop);
    ASSERT_TRUE(
        rec->run
            ->start(fake_command({ "print", "{\"error\":\"a\"}", "raw", "{\"error\":\"b\"}", "exit", "0" }, tmp.path()))
            .has_value());
    ASSERT_TRUE(loop->run_until([&] { return rec->exit.has_value(); }, kPatience));
    // The second text would be a valid error message if it were parsed, so its absence shows that
    // the end of the output does not flush a partial line.
    EXPECT_EQ(rec->messages, (std::vector<ServiceMessage> { ErrorMessage { "a" } }));
}

// A child left behind keeps the output open: the end is reported 1 s after the process ended, and
// what the child prints later is dropped.
TEST(ServiceRun, OutputHeldOpenReportsTheExitAfterOneSecond)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    auto rec = record(loop);
    ASSERT_TRUE(
        rec->run->start(fake_command({ "print", "{\"error\":\"early\"}", "hold-output", "3", "exit", "4" }, tmp.path()))
            .has_value());
    // The run itself knows the exit status as soon as the process has ended, while on_exit is
    // still held back for the open output.
    ASSERT_TRUE(loop->run_until([&] { return rec->run->exit().has_value(); }, kPatience));
    // run_for takes in events but does not count towards the second. Only the advances do: 0.9 s
    // is too short, and 0.1 s more makes 1.0 s.
    loop->run_for(Seconds(0.1));
    EXPECT_FALSE(rec->exit.has_value());
    loop->advance(Seconds(0.9));
    EXPECT_FALSE(rec->exit.has_value());
    loop->advance(Seconds(0.1));
    ASSERT_TRUE(rec->exit.has_value());
    EXPECT_EQ(*rec->exit, (ProcessExit { 4, ExitReason::exit }));
    loop->run_for(Seconds(3)); // the late line comes and goes unheard
    EXPECT_EQ(rec->messages, (std::vector<ServiceMessage> { ErrorMessage { "early" } }));
}

TEST(ServiceRun, EachStartMarksTheLogOnceAndTheServiceAppendsItsErrors)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    // Both runs use the same folder, so the second has to append to the log that the first one
    // left.
    for (int i = 0; i < 2; ++i) {
        auto rec = record(loop);
        ASSERT_TRUE(
            rec->run->start(fake_command({ "stderr", "diagnostic " + std::to_string(i), "exit", "0" }, tmp.path()))
                .has_value());
        ASSERT_TRUE(loop->run_until([&] { return rec->exit.has_value(); }, kPatience));
    }
    auto log = read_text(tmp.path() / "logs" / "service.log");
    EXPECT_EQ(count_start_lines(log), 2u);
    // The match covers the whole log, so each start line must come before the diagnostics of its
    // own run, with nothing in between.
    std::regex shape("--- service started \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\ndiagnostic 0\n"
                     "--- service started \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\ndiagnostic 1\n");
    EXPECT_TRUE(std::regex_match(log, shape)) << log;
    // Only the owner may enter the log folder or read the log.
    EXPECT_EQ(mode_of(tmp.path() / "logs"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "logs" / "service.log"), 0600u);
}

TEST(ServiceRun, LogRotatesOnlyBeyondFiveMebibytes)
{
    TempFolder tmp;
    auto log = tmp.path() / "logs" / "service.log";
    auto previous = tmp.path() / "logs" / "service.previous.log";
    std::filesystem::create_directories(log.parent_path());
    write_text(previous, "oldest");
    // 5 * 1024 * 1024 = 5,242,880 bytes, exactly the limit, which must not rotate yet.
    write_text(log, std::string(5'242'880, 'a'));

    // The second argument is the time written in the start line; 0 gives the 1970 date expected
    // below.
    auto opened = ServiceRun::open_log(log, 0);
    ASSERT_TRUE(opened.has_value());
    // Lets go of the first opening before the same file is resized and opened again.
    opened.reset();
    EXPECT_EQ(read_text(previous), "oldest");
    // The size is measured before the start line is added: 5,242,880 + 41 = 5,242,921 bytes end up
    // in the file without a rotation.
    EXPECT_EQ(
        std::filesystem::file_size(log), 5'242'880u + std::string("--- service started 1970-01-01T00:00:00Z\n").size());

    // Cuts the log back to a single byte over the limit, the smallest size that rotates.
    std::filesystem::resize_file(log, 5'242'881);
    opened = ServiceRun::open_log(log, 0);
    ASSERT_TRUE(opened.has_value());
    // The rotated log takes the place of "oldest", so one earlier log is kept and the new one
    // holds just its start line.
    EXPECT_EQ(std::filesystem::file_size(previous), 5'242'881u);
    EXPECT_EQ(read_text(log), "--- service started 1970-01-01T00:00:00Z\n");
}

TEST(ServiceRun, ServiceStartsWhenTheLogCannotBeOpened)
{
    TempFolder tmp;
    std::filesystem::create_directories(tmp.path() / "logs" / "service.log"); // a folder in its place
    auto loop = virtual_loop();
    auto rec = record(loop);
    ASSERT_TRUE(
        rec->run->start(fake_command({ "stderr", "lost", "print", "{\"error\":\"x\"}", "exit", "0" }, tmp.path()))
            .has_value());
    ASSERT_TRUE(loop->run_until([&] { return rec->exit.has_value(); }, kPatience));
    EXPECT_EQ(rec->messages, (std::vector<ServiceMessage> { ErrorMessage { "x" } }));
}

TEST(ServiceRun, LaunchErrorsAreReportedByStartOnly)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    auto missing = record(loop);
    auto result = missing->run->start({ tmp.path() / "no-such-program", {}, std::nullopt, std::nullopt });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);

    auto bad_folder = record(loop);
    ServiceCommand command = fake_command({ "exit", "0" }, tmp.path());
    // The program itself is fine here; the folder it should run in does not exist, and start() has
    // to report that too.
    command.working_directory = tmp.path() / "missing";
    EXPECT_FALSE(bad_folder->run->start(command).has_value());

    loop->run_for(Seconds(0.2));
    // Goes past the 1 s limit for open output, so a late exit report would have shown up by now.
    loop->advance(Seconds(2));
    EXPECT_FALSE(missing->exit || bad_folder->exit);
    EXPECT_TRUE(missing->messages.empty());
}

TEST(ServiceRun, DroppedRunReportsNothing)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    bool heard = false;
    pid_t pid = 0;
    {
        // This is the test's sole reference to the run, so the end of the block drops it while the
        // child is still alive.
        auto run = ServiceRun::make(loop);
        run->on_message = [&](const ServiceMessage&) { heard = true; };
        run->on_exit = [&](ProcessExit) { heard = true; };
        // "ignore-eof" and "pause" keep the child alive when its input closes, or the kill below
        // could find no process.
        ASSERT_TRUE(
            run->start(fake_command({ "print", "{\"error\":\"x\"}", "ignore-eof", "pause" }, tmp.path())).has_value());
        pid = *run->pid();
    }
    // The watcher still reaps the child, so the id stays ours until it has been killed.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    loop->run_for(Seconds(0.5));
    loop->advance(Seconds(2));
    EXPECT_FALSE(heard);
}

TEST(ServiceRun, WritingToAnEndedServiceFailsWithoutASignal)
{
    TempFolder tmp;
    auto loop = virtual_loop();
    auto rec = record(loop);
    ASSERT_TRUE(rec->run->start(fake_command({ "exit", "0" }, tmp.path())).has_value());
    ASSERT_TRUE(loop->run_until([&] { return rec->exit.has_value(); }, kPatience));
    // The write has to come back as an error. An unhandled SIGPIPE would end the test program
    // itself.
    EXPECT_EQ(rec->run->write_input(kLoginCommand), std::errc::broken_pipe);
    rec->run->close_input();
    // Writing after close_input gives the same error, so a caller need not tell the two cases
    // apart.
    EXPECT_EQ(rec->run->write_input(kLoginCommand), std::errc::broken_pipe);
}

} // namespace
