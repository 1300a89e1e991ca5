// The five terminal operations against real shells: argument checks, the working folder, the
// limit of 64, the life of a session, resizing and input that the shell does not read.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/lowered_thread.hpp"
#include "terminal/terminal_fixture.hpp"
#include "terminal/terminal_ops.hpp"
#include "util/util.hpp"

namespace vindo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Sends requests to the terminal operations and checks both their replies and what real shells
// print. A test opens a tab, types a command and waits for a marker in the output. The terminal
// echoes what is typed, so commands are written such that their own text does not match the
// marker: `\;` prints as `;` and `RE''ADY` as READY. Exit events are counted after `pump`. The
// rows of this type each pair one bad request with the code and message it must get.
struct Refusal {
    std::string name;
    std::string op;
    json fields;
    std::string code;
    std::string message;
};

TEST_F(TerminalTest, RefusesBadArguments)
{
    // One byte over the limit of 1048576, which a later test sends with success.
    const std::string big(1048577, 'x');
    // The value 1000 is itself no byte, so a check of the elements before the length would give
    // the other message.
    json big_array = json::array();
    for (int i = 0; i < 1048577; ++i)
        big_array.push_back(1000); // refused by its length before any element is looked at
    // Tab "t" is never opened, so these rows also fix the order of the checks: bad arguments are
    // reported as invalid before a missing terminal is noticed. Numbers must be JSON integers, so
    // 80.0 is refused although it is whole. The folder with a NUL is built with its length, 5, or
    // the string would end at "/tm".
    const std::vector<Refusal> cases = {
        { "tab_65", "terminal.attach", { { "tabId", std::string(65, 'a') } }, "invalid", "Invalid terminal tabId" },
        { "tab_underscore", "terminal.attach", { { "tabId", "a_b" } }, "invalid", "Invalid terminal tabId" },
        { "tab_empty", "terminal.attach", { { "tabId", "" } }, "invalid", "Missing tabId" },
        { "tab_number", "terminal.close", { { "tabId", 7 } }, "invalid", "Missing tabId" },
        { "cols_1", "terminal.open", { { "tabId", "t" }, { "cols", 1 }, { "rows", 24 } }, "invalid",
            "cols must be an integer from 2 to 1000" },
        { "cols_1001", "terminal.open", { { "tabId", "t" }, { "cols", 1001 }, { "rows", 24 } }, "invalid",
            "cols must be an integer from 2 to 1000" },
        { "cols_fraction", "terminal.open", { { "tabId", "t" }, { "cols", 80.0 }, { "rows", 24 } }, "invalid",
            "cols must be an integer from 2 to 1000" },
        { "cols_text", "terminal.open", { { "tabId", "t" }, { "cols", "80" }, { "rows", 24 } }, "invalid",
            "cols must be an integer from 2 to 1000" },
        { "rows_negative", "terminal.resize", { { "tabId", "t" }, { "cols", 80 }, { "rows", -24 } }, "invalid",
            "rows must be an integer from 2 to 1000" },
        { "rows_missing", "terminal.open", { { "tabId", "t" }, { "cols", 80 } }, "invalid",
            "rows must be an integer from 2 to 1000" },
        { "cwd_nul", "terminal.open",
            { { "tabId", "t" }, { "cols", 80 }, { "rows", 24 }, { "cwd", std::string("/tm\0p", 5) } }, "invalid",
            "Invalid terminal cwd" },
        { "cwd_long", "terminal.open",
            { { "tabId", "t" }, { "cols", 80 }, { "rows", 24 }, { "cwd", "/" + std::string(32768, 'a') } }, "invalid",
            "Invalid terminal cwd" },
        { "cwd_number", "terminal.open", { { "tabId", "t" }, { "cols", 80 }, { "rows", 24 }, { "cwd", 5 } }, "invalid",
            "Invalid terminal cwd" },
        { "data_missing", "terminal.input", { { "tabId", "t" } }, "invalid",
            "Terminal data must be text or an array of bytes" },
        { "data_object", "terminal.input", { { "tabId", "t" }, { "data", json::object() } }, "invalid",
            "Terminal data must be text or an array of bytes" },
        { "byte_256", "terminal.input", { { "tabId", "t" }, { "data", { 65, 256 } } }, "invalid",
            "Terminal bytes must be integers from 0 to 255" },
        { "byte_negative", "terminal.input", { { "tabId", "t" }, { "data", { -1 } } }, "invalid",
            "Terminal bytes must be integers from 0 to 255" },
        { "byte_fraction", "terminal.input", { { "tabId", "t" }, { "data", { 1.5 } } }, "invalid",
            "Terminal bytes must be integers from 0 to 255" },
        { "text_too_long", "terminal.input", { { "tabId", "t" }, { "data", big } }, "invalid",
            "Terminal input exceeds 1 MB" },
        { "array_too_long", "terminal.input", { { "tabId", "t" }, { "data", big_array } }, "invalid",
            "Terminal input exceeds 1 MB" },
        { "no_such_terminal", "terminal.input", { { "tabId", "t" }, { "data", "ls\n" } }, "not_found",
            "No such terminal" },
        { "resize_unknown", "terminal.resize", { { "tabId", "t" }, { "cols", 80 }, { "rows", 24 } }, "not_found",
            "No such terminal" },
        { "unknown_op", "terminal.poke", { { "tabId", "t" } }, "unknown_op", "Unknown operation terminal.poke" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.op, c.fields);
        // A request that is accepted by mistake ends the test here, before its missing error is
        // read.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // A refused opening must not leave a session behind, as it would use up one of the 64 places.
    EXPECT_TRUE(registry->sessions.empty());
}

TEST_F(TerminalTest, AcceptsTheLimitsOfItsArguments)
{
    // The longest tab id allowed; 65 characters are refused above. The sizes here and below are
    // the two ends of the range from 2 to 1000.
    const std::string tab64(64, 'Z');
    json s = open(tab64, { { "cols", 2 }, { "rows", 1000 } });
    // The whole reply is compared, so a field added to it has to be added here. A new session
    // starts at seq 0 with no data.
    EXPECT_EQ(s,
        json({ { "cols", 2 }, { "code", nullptr }, { "data", "" }, { "exited", false }, { "rows", 1000 }, { "seq", 0 },
            { "tabId", tab64 }, { "truncated", false } }));
    open("Wide-1", { { "cols", 1000 }, { "rows", 2 } });
    // Empty input is accepted and is not taken for missing data.
    EXPECT_TRUE(call("terminal.input", { { "tabId", "Wide-1" }, { "data", "" } }).has_value());
    EXPECT_TRUE(call("terminal.input", { { "tabId", "Wide-1" }, { "data", { 101, 99, 104, 111, 10 } } }).has_value());
}

TEST_F(TerminalTest, StartsInTheGivenFolderOrElseAtHome)
{
    TempHome elsewhere;
    write_file(elsewhere / "file", "x");
    // `pwd -P` prints the path without symbolic links, so the expected paths are resolved in the
    // same way.
    const std::string home_path = std::filesystem::canonical(home.path()).string();
    const std::string other = std::filesystem::canonical(elsewhere.path()).string();
    struct Case {
        std::string tab;
        json cwd;
        std::string folder;
    };
    // A folder that cannot be used is no error: the shell starts at home instead. That covers a
    // missing path, a relative one, a plain file, an empty text and null. Only a wrong type, a NUL
    // or too long a path is refused, as tested above.
    const std::vector<Case> cases = {
        { "given", other, other },
        { "missing", other + "/nope", home_path },
        { "relative", "tmp", home_path },
        { "a-file", other + "/file", home_path },
        { "empty", "", home_path },
        { "null", nullptr, home_path },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        open(c.tab, { { "cwd", c.cwd } });
        // The brackets mark both ends, so a longer path that merely contains the expected one does
        // not match. The echoed command shows `$(pwd -P)` and no path.
        type(c.tab, "echo \"[$(pwd -P)]\"\n");
        EXPECT_TRUE(wait_output(c.tab, "[" + c.folder + "]")) << output[c.tab];
    }
}

TEST_F(TerminalTest, TheShellHoldsOnlyItsTerminal)
{
    // A descriptor opened without close-on-exec, as Asio opens the service's sockets.
    int leaky = ::open("/dev/zero", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which the shell replaces by its terminal; a
    // descriptor among them would prove nothing.
    ASSERT_GT(leaky, 2);
    // The shell must start while the descriptor is open here. Closing it afterwards does not touch
    // a copy the shell may have inherited.
    open("fds");
    ::close(leaky);
    // Prints the target of every descriptor the shell holds. The marker comes last, so once it is
    // seen the list is complete.
    type("fds", "for f in /proc/$$/fd/*; do printf '%s ' \"$(readlink $f)\"; done; echo FDS=done\\;\n");
    ASSERT_TRUE(wait_output("fds", "FDS=done;")) << output["fds"];
    EXPECT_EQ(output["fds"].find("/dev/zero"), std::string::npos) << output["fds"];
}

TEST_F(TerminalTest, TheShellKeepsThePolicyAndNicenessOfItsStarter)
{
    // The service's owner may start it under the idle policy or at a higher niceness; the user's
    // shell runs no higher.
    const Lowered lowered = run_lowered([&] { open("policy"); });
    // A system that does not allow the lowering would make the comparison below meaningless, so
    // the test stops with the reason.
    ASSERT_EQ(lowered.refused, 0) << std::strerror(lowered.refused);
    // In /proc/PID/stat field 41 is the scheduling policy and field 19 the niceness. Counting by
    // spaces works because the shell's name, which is field 2, contains none.
    type("policy", "echo POLICY=$(cut -d' ' -f41 /proc/$$/stat)\\;NICE=$(cut -d' ' -f19 /proc/$$/stat)\\;\n");
    EXPECT_EQ(wait_number("policy", "POLICY"), std::optional<long>(SCHED_IDLE)) << output["policy"];
    EXPECT_EQ(wait_number("policy", "NICE"), std::optional<long>(lowered.niceness)) << output["policy"];
}

TEST_F(TerminalTest, StartsAtTheRootWithoutAHome)
{
    // Plain sh: bash without HOME takes the machine user's from the password database and runs
    // that user's own profile, which may wait on anything.
    std::erase_if(env, [](const auto& kv) { return kv.first == "HOME" || kv.first == "SHELL"; });
    // The old entry was removed first, so the environment holds SHELL once.
    env.emplace_back("SHELL", "/bin/sh");
    open("rootless");
    type("rootless", "echo \"[$(pwd -P)]\"\n");
    EXPECT_TRUE(wait_output("rootless", "[/]")) << output["rootless"];
}

TEST_F(TerminalTest, AtMostSixtyFourTerminals)
{
    // Plain sh keeps these 64 shells cheap.
    std::erase_if(env, [](const auto& kv) { return kv.first == "SHELL"; });
    env.emplace_back("SHELL", "/bin/sh");
    for (int i = 0; i < 64; ++i)
        open("t" + std::to_string(i));
    // Tabs t0 to t63 fill the limit, so this is the 65th terminal.
    auto refused = call("terminal.open", { { "tabId", "t64" }, { "cols", 80 }, { "rows", 24 } });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "limit");
    EXPECT_EQ(refused.error().message, "At most 64 terminals can be open");

    // A shell that has ended still counts until its tab is closed.
    type("t0", "exit 0\n");
    // Without this wait the shell might still be running, and the refusal below would not show
    // that an ended one counts.
    ASSERT_TRUE(wait_exit("t0"));
    EXPECT_FALSE(call("terminal.open", { { "tabId", "t64" }, { "cols", 80 }, { "rows", 24 } }).has_value());
    // Closing the tab, not the end of its shell, frees the place.
    ASSERT_TRUE(call("terminal.close", { { "tabId", "t0" } }).has_value());
    open("t64");
}

TEST_F(TerminalTest, OpensAtOnceGiveATabOneShellAndKeepTheLimit)
{
    // Shells start outside the registry's lock: a tab being started must still count.
    std::erase_if(env, [](const auto& kv) { return kv.first == "SHELL"; });
    env.emplace_back("SHELL", "/bin/sh");
    // Opens all tabs at the same time, one thread each, and counts how the requests ended, by
    // error code or as "opened". Each thread writes only its own element and all are joined before
    // the results are read, so they need no lock.
    auto open_all = [&](const std::vector<std::string>& tabs) {
        // A result that no thread replaced would be counted under "unset" and fail the comparison.
        std::vector<Result<json>> results(tabs.size(), fail("unset", ""));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < tabs.size(); ++i)
            threads.emplace_back([&, i] {
                results[i] = call("terminal.open", { { "tabId", tabs[i] }, { "cols", 80 }, { "rows", 24 } });
            });
        for (auto& t : threads)
            t.join();
        std::map<std::string, int> outcomes;
        for (auto& r : results)
            ++outcomes[r ? "opened" : r.error().code];
        return outcomes;
    };
    // Eight requests for one id: a single one may start a shell, and the other seven must see the
    // tab as taken even while that shell is still starting.
    auto same = open_all(std::vector<std::string>(8, "same"));
    EXPECT_EQ(same, (std::map<std::string, int> { { "exists", 7 }, { "opened", 1 } }));

    std::vector<std::string> many;
    for (int i = 0; i < 70; ++i)
        many.push_back("m" + std::to_string(i));
    // The tab "same" is still open, so 63 of the 70 fit under the limit of 64 and 7 are refused.
    auto limited = open_all(many);
    EXPECT_EQ(limited, (std::map<std::string, int> { { "limit", 7 }, { "opened", 63 } }));
    EXPECT_EQ(registry->sessions.size(), 64u);
}

