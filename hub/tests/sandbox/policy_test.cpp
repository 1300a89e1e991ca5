/*
 * Checks the profile text that build_sandbox_policy composes and the command that wraps a child in
 * the launcher. Profile tests compare whole strings or search for single rules, which the helpers
 * below spell out in the same wording. The command tests stop at the wrapped command: an empty
 * file takes the launcher's place and no child is started. The last test wraps two commands on a
 * pool of two threads and uses atomic counters to see whether a third task gets a turn in the
 * meantime.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "sandbox/entry_guard.hpp"
#include "sandbox/policy.hpp"
#include "support/temp_home.hpp"
#include "util/async.hpp"
#include "util/util.hpp"

using namespace vindo;
using vindo::test::TempHome;

namespace {

// Left open after the word subpath: a quoted path and two closing brackets complete the rule. The
// order check further down also searches for this prefix alone, to find the last rule of its kind.
const char* const kDenyAll = "(deny file-read* file-write* file-link file-clone (subpath ";
// A pin names one exact path and denies creating or unlinking it, so a folder above a protected
// one cannot be swapped while the files in it stay usable.
const char* const kPin = "(deny file-write-create file-write-unlink (literal ";

// Puts the path in quotes as it is, without escaping, so it suits only paths that hold no quote or
// backslash.
std::string subpath_rule(const std::string& p)
{
    return std::string(kDenyAll) + "\"" + p + "\"))\n";
}
std::string literal_rule(const std::string& p)
{
    return std::string(kPin) + "\"" + p + "\"))\n";
}

ChildEnvironment env_with_home(const std::string& home)
{
    return { { "HOME", home }, { "PATH", "/usr/bin:/bin" } };
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(SandboxPolicy, ProfileTextForASampleHome)
{
    // Rules also name the real location of a path, so the expected text holds only where the
    // sample paths resolve to themselves.
    if (std::filesystem::exists("/Users"))
        GTEST_SKIP() << "/Users exists here, so the sample paths may resolve elsewhere";
    // The last argument gives the executable folders in place of the running program's own. The
    // deps folder lies inside MacOS, so one write rule for MacOS covers both, and the expected
    // text has no second one.
    auto sandbox = build_sandbox_policy("/Users/ann/hub", env_with_home("/Users/ann"), {},
        { "/Applications/Vindo.app/Contents/MacOS", "/Applications/Vindo.app/Contents/MacOS/deps" });
    ASSERT_TRUE(sandbox) << sandbox.error().message;
    // The order counts, as the whole text is compared: folders closed to reading and writing
    // first, then the pins for the folders above protected paths, each once and sorted, then the
    // rules that deny writing only. For example, /Users/ann/Library lies above several protected
    // paths and still gets one pin.
    const std::string expected = "(version 1)\n"
                                 "(allow default)\n"
        + subpath_rule("/Users/ann/Library/Caches/com.vindoware.VindoBrowser")
        + subpath_rule("/Users/ann/Library/Cookies/com.vindoware.VindoBrowser.binarycookies")
        + subpath_rule("/Users/ann/Library/HTTPStorages/com.vindoware.VindoBrowser")
        + subpath_rule("/Users/ann/Library/WebKit/com.vindoware.VindoBrowser") + subpath_rule("/Users/ann/hub")
        + literal_rule("/") + literal_rule("/Applications") + literal_rule("/Applications/Vindo.app")
        + literal_rule("/Applications/Vindo.app/Contents") + literal_rule("/Users") + literal_rule("/Users/ann")
        + literal_rule("/Users/ann/Library") + literal_rule("/Users/ann/Library/Application Support")
        + literal_rule("/Users/ann/Library/Caches") + literal_rule("/Users/ann/Library/Cookies")
        + literal_rule("/Users/ann/Library/HTTPStorages") + literal_rule("/Users/ann/Library/WebKit")
        + "(deny file-write* (subpath \"/Applications/Vindo.app/Contents/MacOS\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.bash_profile\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.bash_login\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.profile\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.bashrc\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.bash_logout\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.zshenv\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.zprofile\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.zshrc\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.zlogin\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.zlogout\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.ssh/authorized_keys\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.ssh/authorized_keys2\"))\n"
        + "(deny file-write* (literal \"/Users/ann/.ssh/rc\"))\n"
        + "(deny file-write* (literal \"/Users/ann/Library/Application Support/com.vindoware.QoApp\"))\n";
    EXPECT_EQ(sandbox->profile, expected);
}

// Without the folders given, those of this very process and its launcher are protected.
TEST(SandboxPolicy, TheHubsOwnExecutablesCannotBeWritten)
{
    auto launcher = hub_sandbox_launcher();
    ASSERT_TRUE(launcher) << launcher.error().message;
    auto sandbox = build_sandbox_policy("/nowhere-hub", env_with_home("/nowhere-ann"), {});
    ASSERT_TRUE(sandbox) << sandbox.error().message;
    // The link is resolved first because the rules are searched for by real path.
    std::string exe = std::filesystem::canonical("/proc/self/exe").string();
    for (std::string file : { exe, (*launcher)->real_path }) {
        std::string folder = std::filesystem::path(file).parent_path().string();
        std::string up = folder;
        // A folder may be covered by a rule for one above it, so the search climbs until a rule
        // matches. With a program in /b/bin/tests and a rule for /b/bin, it tries /b/bin/tests,
        // then stops at /b/bin. Reaching / means that no rule was found.
        while (up != "/" && !contains(sandbox->profile, "(deny file-write* (subpath \"" + up + "\"))\n"))
            up = std::filesystem::path(up).parent_path().string();
        EXPECT_NE(up, "/") << folder << " in\n" << sandbox->profile;
        // The way down to it cannot be moved aside either.
        EXPECT_TRUE(contains(sandbox->profile, literal_rule(std::filesystem::path(up).parent_path().string())));
    }
}

TEST(SandboxPolicy, ProtectPathsAreNormalisedResolvedAndDeduplicated)
{
    TempHome t;
    std::filesystem::create_directories(t / "w/a/b");
    std::filesystem::create_directories(t / "real");
    std::filesystem::create_symlink(t / "real", t / "link");
    std::string base = t.str();
    // With a null buffer getcwd allocates the string itself, which is why it is freed below.
    char* old = ::getcwd(nullptr, 0);
    // The first protected path is relative and is resolved against the working directory, so that
    // has to be w while the policy is built.
    ASSERT_EQ(::chdir((t / "w").c_str()), 0);
    // The four paths are a relative one with dot parts, the hub's home a second time, a missing
    // one below a symlink, and one with characters that need escaping.
    auto sandbox = build_sandbox_policy(base + "/hub", env_with_home(base + "/user"),
        { "a/./b/../c", base + "/hub", base + "/link/new/deeper", base + "/a\"b\\c" });
    // Goes back before the result is checked, since a failed assertion leaves the test at once and
    // later tests would then start in the temporary folder.
    ASSERT_EQ(::chdir(old), 0);
    std::free(old);
    ASSERT_TRUE(sandbox) << sandbox.error().message;
    const std::string& p = sandbox->profile;
    // In a/./b/../c the single dot drops out and b cancels with the two dots, which leaves a/c
    // below w. The folder c need not exist.
    EXPECT_TRUE(contains(p, subpath_rule(base + "/w/a/c")));
    // A missing path is named lexically and below the real location of its nearest existing ancestor.
    EXPECT_TRUE(contains(p, subpath_rule(base + "/link/new/deeper")));
    EXPECT_TRUE(contains(p, subpath_rule(std::filesystem::canonical(t / "real").string() + "/new/deeper")));
    // Written out by hand because subpath_rule does not escape: the quote and the backslash in the
    // name each gain a backslash in front.
    EXPECT_TRUE(contains(p, std::string(kDenyAll) + "\"" + base + "/a\\\"b\\\\c\"))\n"));
    // The home given twice still yields one rule; every subpath rule precedes every literal rule.
    std::size_t first = p.find(subpath_rule(base + "/hub"));
    ASSERT_NE(first, std::string::npos);
    // Searching from one character past the first match finds only a second copy.
    EXPECT_EQ(p.find(subpath_rule(base + "/hub"), first + 1), std::string::npos);
    // Compares the last subpath rule with the first pin. Without a pin, find returns npos, the
    // largest value, and this line would still pass, so the check for the pin on / is needed as
    // well.
    EXPECT_LT(p.rfind(kDenyAll), p.find(kPin));
    EXPECT_TRUE(contains(p, literal_rule("/")));
}

TEST(SandboxPolicy, EachChatReadsOnlyItsOwnOutputs)
{
    EXPECT_EQ(chat_outputs_folder("/h/hub", "0193abc"), "/h/hub/outputs/0193abc");
    EXPECT_EQ(chat_outputs_folder("/h/hub/", "0193abc"), "/h/hub/outputs/0193abc");
    // A name that is not a plain record id still gets one folder of its own, never a path.
    EXPECT_EQ(chat_outputs_folder("/h/hub", "../x"), "/h/hub/outputs/" + sha256_hex("../x"));
    // A relative home is taken from the current directory, so the result is absolute here too.
    auto relative = chat_outputs_folder("hub", "c");
    EXPECT_EQ(relative, std::filesystem::current_path().string() + "/hub/outputs/c");

    auto sandbox = build_sandbox_policy("/nowhere/hub", env_with_home("/nowhere/ann"), {}, {});
    ASSERT_TRUE(sandbox) << sandbox.error().message;
    // Before a chat is named, nothing in the profile opens a folder for reading again.
    EXPECT_FALSE(contains(sandbox->profile, "(allow file-read*")) << sandbox->profile;
    auto reading = sandbox_reading(*sandbox, "/nowhere/hub/outputs/c");
    ASSERT_TRUE(reading);
    // The rule is added at the end of an otherwise unchanged profile: the hub's home stays denied
    // as a whole and one outputs folder is opened, for reading only.
    EXPECT_EQ(reading->profile, sandbox->profile + "(allow file-read* (subpath \"/nowhere/hub/outputs/c\"))\n");
}

TEST(SandboxPolicy, Failures)
{
    struct Case {
        const char* name;
        ChildEnvironment env;
        std::vector<std::string> protect;
        const char* message;
    };
    // The hub home passed below is the same valid path for each case, so a refusal comes from the
    // case's HOME or protected path. In the last case the folders do not exist and the path is
    // refused, although dropping x and the dots as plain text would leave /nowhere-at-all.
    const std::vector<Case> cases = {
        { "relative HOME", { { "HOME", "ann" } }, {}, "The agent sandbox needs an absolute HOME" },
        { "empty HOME", { { "HOME", "" } }, {}, "The agent sandbox needs an absolute HOME" },
        { "tab in path", env_with_home("/nowhere-ann"), { "/tmp/a\tb" },
            "Protected paths cannot contain control characters" },
        { "line feed in path", env_with_home("/nowhere-ann"), { "/tmp/a\nb" },
            "Protected paths cannot contain control characters" },
        { "not UTF-8", env_with_home("/nowhere-ann"), { "/tmp/\xff\xfe" }, "Protected paths must be UTF-8" },
        { "missing path ending in ..", env_with_home("/nowhere-ann"), { "/nowhere-at-all/x/.." },
            "Could not resolve protected path" },
    };
    for (const auto& c : cases) {
        auto r = build_sandbox_policy("/tmp/vindo-hub-test-home", c.env, c.protect);
        // Stops here on an unexpected success, as there would be no error to read in the next
        // lines.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, "invalid") << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
}

TEST(SandboxPolicy, RequireAbsoluteAndQuote)
{
    // The double slash, the single dot and the final slash vanish, and c cancels with the two dots
    // after it, which leaves /a/b/d.
    EXPECT_EQ(*require_absolute_path("/a//b/./c/../d/"), "/a/b/d");
    // The root has no parent, so going up from it stays at the root.
    EXPECT_EQ(*require_absolute_path("/.."), "/");
    EXPECT_EQ(require_absolute_path("a/b").error().message, "Protected paths must be absolute");
    EXPECT_EQ(*quote_profile_path("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // These two bytes are the UTF-8 form of U+0085, a control character outside ASCII, so a check
    // of single bytes below 0x20 would not catch it.
    EXPECT_FALSE(quote_profile_path("a\xc2\x85"));
}

TEST(SandboxCommand, WrapsWithOnlyTheGivenVariables)
{
    TempHome t;
    std::string path = (t / "vindo-sandbox").string();
    // An empty file is enough, because the launcher is opened here but not run.
    test::write_file(path, "");
    auto launcher = open_sandbox_launcher(path, "/proc/self/exe");
    ASSERT_TRUE(launcher) << launcher.error().message;
    ChildCommand c;
    c.program = "/bin/echo";
    c.args = { "hi", "there" };
    c.env_set = { { "HOME", "/h" }, { "PATH", "/bin" } };
    c.cwd = "/w";
    c.out = Stdio::Pipe;
    auto w = sandboxed_command_with(*launcher, Sandbox { "(version 1)\n", {}, {} }, c);
    ASSERT_TRUE(w) << w.error().message;
    // Run from the descriptor opened above, tied to this process, in a session of its own.
    EXPECT_EQ(w->program, "/proc/self/fd/3");
    // The path above has a fixed number, while this is whatever number the launcher was opened on,
    // so the two may differ.
    EXPECT_EQ(w->program_fd, (*launcher)->fd);
    // The launcher's own options come first, and the program with its arguments follows unchanged
    // at the end.
    EXPECT_EQ(w->args,
        (std::vector<std::string> { "-w", std::to_string(::getpid()), "-t", sandbox::agents_temporary_folder("/tmp"),
            "-p", "(version 1)\n", "/bin/echo", "hi", "there" }));
    EXPECT_TRUE(w->new_session);
    // Clearing the environment and then setting just these entries leaves the child with HOME and
    // PATH and nothing inherited from the hub.
    EXPECT_TRUE(w->clear_env);
    EXPECT_EQ(w->env_set, c.env_set);
    EXPECT_EQ(w->cwd, std::optional<std::string>("/w"));
}

TEST(SandboxCommand, MissingLauncherRefusesAndRunsNothing)
{
    TempHome t;
    std::string marker = (t / "ran").string();
    ChildCommand c;
    c.program = "/bin/sh";
    // The script would leave a file behind, so the marker's absence shows that it did not run.
    c.args = { "-c", "touch " + marker };
    std::string launcher = (t / "bin/vindo-sandbox").string();
    auto w = open_sandbox_launcher(launcher, "/proc/self/exe");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, "sandbox_unavailable");
    EXPECT_EQ(w.error().message, "Agent execution requires " + launcher + "; refusing to run unprotected");
    // A null launcher gives the same error code instead of being dereferenced.
    EXPECT_EQ(sandboxed_command_with(nullptr, Sandbox {}, c).error().code, "sandbox_unavailable");
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A folder in the launcher's place is no launcher either.
    std::filesystem::create_directories(launcher);
    EXPECT_EQ(open_sandbox_launcher(launcher, "/proc/self/exe").error().code, "sandbox_unavailable");
}

TEST(SandboxCommand, BuildingTheHomesRulesetHoldsNoOtherWorkOfThePool)
{
    if (sandbox::usable_landlock_abi() < 2)
        GTEST_SKIP() << "This kernel offers no Landlock of ABI 2 or later (Linux 5.19): the hub builds no ruleset of "
                        "the home, so there is no build for other commands to wait behind.";
    // A home of many folders with a start-up file missing: the first command walks past every
    // folder to build its ruleset, and a second command meanwhile waits for that build.
    TempHome t;
    const std::string home = (t / "home").string();
    // The number of folders makes the walk long enough for another task to be seen running during
    // it.
    for (int i = 0; i < 10000; ++i)
        std::filesystem::create_directories(home + "/folder" + std::to_string(i));
    std::filesystem::create_directories(t / "work");
    std::string path = (t / "vindo-sandbox").string();
    test::write_file(path, "");
    auto launcher = open_sandbox_launcher(path, "/proc/self/exe");
    ASSERT_TRUE(launcher) << launcher.error().message;
    const Sandbox sandbox { "(version 1)\n", {}, { home + "/.bash_login" } };

    Runtime rt(1, 2);
    rt.start();
    std::atomic<int> started { 0 };
    std::atomic<int> wrapped { 0 };
    // One counter rises before the wrap and the other after it, so started at 2 with wrapped at 0
    // means that both commands are still under way.
    auto wrap = [&] {
        ++started;
        ChildCommand c;
        c.program = "/bin/true";
        c.cwd = (t / "work").string();
        auto w = sandboxed_command_with(*launcher, sandbox, c);
        EXPECT_TRUE(w) << w.error().message;
        EXPECT_NE(std::find(w->args.begin(), w->args.end(), "-g"), w->args.end()) << "no ruleset was handed on";
        ++wrapped;
    };
    // The work is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
    // while captures live in the lambda object and could be gone when it resumes.
    auto task = [](std::function<void()> work) -> awaitable<void> { (void)co_await run_blocking(std::move(work)); };
    // Both threads of the pool: one builds, the other waits for the build.
    std::vector<TaskHandle> commands;
    for (int i = 0; i < 2; ++i)
        commands.push_back(spawn(rt.executor(), task(wrap)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both commands must have begun before the other task is queued; otherwise a free thread would
    // take it and the test would prove nothing.
    ASSERT_EQ(started.load(), 2);
    // Starts at -1 so that a task that did not run cannot be mistaken for one that saw no finished
    // command.
    std::atomic<int> wrapped_before_other { -1 };
    auto other = spawn(rt.executor(), task([&] { wrapped_before_other = wrapped.load(); }));
    EXPECT_TRUE(other.wait_done_for(std::chrono::seconds(60)));
    // The commands use locals of this test by reference, so they are waited for before it ends.
    for (auto& c : commands)
        EXPECT_TRUE(c.wait_done_for(std::chrono::seconds(60)));
    // Done wrong, the waiting command holds its thread and the other work runs only once the walk
    // is over; done right, it runs while the home is walked.
    EXPECT_EQ(wrapped_before_other.load(), 0) << "other work of the pool waited behind the walk of the home";
}
