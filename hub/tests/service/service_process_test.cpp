// Runs the built vindo-hub binary as a user would, through its standard streams and signals.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/loopback.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

using namespace vindo;
using namespace vindo::test;

namespace {

// Port 0 has the system pick a free port, so a test never depends on a fixed one being unused; the
// tests that need the number read it from the listening line.
std::vector<std::string> hub_args(const TempHome& home, std::vector<std::string> extra = {})
{
    std::vector<std::string> args { "--home", home.str(), "--port", "0" };
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Starts the hub and returns its listening line.
json start(Child& c)
{
    // Besides returning the line, this is the tests' wait for the service to be up: they connect
    // or send signals right after it. If no line comes, the failure shows the hub's error output
    // and a null document is returned, in which contains finds nothing.
    auto line = c.read_line();
    EXPECT_TRUE(line) << c.read_stderr();
    if (!line)
        return json();
    return json::parse(*line);
}

// Passed to the ordinary runs. The test that needs the hub to start the login shell leaves it out.
const std::vector<std::string> kEnv { "VINDO_HUB_INHERIT_ENV=1" };

} // namespace

TEST(ServiceProcess, ListensAnswersLoginAndStopsAtEndOfInput)
{
    TempHome home;
    Child c(hub_exe(), hub_args(home), kEnv);
    auto listening = start(c);
    ASSERT_TRUE(listening.contains("listening"));
    std::string base = listening["listening"];
    EXPECT_TRUE(std::regex_match(base, std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
    // The base address becomes part of a pattern, so its dots are escaped first; unescaped, each
    // would match any character. The code is 64 hex digits, that is 32 bytes.
    EXPECT_TRUE(std::regex_match(listening["login"].get<std::string>(),
        std::regex(std::regex_replace(base, std::regex("\\."), "\\.") + "/login\\?code=[0-9a-f]{64}")));

    c.write_stdin("  login\r\n");
    auto login = json::parse(*c.read_line());
    ASSERT_EQ(login.size(), 1u);
    EXPECT_TRUE(std::regex_match(login["login"].get<std::string>(), std::regex(".*/login\\?code=[0-9a-f]{64}")));
    // Every login command makes a new code; the one in the listening line is not handed out again.
    EXPECT_NE(login["login"], listening["login"]);

    // The blank line gets no answer: the next line read after this error is already the reply to
    // the final login below.
    c.write_stdin("LOGIN\n   \n");
    EXPECT_EQ(*c.read_line(), R"({"error":"unknown command LOGIN"})");

    // A last line without its line feed is still answered before the service stops.
    c.write_stdin("login");
    c.close_stdin();
    auto last = c.read_line();
    ASSERT_TRUE(last);
    EXPECT_TRUE(json::parse(*last).contains("login"));
    auto st = c.wait();
    EXPECT_EQ(st.code, 0);
    // Nothing may follow the last answer, neither a second reply nor a closing message.
    EXPECT_FALSE(c.read_line(std::chrono::milliseconds(200)));
}

TEST(ServiceProcess, SecondInstanceOnTheSameHomeExitsThree)
{
    TempHome home;
    Child first(hub_exe(), hub_args(home), kEnv);
    // Waiting for the listening line makes sure the first instance holds the home before the
    // second starts. Without it the two would race and either could be the one refused.
    start(first);
    Child second(hub_exe(), hub_args(home), kEnv);
    auto line = second.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line),
        (json { { "code", "already_running" }, { "error", "Vindo Hub is already running with " + home.str() } }));
    EXPECT_EQ(second.wait().code, 3);
    // The first is undisturbed.
    first.write_stdin("login\n");
    EXPECT_TRUE(first.read_line());
    first.close_stdin();
    EXPECT_EQ(first.wait().code, 0);
}

TEST(ServiceProcess, UncreatableHomeExitsThree)
{
    TempHome tmp;
    write_file(tmp / "file", "x");
    // The parent of this home is a regular file, so the folder cannot be created by any user, root
    // included.
    Child c(hub_exe(), { "--home", (tmp / "file/sub").string(), "--port", "0" }, kEnv);
    auto line = c.read_line();
    ASSERT_TRUE(line);
    auto j = json::parse(*line);
    // The code and the exit status are the same as for a second instance; only the message tells
    // the two cases apart.
    EXPECT_EQ(j["code"], "already_running");
    // Looking for the text at position 0 checks the beginning alone. The system's own reason
    // follows the colon and is left open.
    EXPECT_EQ(j["error"].get<std::string>().rfind("Could not create " + (tmp / "file/sub").string() + ": ", 0), 0u);
    EXPECT_EQ(c.wait().code, 3);
}

TEST(ServiceProcess, HomesTheSystemRefusesExitThree)
{
    TempHome tmp;
    std::filesystem::create_directories(tmp / "locked");
    ::chmod((tmp / "locked").c_str(), 0);
    // 5000 characters is over Linux's limits for one name (255 bytes) and for a path (4096), so
    // this fails for every user.
    std::vector<std::string> homes { (tmp / std::string(5000, 'h')).string() };
    // Root passes the permission check on a folder of mode 0, so that case would prove nothing
    // when the tests run as root.
    if (::geteuid() != 0)
        homes.push_back((tmp / "locked/sub").string());
    for (const auto& home : homes) {
        Child c(hub_exe(), { "--home", home, "--port", "0" }, kEnv);
        auto line = c.read_line();
        ASSERT_TRUE(line) << c.read_stderr();
        auto j = json::parse(*line);
        EXPECT_EQ(j["code"], "already_running");
        EXPECT_EQ(j["error"].get<std::string>().rfind("Could not create " + home + ": ", 0), 0u);
        EXPECT_EQ(c.wait().code, 3);
    }
    ::chmod((tmp / "locked").c_str(), 0700);
}

TEST(ServiceProcess, AnEmptyHomeIsTheWorkingFolder)
{
    // Given on the command line or in the environment.
    for (bool by_env : { false, true }) {
        TempHome cwd;
        // After -c and the script, the hub's path becomes $0 and the folder $1. The shift drops
        // the folder, which leaves "$@" holding just the hub's own arguments. With exec the hub
        // replaces the shell, so the closed input and the exit status checked below are the hub's.
        std::vector<std::string> args { "-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", hub_exe(), cwd.str() };
        std::vector<std::string> env = kEnv;
        if (by_env)
            env.push_back("VINDO_HUB_HOME=");
        else
            args.insert(args.end(), { "--home", "" });
        args.insert(args.end(), { "--port", "0" });
        Child c("/bin/sh", args, env);
        auto listening = start(c);
        EXPECT_TRUE(listening.contains("listening")) << listening.dump();
        c.close_stdin();
        EXPECT_EQ(c.wait().code, 0);
        // Both files land in the folder the shell changed to, which shows that the empty home was
        // used as a relative path and not replaced by the default one.
        EXPECT_TRUE(std::filesystem::exists(cwd / "hub.db"));
        EXPECT_TRUE(std::filesystem::exists(cwd / "service.lock"));
    }
}

TEST(ServiceProcess, CommandLineErrorsExitTwo)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const auto& k : std::vector<Case> {
             { { "--port", "-1" }, "--port needs a number\n" },
             { { "--port", "65536" }, "--port needs a number\n" },
             { { "--port", "80a" }, "--port needs a number\n" },
             { { "--port", "+" }, "--port needs a number\n" },
             { { "--nope" }, "unknown argument --nope\n" },
             { { "-h" }, "usage: vindo-hub [--home DIR] [--port N] [--web DIR] [--detached] [--protect PATH]\u2026\n" },
             { { "knowledge-mcp", "--endpoint" },
                 "usage: vindo-hub knowledge-mcp --endpoint http://127.0.0.1:PORT/knowledge\n" },
         }) {
        // Each of these ends with status 2 and its text on standard error, the -h case included.
        // Standard output stays empty, since its reader expects JSON lines there.
        Child c(hub_exe(), k.args, kEnv);
        EXPECT_EQ(c.wait().code, 2) << k.args[0];
        EXPECT_EQ(c.read_stderr(), k.err);
        EXPECT_FALSE(c.read_line(std::chrono::milliseconds(100)));
    }
}