TEST_F(TerminalTest, ASessionLivesUntilItIsClosed)
{
    open("life");
    auto again = call("terminal.open", { { "tabId", "life" }, { "cols", 80 }, { "rows", 24 } });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "This terminal is already open");

    type("life", "echo bye; exit 0\n");
    auto code = wait_exit("life");
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_NE(output["life"].find("bye"), std::string::npos);

    // Attaching still works after the shell has ended and tells its exit code, so a client that
    // comes late can learn how it went.
    json s = *call("terminal.attach", { { "tabId", "life" } });
    EXPECT_EQ(s["exited"], true);
    EXPECT_EQ(s["code"], 0);
    // The number grows by one for each piece of output, starting from 0 at the opening, so it
    // equals the pieces received.
    EXPECT_EQ(s["seq"], pieces["life"].size());

    // The ended session keeps its id until it is closed.
    again = call("terminal.open", { { "tabId", "life" }, { "cols", 80 }, { "rows", 24 } });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "exists");
    // Input and resizing need a living shell, and their error differs from the one for an unknown
    // tab.
    for (auto [op, fields] : { std::pair { "terminal.input", json { { "tabId", "life" }, { "data", "ls\n" } } },
             std::pair { "terminal.resize", json { { "tabId", "life" }, { "cols", 90 }, { "rows", 20 } } } }) {
        auto r = call(op, fields);
        ASSERT_FALSE(r.has_value()) << op;
        EXPECT_EQ(r.error().code, "exited");
        EXPECT_EQ(r.error().message, "This shell has exited");
    }

    EXPECT_EQ(*call("terminal.close", { { "tabId", "life" } }), nullptr);
    auto twice = call("terminal.close", { { "tabId", "life" } });
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "No such terminal");
    // Collect the outstanding events first, so that a second exit event caused by the close would
    // be counted. The shell's own end has already sent the one allowed.
    pump();
    EXPECT_EQ(exits["life"].size(), 1u);
    open("life"); // the id is free again
}

