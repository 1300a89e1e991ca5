// Runs the built vindo-hub binary as a user would, through its standard streams and signals.

#include <csignal>
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "util/json.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using namespace vindo::test;

namespace {

std::vector<std::string> hub_args(const TempHome& home, std::vector<std::string> extra = {})
{
    std::vector<std::string> args { "--home", home.str(), "--port", "0" };
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Starts the hub and returns its listening line.
json start(Child& c)
{
    auto line = c.read_line();
    EXPECT_TRUE(line) << c.read_stderr();
    if (!line)
        return json();
    return json::parse(*line);
}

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
    EXPECT_TRUE(std::regex_match(
        listening["login"].get<std::string>(), std::regex(std::regex_replace(base, std::regex("\\."), "\\.") + "/login\\?code=[0-9a-f]{64}")));

    c.write_stdin("  login\r\n");
    auto login = json::parse(*c.read_line());
    ASSERT_EQ(login.size(), 1u);
    EXPECT_TRUE(std::regex_match(login["login"].get<std::string>(), std::regex(".*/login\\?code=[0-9a-f]{64}")));
    EXPECT_NE(login["login"], listening["login"]);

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
    EXPECT_FALSE(c.read_line(std::chrono::milliseconds(200)));
}

TEST(ServiceProcess, SecondInstanceOnTheSameHomeExitsThree)
{
    TempHome home;
    Child first(hub_exe(), hub_args(home), kEnv);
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
    Child c(hub_exe(), { "--home", (tmp / "file/sub").string(), "--port", "0" }, kEnv);
    auto line = c.read_line();
    ASSERT_TRUE(line);
    auto j = json::parse(*line);
    EXPECT_EQ(j["code"], "already_running");
    EXPECT_EQ(j["error"].get<std::string>().rfind("Could not create " + (tmp / "file/sub").string() + ": ", 0), 0u);
    EXPECT_EQ(c.wait().code, 3);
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
        Child c(hub_exe(), k.args, kEnv);
        EXPECT_EQ(c.wait().code, 2) << k.args[0];
        EXPECT_EQ(c.read_stderr(), k.err);
        EXPECT_FALSE(c.read_line(std::chrono::milliseconds(100)));
    }
}

TEST(ServiceProcess, PlusPortIsAccepted)
{
    TempHome home;
    Child c(hub_exe(), { "--home", home.str(), "--port", "+0" }, kEnv);
    EXPECT_TRUE(start(c).contains("listening"));
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}

TEST(ServiceProcess, DetachedIgnoresEndOfInputAndStopsOnSignals)
{
    for (int sig : { SIGTERM, SIGINT }) {
        TempHome home;
        Child c(hub_exe(), hub_args(home, { "--detached" }), kEnv);
        start(c);
        c.close_stdin();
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
    TempHome home, other;
    Child first(hub_exe(), hub_args(home), kEnv);
    auto listening = start(first);
    std::string base = listening["listening"];
    std::string port = base.substr(base.rfind(':') + 1);
    Child second(hub_exe(), { "--home", other.str(), "--port", port }, kEnv);
    auto line = second.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["error"], "Port " + port + " is not available: Address already in use");
    EXPECT_EQ(second.wait().code, 1);
}

namespace {

// Status code of a GET through the curl command, with a cookie jar.
std::string curl_status(const std::string& url, const std::string& jar)
{
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -c '" + jar + "' -b '" + jar + "' '" + url + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[16] = {};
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
    EXPECT_EQ(curl_status(listening["login"], jar), "303");
    EXPECT_EQ(curl_status(base + "/session", jar), "204");
    // A sign-in code is good once.
    EXPECT_EQ(curl_status(listening["login"], (home / "other-jar").string()), "403");

    c.write_stdin("signout\n");
    EXPECT_EQ(*c.read_line(), R"({"signedOut":true})");
    EXPECT_EQ(curl_status(base + "/session", jar), "401");

    // Signing in again works after a sign-out.
    c.write_stdin("login\n");
    auto login = json::parse(*c.read_line());
    EXPECT_EQ(curl_status(login["login"], jar), "303");
    EXPECT_EQ(curl_status(base + "/session", jar), "204");
    c.close_stdin();
    EXPECT_EQ(c.wait().code, 0);
}