TEST(ServiceProcess, PlusPortIsAccepted)
{
    TempHome home;
    // The sign is accepted through the whole program, not only in the parser: "+0" means 0, a port
    // the system picks.
    Child c(hub_exe(), { "--home", home.str(), "--port", "+0" }, kEnv);
    EXPECT_TRUE(start(c).contains("listening"));
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}

TEST(ServiceProcess, DetachedIgnoresEndOfInputAndStopsOnSignals)
{
    for (int sig : { SIGTERM, SIGINT }) {
        // A new home for each signal, so the second run starts from nothing the first one left.
        TempHome home;
        Child c(hub_exe(), hub_args(home, { "--detached" }), kEnv);
        start(c);
        c.close_stdin();
        // Still running 300 ms after its input ended, where an attached service would have
        // stopped. The timed-out wait leaves the process in place for the signal and the second
        // wait.
        EXPECT_TRUE(c.wait(std::chrono::milliseconds(300)).timed_out);
        c.kill(sig);
        EXPECT_EQ(c.wait().code, 0) << sig;
    }
}

TEST(ServiceProcess, SigintStopsAnAttachedService)
{
    TempHome home;
    Child c(hub_exe(), hub_args(home), kEnv);
    start(c);
    c.kill(SIGINT);
    EXPECT_EQ(c.wait().code, 0);
}