TEST_F(TerminalTest, ResizeReachesTheShell)
{
    open("size");
    EXPECT_EQ(*call("terminal.resize", { { "tabId", "size" }, { "cols", 100 }, { "rows", 30 } }), nullptr);
    // stty prints the rows before the columns, so 100 columns and 30 rows read "30 100".
    type("size", "echo \"[$(stty size)]\"\n");
    EXPECT_TRUE(wait_output("size", "[30 100]")) << output["size"];
    json s = *call("terminal.attach", { { "tabId", "size" } });
    EXPECT_EQ(s["cols"], 100);
    EXPECT_EQ(s["rows"], 30);
}

TEST_F(TerminalTest, InputThatTheShellDoesNotReadFailsAfterTwoSeconds)
{
    open("full");
    // Raw mode, so the line discipline stops taking bytes instead of discarding them.
    type("full", "stty raw -echo; echo RE''ADY; sleep 100\n");
    // READY is printed after stty has run, so the terminal is in raw mode from here on and the
    // input is not sent too early.
    ASSERT_TRUE(wait_output("full", "READY"));
    const std::string mib(1048576, 'x');
    auto started = Clock::now();
    auto r = call("terminal.input", { { "tabId", "full" }, { "data", mib } });
    auto took = Clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "busy");
    EXPECT_EQ(r.error().message, "Terminal input is full");
    // The lower bound leaves 100 ms for inexact timing around the two seconds; the upper one is
    // wide so that a slow machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(TerminalTest, AcceptsExactlyOneMebibyteOfInput)
{
    open("sink");
    // cat takes the shell's place and reads everything, so only the size limit could refuse this
    // input, and 1048576 bytes are just within it.
    type("sink", "stty raw -echo; echo RE''ADY; exec cat > /dev/null\n");
    ASSERT_TRUE(wait_output("sink", "READY"));
    auto r = call("terminal.input", { { "tabId", "sink" }, { "data", std::string(1048576, 'x') } });
    EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST_F(TerminalTest, ShutdownClosesEveryTerminalAndRefusesNewOnes)
{
    open("one");
    open("two");
    // A background job shows that the shutdown reaches more than the shells themselves.
    type("one", "sleep 100 & echo JOB=$!\\;\n");
    auto job = wait_number("one", "JOB");
    ASSERT_TRUE(job);
    terminal::close_all_terminals(*registry);
    pump();
    EXPECT_EQ(exits["one"].size(), 1u);
    EXPECT_EQ(exits["two"].size(), 1u);
    EXPECT_TRUE(registry->sessions.empty());
    // Checked without waiting: the job must be dead by the time close_all_terminals returns.
    EXPECT_FALSE(process_alive(static_cast<pid_t>(*job)));

    // The registry is empty, so neither the limit nor a taken id can cause this refusal; the
    // shutdown itself bars new terminals.
    auto r = call("terminal.open", { { "tabId", "three" }, { "cols", 80 }, { "rows", 24 } });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "closed");
    EXPECT_EQ(r.error().message, "Terminal service is shutting down");
    EXPECT_EQ(call("terminal.attach", { { "tabId", "one" } }).error().message, "No such terminal");
}

} // namespace
} // namespace vindo::test