TEST(ServiceProcess, BusyPortExitsOne)
{
    // Two homes, so that the port is what stops the second instance. With one home it would be
    // refused earlier, with status 3.
    TempHome home, other;
    Child first(hub_exe(), hub_args(home), kEnv);
    auto listening = start(first);
    std::string base = listening["listening"];
    std::string port = base.substr(base.rfind(':') + 1);
    Child second(hub_exe(), { "--home", other.str(), "--port", port }, kEnv);
    auto line = second.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["error"], "Port " + port + " is not available: Address already in use");
    // Status 1 sets a busy port apart from a bad command line (2) and an unusable home (3).
    EXPECT_EQ(second.wait().code, 1);
}

namespace {

// Status code of a GET through the curl command, with a cookie jar.
std::string curl_status(const std::string& url, const std::string& jar)
{
    // The body is thrown away and only the status is printed. Reading and writing the same jar
    // carries the session cookie from one call to the next. The address and the jar's path stand
    // in single quotes, so neither may contain one.
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -c '" + jar + "' -b '" + jar + "' '" + url + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[16] = {};
    // One byte of the buffer stays unused. If curl could not be started the result is empty, which
    // equals no status a test expects.
    std::size_t n = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p)
        pclose(p);
    return std::string(buf, n);
}

} // namespace

TEST(ServiceProcess, SignInLinkThenSignoutCommandEndsTheSession)
{
    TempHome home;
    Child c(hub_exe(), hub_args(home), kEnv);
    auto listening = start(c);
    std::string base = listening["listening"];
    std::string jar = (home / "cookies").string();
    // The redirect that answers a good code also sets the session cookie, which curl stores in the
    // jar for the calls that follow.
    EXPECT_EQ(curl_status(listening["login"], jar), "303");
    EXPECT_EQ(curl_status(base + "/session", jar), "204");
    // A sign-in code is good once.
    EXPECT_EQ(curl_status(listening["login"], (home / "other-jar").string()), "403");

    c.write_stdin("signout\n");
    EXPECT_EQ(*c.read_line(), R"({"signedOut":true})");
    // The jar still holds its cookie, so the 401 shows that the session was ended in the service
    // and not merely forgotten by the client.
    EXPECT_EQ(curl_status(base + "/session", jar), "401");

    // Signing in again works after a sign-out.
    c.write_stdin("login\n");
    auto login = json::parse(*c.read_line());
    EXPECT_EQ(curl_status(login["login"], jar), "303");
    EXPECT_EQ(curl_status(base + "/session", jar), "204");
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}

TEST(ServiceProcess, AnEmptyWebFolderServesNothing)
{
    TempHome home;
    Child c(hub_exe(), hub_args(home, { "--web", "" }), kEnv);
    auto listening = start(c);
    std::string base = listening["listening"];
    std::string jar = (home / "cookies").string();
    // Put behind an empty folder name, a request path would be an absolute path on the machine: ""
    // and "/etc/passwd" give /etc/passwd. The last path names a file that does exist, in the hub's
    // own home.
    for (const std::string& path : std::vector<std::string> { "/etc/passwd", "/index.html", home.str() + "/hub.db" })
        EXPECT_EQ(curl_status(base + path, jar), "404") << path;
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}

// The home holds the vault and the database: a web folder that is the home, lies inside it, or is
// another name for it is refused before anything starts. A web folder beside it starts.
TEST(ServiceProcess, AWebFolderInTheHomeIsRefusedAtStart)
{
    TempHome home;
    TempHome other;
    std::filesystem::create_directories(home / "web");
    // By its name this link lies outside the home; only following it shows that it leads there.
    std::filesystem::create_directory_symlink(home.path(), other / "home-link");
    // The trailing slash and the folder that does not exist yet are cases a plain comparison of
    // names, or one that needs the folder to be there, would get wrong.
    for (const std::string& web : { home.str(), home.str() + "/", home.str() + "/web", home.str() + "/not-yet",
             (other / "home-link").string() }) {
        Child c(hub_exe(), hub_args(home, { "--web", web }), kEnv);
        auto result = c.wait();
        EXPECT_EQ(result.code, 2) << web;
        EXPECT_EQ(c.read_stderr(), "--web may not be the hub's home or a folder inside it: " + web + "\n") << web;
    }
    // The vault was never written, so the refusal came before the service began to fill its home.
    EXPECT_FALSE(std::filesystem::exists(home / "vault.json"));

    // A protected file is not served through a second name; an ordinary file beside it is.
    write_file(other / "protected.txt", "protected words");
    write_file(other / "page.txt", "page words");
    // A hard link is a full second name for the same file, with no target to follow. It can be
    // recognised by the file's identity, not by comparing paths.
    std::filesystem::create_hard_link(other / "protected.txt", other / "copy.txt");
    Child c(hub_exe(), hub_args(home, { "--web", other.str(), "--protect", (other / "protected.txt").string() }), kEnv);
    auto listening = start(c);
    std::string base = listening["listening"];
    std::string jar = (other / "jar").string();
    for (const char* path : { "/copy.txt", "/protected.txt" })
        EXPECT_EQ(curl_status(base + path, jar), "404") << path;
    // Shows that the two 404s above come from the protection and not from a folder that serves
    // nothing.
    EXPECT_EQ(curl_status(base + "/page.txt", jar), "200");
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}

TEST(ServiceProcess, RequestsDeclaringLargeBodiesAreAnswered)
{
    TempHome home;
    Child c(hub_exe(), hub_args(home), kEnv);
    auto listening = start(c);
    std::string base = listening["listening"];
    std::string port = base.substr(base.rfind(':') + 1);
    // None of these needs its body to be decided: two lack credentials and the third names a file
    // that is not there.
    struct Case {
        std::string head;
        std::string status;
    } cases[] = {
        { "GET /session HTTP/1.1\r\n", "401" },
        { "POST /knowledge HTTP/1.1\r\nContent-Type: application/json\r\n", "401" },
        { "GET /missing.txt HTTP/1.1\r\n", "404" },
    };
    for (const auto& k : cases) {
        int fd = connect_local(static_cast<std::uint16_t>(std::stoi(port)));
        ASSERT_GE(fd, 0);
        // Five million bytes are declared but 1000 are sent, and the connection stays open. A
        // service that waited for the rest of the body before answering would never get to its
        // reply.
        send_all(
            fd, k.head + "Host: 127.0.0.1:" + port + "\r\nContent-Length: 5000000\r\n\r\n" + std::string(1000, 'x'));
        std::string answer = read_until_close(fd, 10000);
        ::close(fd);
        // The first 12 characters are "HTTP/1.1 " (9) and the three digits of the status.
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + k.status) << k.head;
    }
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}

// Every connection takes a descriptor: the service raises its soft limit to the hard one, and it
// creates its home closed to other users.
TEST(ServiceProcess, RaisesTheDescriptorLimitAndKeepsItsHomePrivate)
{
    // A child inherits the limits its parent has when it is started. The test therefore lowers its
    // own soft limit, starts the hub, and then puts the saved limit back, which no longer affects
    // the hub.
    struct rlimit saved { };
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256)
        GTEST_SKIP() << "the hard descriptor limit leaves nothing to raise";
    struct rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    TempHome parent;
    // The home is a folder that does not exist yet inside the temporary one, so its mode is the
    // one the hub gives it and not the one the test's helper chose.
    const std::string home = (parent / "home").string();
    Child c(hub_exe(), { "--home", home, "--port", "0" }, kEnv);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    auto listening = start(c);
    ASSERT_TRUE(listening.contains("listening"));

    std::ifstream limits("/proc/" + std::to_string(c.pid()) + "/limits");
    std::string line;
    std::string found;
    while (std::getline(limits, line))
        if (line.starts_with("Max open files"))
            found = line;
    // What follows the label is the soft limit and then the hard one, separated by spaces. They
    // are compared as text, so "unlimited" works as well as a number.
    std::istringstream fields(found.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << found;

    struct stat st { };
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home + "/hub.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

// The niceness (the 19th field of a process's or thread's stat) and the scheduling policy (the
// 41st), or -1s.
std::pair<int, int> nice_and_policy_of(const std::string& stat_path)
{
    // If the process has already gone, nothing is read, no parenthesis is found and the result is
    // the pair of -1s, which cannot equal an expected policy.
    std::ifstream in(stat_path);
    std::string stat;
    std::getline(in, stat);
    // The command name is in parentheses and may itself contain spaces and parentheses, so
    // counting fields from the start of the line would go wrong. The last closing one ends the
    // name.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return { -1, -1 };
    // Skips the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    int nice = -1;
    // Fields 3 onwards follow the command's closing parenthesis.
    for (int i = 3; i <= 41 && fields >> field; ++i) {
        if (i == 19)
            nice = std::stoi(field);
        if (i == 41)
            return { nice, std::stoi(field) };
    }
    return { -1, -1 };
}

// On Linux niceness and policy belong to each thread, so the stat of the process alone would not
// show a thread that differs. Each folder listed here has a stat of its own.
std::vector<std::string> tasks_of(pid_t pid)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        out.push_back(e.path().string());
    return out;
}

} // namespace

// Started as people start a background service, under the idle policy and at a higher niceness:
// the service's threads keep both, and the programs it starts, here the login shell it reads the
// owner's environment from, get them too.
TEST(ServiceProcess, ItsThreadsAndProgramsKeepThePolicyAndNicenessItWasStartedWith)
{
    TempHome home;
    const std::string shell = (home / "slow-shell").string();
    {
        // The inner block closes the script before the hub is started: its text has to be written
        // out, and Linux refuses to run a file that is still open for writing.
        std::ofstream script(shell);
        // Longer than the capture waits for it: the shell is there from the capture's start to its end.
        script << "#!/bin/sh\nsleep 30\nexec /bin/sh \"$@\"\n";
    }
    ::chmod(shell.c_str(), 0755);
    // nice adds 7 to the niceness the test itself runs at, and the system stops at 19: from 0 the
    // hub gets 7, from 15 it gets 19 and not 22.
    const int given = std::min(19, ::getpriority(PRIO_PROCESS, 0) + 7);
    // chrt sets the idle policy and then becomes nice, which becomes the hub. It is one process
    // throughout, so the child's pid is the hub's own.
    std::vector<std::string> args { "-i", "0", "nice", "-n", "7", hub_exe() };
    for (auto& a : hub_args(home))
        args.push_back(a);
    Child c("/usr/bin/chrt", args, { "SHELL=" + shell }, { "VINDO_HUB_INHERIT_ENV" });
    const std::pair<int, int> started_with { given, SCHED_IDLE };
    // Looked for from the start: under the idle policy on a busy machine the start-up may take
    // much of the capture's time.
    std::vector<std::pair<int, int>> children;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (children.empty() && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // The children file of a thread lists only the children which that thread started, so
        // every thread's folder is searched. With ec, a folder that cannot be opened leaves the
        // loop empty instead of throwing, and the next round tries again.
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(c.pid()) + "/task", ec)) {
            std::ifstream listed(task.path() / "children");
            // The stat is read as soon as a child is seen, while the child is still there to be
            // read.
            for (pid_t child; listed >> child;)
                children.push_back(nice_and_policy_of("/proc/" + std::to_string(child) + "/stat"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read only after the search, because waiting for this line first could use up the time in
    // which the shell can be seen.
    ASSERT_TRUE(start(c).contains("listening"));
    for (const auto& task : tasks_of(c.pid()))
        EXPECT_EQ(nice_and_policy_of(task + "/stat"), started_with) << task;
    // Without this check an empty list would let the loop below pass having compared nothing.
    ASSERT_FALSE(children.empty()) << "the service started no program while it read the login environment";
    for (const auto& child : children)
        EXPECT_EQ(child, started_with);
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}

namespace {

// The maps file names every file mapped into the process, so a library opened while it runs
// appears there as well as one loaded at the start.
bool maps_name(pid_t pid, const std::string& part)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace

// The HTTP library and the thirty-odd libraries behind it are not loaded on the way to the
// listening line (the executable does not name it); it is opened beside the first requests, so
// the first turn does not wait for it.
TEST(ServiceProcess, OpensTheHttpLibraryAfterItsListeningLine)
{
    // With this variable set, the dynamic loader prints the libraries the executable needs and
    // exits without running it, as ldd does.
    Child trace(hub_exe(), { "--help" }, { "LD_TRACE_LOADED_OBJECTS=1" });
    std::string loaded;
    while (auto line = trace.read_line())
        loaded += *line + "\n";
    trace.wait();
    // Finding the C library proves that the list was printed at all; otherwise the missing libcurl
    // would mean nothing.
    EXPECT_NE(loaded.find("libc.so"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("libcurl"), std::string::npos) << loaded;

    TempHome home;
    Child c(hub_exe(), hub_args(home), kEnv);
    ASSERT_TRUE(start(c).contains("listening"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // No request is sent: the hub has to open the library by itself. The loop looks every 20 ms
    // for up to 20 seconds and also ends when time runs out, so the check is made once more after
    // it.
    while (!maps_name(c.pid(), "libcurl") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(maps_name(c.pid(), "libcurl"));
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}
