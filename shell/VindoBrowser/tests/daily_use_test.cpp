// The desktop application used as a person uses it: pages that open dialogs and frames with mail
// links, a service killed under it, a data folder named by an empty setting, a second start that
// carries a link, and the desktop's own Downloads folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>

#include "LauncherCore/instance_lock.hpp"
#include "VindoBrowser/desktop_store.hpp"
#include "app_env.hpp"
#include "support.hpp"

namespace vindo::browser::test::daily_use {
namespace {

namespace fs = std::filesystem;

// One fixed id lets the tests pick out their own tab's lines. Reusing it is no clash, since each
// test has a temporary root of its own.
const std::string kTab = "7A1C2E3D-4B5F-4061-8273-94A5B6C7D8E9";

// Gives the report lines from index `from` on. The index is capped at the number of lines, so 10
// asked of 4 lines gives an empty list instead of stepping past the end.
std::vector<json> lines_from(const App& app, std::size_t from)
{
    auto lines = app.lines();
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(from, lines.size())));
    return lines;
}

// The steps share one application and one tab, in this order: dialogs, mail links, address
// editing, then the killed service. The kill comes last because the page area afterwards asks to
// select a tab again.
TEST(DesktopDailyUse, AHeadlessRunOnAnEmptyHomeSurvivesDialogsFrameLinksAndAKilledService)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    // An empty data-folder setting names the working folder.
    fs::path work = root.path() / "work";
    // Has to exist before the start, because env changes into it before it runs the program.
    fs::create_directories(work);
    auto environment = base_environment(root.path());
    // Set but empty, which is not the same as absent: a headless run without this variable ends
    // with a fatal report.
    environment["VINDO_BROWSER_HOME"] = "";
    HttpServer server({
        { "/page.html",
            { "text/html", "",
                "<!doctype html><title>Page</title><a id=mail href='mailto:top@example.com'>mail</a>"
                "<iframe src='/frame.html'></iframe>" } },
        { "/frame.html",
            { "text/html", "",
                "<!doctype html><title>Frame</title><a id=mail href='mailto:frame@example.com'>mail</a>" } },
    });
    // The second argument is a command put in front of the program, so it runs as `env -C work
    // program`.
    App app(environment, { "env", "-C", work.string() });
    auto running = wait_service(app, "running");
    ASSERT_TRUE(running) << app.log();
    long long servicePid = (*running)["servicePid"];
    auto owner = launcher::InstanceLock::read_owner(work);
    ASSERT_TRUE(owner) << "the lock lies in the working folder";
    EXPECT_EQ((*owner)["servicePid"], servicePid);
    EXPECT_TRUE(fs::exists(work / "logs" / "service.log"));
    // The link in /proc gives the resolved path, so the expected folder is resolved too, in case
    // the temporary folder is reached through a symbolic link.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(servicePid) + "/cwd"), fs::canonical(work));

    std::size_t from = app.lines().size();
    auto opened = app.command({ { "cmd", "message" },
        { "message",
            { { "type", "tab.open" }, { "tabId", kTab }, { "url", server.url("/page.html") }, { "show", true } } } });
    ASSERT_TRUE(opened && (*opened)["result"] == true) << app.log();
    ASSERT_TRUE(app.wait_for(
        [](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == kTab; }, 60s, from))
        << app.log();

    // Alert, confirm and prompt, as a page opens them on its own: each is reported and answered
    // as nobody is there to answer (confirm false, prompt null), and the application goes on.
    from = app.lines().size();
    // The timer lets the evaluation answer before the first dialog opens. A dialog holds the
    // script until it is answered, so `answers` stays 'pending' until all three have returned.
    eval_in_tab(app, kTab,
        "window.answers = 'pending'; setTimeout(() => { window.answers = [alert('a'), confirm('c'), prompt('p', "
        "'d')]; }, 50); true");
    json answers;
    // A missing reply also ends this wait, as "no reply" differs from "pending"; the comparison
    // below then catches it.
    EXPECT_TRUE(eventually([&] { return (answers = eval_in_tab(app, kTab, "window.answers")) != "pending"; }))
        << app.log();
    // alert has no return value, which arrives as null; confirm gives false and prompt gives null.
    EXPECT_EQ(answers, (json { nullptr, false, nullptr }));
    // Collected in the order reported, so the comparison checks the sequence as well as the number
    // of dialogs.
    std::vector<std::string> kinds;
    for (const auto& line : lines_from(app, from))
        if (is_event(line, "dialog"))
            kinds.push_back(line["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string> { "alert", "confirm", "prompt" }));

    // A mail link followed in a sub-frame is refused and reported as coming from a sub-frame; the
    // same link in the page itself goes to the system (reported when headless).
    from = app.lines().size();
    // The frame comes from the same server as the page, so the page's script may reach into its
    // document.
    eval_in_tab(app, kTab, "document.querySelector('iframe').contentDocument.getElementById('mail').click(); true");
    auto blocked = app.wait_for([](const json& line) { return is_event(line, "external.blocked"); }, 30s, from);
    ASSERT_TRUE(blocked) << app.log();
    // The whole line is compared, so an extra or missing field fails as well.
    EXPECT_EQ(*blocked,
        (json {
            { "event", "external.blocked" }, { "url", "mailto:frame@example.com" }, { "sourceIsMainFrame", false } }));
    // A script that sends a sub-frame to another scheme, from the page or from inside the frame,
    // is refused as well: only what the top frame's own link or form starts may leave.
    const std::pair<const char*, const char*> frameScripts[] = {
        { "document.querySelector('iframe').contentWindow.location.href = 'mailto:script@example.com'; true",
            "mailto:script@example.com" },
        { "document.querySelector('iframe').contentWindow.eval(\"location.href = 'mailto:inner@example.com'\"); true",
            "mailto:inner@example.com" },
    };
    // Each script uses an address of its own and a fresh starting line, so a refusal is matched to
    // the script that caused it.
    for (const auto& [script, url] : frameScripts) {
        std::size_t before = app.lines().size();
        eval_in_tab(app, kTab, script);
        auto refused = app.wait_for(
            [&](const json& line) { return is_event(line, "external.blocked") && line["url"] == url; }, 30s, before);
        EXPECT_TRUE(refused) << script << app.log();
    }
    // The page's own script clicking its mail link is not the user: refused too (a real click
    // is tested through the pointer).
    eval_in_tab(app, kTab, "document.getElementById('mail').click(); true");
    auto scripted = app.wait_for(
        [](const json& line) { return is_event(line, "external.blocked") && line["url"] == "mailto:top@example.com"; },
        30s, from);
    ASSERT_TRUE(scripted) << app.log();
    // False is expected although the link lies in the top document, so this field does not simply
    // say where the link stands.
    EXPECT_EQ((*scripted)["sourceIsMainFrame"], false);
    for (const auto& line : lines_from(app, from))
        EXPECT_FALSE(is_event(line, "workspace.open")) << line;

    // Editing the address: a range past the end is refused with false; an edit at the end works.
    auto edit = app.command({ { "cmd", "address.edit" }, { "url", "https://example.com/" }, { "replacement", "x" },
        { "location", 0 }, { "length", 21 } });
    // The address has 20 characters, so a range of 21 from 0 reaches one past its end.
    ASSERT_TRUE(edit);
    // The id is copied from the reply itself, so that the rest can be compared as a whole.
    EXPECT_EQ(*edit, (json { { "event", "reply" }, { "id", (*edit)["id"] }, { "result", false } }));
    // With no location or length given, the replacement is added at the end of the address.
    edit = app.command({ { "cmd", "address.edit" }, { "url", "https://example.com/" }, { "replacement", "x" } });
    ASSERT_TRUE(edit && (*edit)["result"].is_object()) << *edit;
    EXPECT_EQ((*edit)["result"]["after"], "https://example.com/x");

    // The service killed: the page area says it restarts, and says so no more once it runs again.
    from = app.lines().size();
    // SIGKILL cannot be caught, so the service gets no chance to stop in order or to report
    // anything.
    ASSERT_EQ(::kill(pid_t(servicePid), SIGKILL), 0);
    // Both waits start at the line counted before the kill; from the beginning, the wait for
    // "running" would be met by the first start.
    ASSERT_TRUE(wait_service(app, "restarting", from)) << app.log();
    // Only the beginning is compared; what follows the ellipsis is left open.
    std::string restarting = "Restarting the local service\u2026 ";
    EXPECT_EQ(status(app)["pageText"].get<std::string>().rfind(restarting, 0), 0u) << status(app);
    ASSERT_TRUE(wait_service(app, "running", from)) << app.log();
    json shown;
    // The text may change a little after the "running" line, so it is asked for repeatedly.
    EXPECT_TRUE(eventually([&] { return (shown = status(app)["pageText"]) == "Select a tab to start browsing"; }, 30s))
        << shown;

    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

// Runs in a shown window, unlike the headless tests: here a second start has to reach the first
// through the desktop, and downloads follow the desktop's own setting.
TEST(DesktopDailyUse, ASecondStartHandsItsLinkToTheFirstAndDownloadsGoToTheDesktopsFolder)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    fs::path home = root.path() / "home";
    auto environment = base_environment(root.path());
    environment.erase("VINDO_BROWSER_HEADLESS");
    environment["VINDO_BROWSER_TEST_WINDOW"] = "1";
    // Written with a trailing "/" and not there yet: the second start must still find the first.
    environment["VINDO_BROWSER_HOME"] = home.string() + "/";
    // The desktop names its Downloads folder in the user's folder list.
    fs::create_directories(root.path() / "config");
    // The list is read from XDG_CONFIG_HOME, and HOME is the temporary root, so "$HOME/Fetched"
    // means the folder Fetched directly below the root.
    std::ofstream(root.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    std::string download(2000, 'y');
    HttpServer server({
        { "/report.bin",
            { "application/octet-stream", "Content-Disposition: attachment; filename=\"report.bin\"\r\n", download } },
    });
    App app(environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto owner = launcher::InstanceLock::read_owner(home);
    ASSERT_TRUE(owner && (*owner)["pid"].is_number_integer());
    // The lock names the application's own process besides the service's. Its environment is what
    // the second start needs in order to find the same display, bus and data folder.
    pid_t first = pid_t((*owner)["pid"].get<long long>());

    // What another application runs to open a link: the program with the link, on the same
    // display, bus and data folder. It hands the link on and ends; the first opens it.
    std::size_t from = app.lines().size();
    std::string link = server.url("/linked.html");
    auto second = run_program({ VINDO_BROWSER_EXE, link }, environment_of(first), 60s);
    EXPECT_EQ(second.status, 0) << second.output;
    // The first one holds the lock on this folder, so a start that failed to hand its link on
    // could report "blocked" here.
    EXPECT_EQ(second.output.find("blocked"), std::string::npos) << second.output;
    auto delivered = app.wait_for(
        [&](const json& line) { return bridge_of(line, "link.external") && line["url"] == link; }, 30s, from);
    EXPECT_TRUE(delivered) << app.log();
    // A start without a link only brings the first one's window back.
    auto plain = run_program({ VINDO_BROWSER_EXE }, environment_of(first), 60s);
    EXPECT_EQ(plain.status, 0) << plain.output;
    EXPECT_EQ(plain.output, "");

    from = app.lines().size();
    ASSERT_TRUE(app.command({ { "cmd", "message" },
        { "message",
            { { "type", "tab.open" }, { "tabId", kTab }, { "url", server.url("/report.bin") }, { "show", true } } } }));
    auto done = app.wait_for([](const json& line) { return is_event(line, "download.finished"); }, 60s, from);
    ASSERT_TRUE(done) << app.log();
    // In a headless run the same download lands in Downloads below the data folder; in a shown
    // window it goes where the desktop says.
    EXPECT_EQ((*done)["path"], (root.path() / "Fetched" / "report.bin").string());

    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

// Asks which dialog is open: an object with its kind, or null for none. A missing answer becomes
// the text "no reply", which is neither, so no caller can take it for an open or a closed dialog.
json open_panel(App& app)
{
    auto reply = app.command({ { "cmd", "panel" } }, 60s);
    return reply && reply->contains("result") ? (*reply)["result"] : json("no reply");
}

// The page opens its next alert as soon as one is answered, so dismissing them one by one would
// never end. Two ways out are tried in turn: closing the tab, then quitting from the keyboard.
TEST(DesktopDailyUse, APageThatKeepsShowingAlertsCannotHoldTheWindowOrTheQuit)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    fs::path home = root.path() / "home";
    auto environment = base_environment(root.path());
    environment.erase("VINDO_BROWSER_HEADLESS");
    environment["VINDO_BROWSER_TEST_WINDOW"] = "1";
    environment["VINDO_BROWSER_HOME"] = home.string();
    HttpServer server({ { "/page.html", { "text/html", "", "<!doctype html><title>Page</title><p>text</p>" } } });
    App app(environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    // Comes after the service runs, because the window is found through the process id written in
    // the lock.
    auto keyboard = keyboard_of(home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    // The zero timer lets the evaluation reply before the loop starts; after that the page's
    // script never returns.
    const std::string loop = "setTimeout(() => { for (;;) alert('again'); }, 0); true";

    // Closing the tab ends its alert, and the loop with it.
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    eval_in_tab(app, kTab, loop);
    json panel;
    ASSERT_TRUE(eventually([&] { return (panel = open_panel(app)).is_object(); })) << app.log();
    EXPECT_EQ(panel["kind"], "alert");
    // Sent while the alert is open, so the application must still take messages during a dialog.
    ASSERT_TRUE(app.command({ { "cmd", "message" }, { "message", { { "type", "tab.close" }, { "tabId", kTab } } } }));
    EXPECT_TRUE(eventually([&] { return open_panel(app).is_null(); }, 60s)) << open_panel(app);
    std::this_thread::sleep_for(1s);
    // One empty answer might only fall between two alerts; a second one after a pause rules that
    // out.
    EXPECT_TRUE(open_panel(app).is_null()) << "no alert comes back once the tab is gone";
    // The windows have to be gone as well, or the next part, which waits for one to appear, would
    // be satisfied by a leftover.
    EXPECT_TRUE(eventually([&] { return keyboard->others().empty(); }, 60s));

    // Control-Q pressed in the alert of a page that keeps opening them quits.
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    eval_in_tab(app, kTab, loop);
    // Waits for both the dialog's report and its window, since the key press needs a window to go
    // to.
    ASSERT_TRUE(eventually([&] { return open_panel(app).is_object() && !keyboard->others().empty(); })) << app.log();
    // Nothing closes the input in this test, so the exit below can come only from this key.
    ASSERT_TRUE(keyboard->press_in_dialog("ctrl+q"));
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

// As with the alerts, the key alone has to end the application: its input stays open to the end.
TEST(DesktopDailyUse, QuitClosesTheOpenPrintDialog)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    fs::path home = root.path() / "home";
    auto environment = base_environment(root.path());
    environment.erase("VINDO_BROWSER_HEADLESS");
    environment["VINDO_BROWSER_TEST_WINDOW"] = "1";
    environment["VINDO_BROWSER_HOME"] = home.string();
    HttpServer server({ { "/page.html", { "text/html", "", "<!doctype html><title>Page</title><p>text</p>" } } });
    App app(environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    ASSERT_TRUE(keyboard->press("ctrl+p"));
    ASSERT_TRUE(eventually([&] { return !keyboard->others().empty(); })) << "the print dialog shows" << app.log();
    // Leaves the dialog a moment to finish opening before the quit reaches it.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(keyboard->press("ctrl+q"));
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

// The server's request count is the measure: 1 after opening, 2 after the key, 3 after the
// toolbar's reload. The page never arrives, so there is no loaded page to fall back on, and a
// reload must ask for the address again.
TEST(DesktopDailyUse, ReloadAsksAgainForAPageStoppedBeforeItArrived)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    fs::path home = root.path() / "home";
    auto environment = base_environment(root.path());
    environment["VINDO_BROWSER_HOME"] = home.string();
    StallingServer stalling;
    App app(environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    ASSERT_TRUE(app.command({ { "cmd", "message" },
        { "message", { { "type", "tab.open" }, { "tabId", kTab }, { "url", stalling.url() }, { "show", true } } } }));
    // The stop must come after the request has reached the server; otherwise the counts that
    // follow would be off by one.
    ASSERT_TRUE(eventually([&] { return stalling.requests() == 1; })) << app.log();
    ASSERT_TRUE(app.command({ { "cmd", "message" }, { "message", { { "type", "tab.stop" }, { "tabId", kTab } } } }));
    // This is the only tab open, so it is the first in the list.
    ASSERT_TRUE(eventually([&] { return status(app)["live"][0]["loading"] == false; })) << status(app);
    // A person presses reload a moment after stopping, once the stopped request is dropped.
    std::this_thread::sleep_for(1s);
    // By key, then by the toolbar's reload (the interface's reload of the tab acts the same).
    ASSERT_TRUE(keyboard->press("ctrl+r"));
    EXPECT_TRUE(eventually([&] { return stalling.requests() == 2; }, 20s)) << stalling.requests();
    ASSERT_TRUE(app.command({ { "cmd", "message" }, { "message", { { "type", "tab.stop" }, { "tabId", kTab } } } }));
    ASSERT_TRUE(eventually([&] { return status(app)["live"][0]["loading"] == false; })) << status(app);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "reload" } }));
    EXPECT_TRUE(eventually([&] { return stalling.requests() == 3; }, 20s)) << stalling.requests();
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

// A refusal shows in four ways: the report line, no page loaded, the tab still on its old address,
// and no request for the page at the server.
TEST(DesktopDailyUse, AnAddressWithAPasswordIsRefusedNotSearched)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    auto environment = base_environment(root.path());
    environment["VINDO_BROWSER_HOME"] = (root.path() / "home").string();
    // The second page really exists, so a typed address that got through would load and be
    // counted.
    HttpServer server({ { "/page.html", { "text/html", "", "<!doctype html><title>Page</title><p>text</p>" } },
        { "/page1.html", { "text/html", "", "<!doctype html><title>Page 1</title>" } } });
    App app(environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    std::string port = server.url("/").substr(std::string("http://127.0.0.1:").size());
    port = port.substr(0, port.find('/'));
    // Once with the scheme and once without. In the second form "user:" stands where a scheme
    // would, so it could be misread as one.
    for (std::string typed : { "http://user:pw@127.0.0.1:" + port + "/page1.html", "user:pw@127.0.0.1:" + port }) {
        std::size_t from = app.lines().size();
        ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "addressSubmit" }, { "text", typed } }));
        auto refused = app.wait_for([](const json& line) { return is_event(line, "address.refused"); }, 60s, from);
        EXPECT_TRUE(refused) << typed << app.log();
        // Gives a wrongly started load time to be reported before the lines are searched.
        std::this_thread::sleep_for(500ms);
        for (const auto& line : lines_from(app, from))
            EXPECT_FALSE(is_event(line, "page.loaded")) << "nothing is loaded for " << typed << ": " << line;
        EXPECT_EQ(status(app)["live"][0]["url"], server.url("/page.html")) << typed;
    }
    // Asks the server too, which would have noticed a request that never led to a report line.
    EXPECT_EQ(server.hits("/page1.html"), 0);
    // An address without one still opens.
    std::size_t from = app.lines().size();
    ASSERT_TRUE(
        app.command({ { "cmd", "action" }, { "name", "addressSubmit" }, { "text", server.url("/page1.html") } }));
    EXPECT_TRUE(app.wait_for(
        [](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == kTab; }, 60s, from));
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

// Each value is bad in its own way: letters, a number above the highest port 65535, a negative
// number, and a number after a blank. Every one must bring the service's own message to the page
// area.
TEST(DesktopDailyUse, ABadPortSettingShowsTheServicesOwnReason)
{
    SKIP_WITHOUT_DISPLAY();
    for (const char* port : { "abc", "99999", "-1", " 8080" }) {
        TempDir root;
        auto environment = base_environment(root.path());
        environment["VINDO_BROWSER_HOME"] = (root.path() / "home").string();
        environment["VINDO_BROWSER_PORT"] = port;
        App app(environment);
        // The service ends by itself at once, so the application reports a restart instead of
        // "running".
        ASSERT_TRUE(wait_service(app, "restarting")) << port << app.log();
        json shown;
        EXPECT_TRUE(eventually(
            [&] {
                shown = status(app)["pageText"];
                // The type is checked first because asking for a string throws on any other kind
                // of value, null included.
                return shown.is_string()
                    && shown.get<std::string>().find("(exit code 2): --port needs a number.") != std::string::npos;
            },
            20s))
            << port << " " << shown;
        // Ending the input must still give a clean exit although the service never came up.
        app.close_input();
        EXPECT_EQ(app.wait_exit(60s), 0) << port << app.log();
    }
}

} // namespace
} // namespace vindo::browser::test::daily_use

namespace vindo::browser::test::daily_use {
namespace {

// The interface's folder and the data folder are both relative to the starting folder, while the
// service runs in the data folder. Paths passed on unchanged would there point somewhere else.
TEST(DesktopDailyUse, FoldersNamedRelativeToWhereTheProgramStartedAreFound)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    // Started beside the interface's folder, naming it and the data folder relative to there:
    // the service runs in the data folder, yet serves the interface.
    fs::path web = fs::path(VINDO_FIXTURE_WEB);
    auto environment = base_environment(root.path());
    // Only the last part of the path is used. The configured folder must not end in "/", or this
    // would be empty.
    environment["VINDO_BROWSER_WEB"] = web.filename().string();
    // For example, from /a/tests the folder /tmp/r/home becomes ../../tmp/r/home.
    fs::path home = fs::relative(root.path() / "home", web.parent_path());
    environment["VINDO_BROWSER_HOME"] = home.string();
    App app(environment, { "env", "-C", web.parent_path().string() });
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    ASSERT_TRUE(app.wait_event("ui.loaded", 60s)) << app.log();
    json shown;
    EXPECT_TRUE(eventually(
        [&] {
            // Asks the interface itself whether its document holds a script with a source. The
            // answer is kept in `shown`, so that a failure can print the last one.
            auto reply = app.command({ { "cmd", "eval" }, { "js", "!!document.querySelector('script[src]')" } });
            return reply && (shown = (*reply)["result"]) == true;
        },
        30s))
        << shown;
    // The data folder is checked by its full path, so a lock made relative to the wrong folder is
    // not taken for it.
    EXPECT_TRUE(fs::exists(root.path() / "home" / "launcher.lock"));
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

} // namespace
} // namespace vindo::browser::test::daily_use

namespace vindo::browser::test::daily_use {
namespace {

// Keeps all the mode bits, including set-user, set-group and sticky, so a comparison with owner
// bits fails if any other bit is set.
fs::perms mode_of(const fs::path& path)
{
    return fs::status(path).permissions() & fs::perms::mask;
}

// Two runs share one environment and so the same folders on disk. The first sets three cookies, by
// header, by a page's script and by the interface's script; the second only reads them.
TEST(DesktopDailyUse, CookiesOfPagesAndOfTheInterfaceOutliveARestart)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    auto environment = shown_window_environment(root.path());
    // Max-Age is one day. Without an age these would be session cookies, which are not meant to
    // outlive the run.
    HttpServer server({
        { "/set.html",
            { "text/html", "Set-Cookie: header=1; Max-Age=86400; Path=/\r\n", "<!doctype html><title>Set</title>" } },
        { "/read.html", { "text/html", "", "<!doctype html><title>Read</title>" } },
    });
    // Evaluates in the interface; leaving out the tab id is what tells it apart from eval_in_tab.
    auto ui_eval = [](App& app, const std::string& script) {
        auto reply = app.command({ { "cmd", "eval" }, { "js", script } }, 60s);
        return reply && reply->contains("result") ? (*reply)["result"] : json("no reply");
    };
    // Quits by key, as a person would. A failed ASSERT leaves only this function and not the test,
    // and it needs the function to return nothing.
    auto quit = [&](App& app) {
        auto keyboard = keyboard_of(root.path() / "home");
        ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
        ASSERT_TRUE(keyboard->press("ctrl+q"));
        EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
    };
    {
        // The block ends this application before the next one starts on the same data folder,
        // which would otherwise be locked.
        App app(environment);
        ASSERT_TRUE(wait_service(app, "running")) << app.log();
        ASSERT_TRUE(app.wait_event("ui.loaded", 60s)) << app.log();
        ASSERT_TRUE(open_page(app, kTab, server.url("/set.html"))) << app.log();
        eval_in_tab(app, kTab, "document.cookie = 'script=2; max-age=86400; path=/'; true");
        ui_eval(app, "document.cookie = 'interface=3; max-age=86400; path=/'; true");
        // Checked in the first run too, so that a failure after the restart means the cookies were
        // not kept rather than never set.
        EXPECT_EQ(eval_in_tab(app, kTab, "document.cookie"), "header=1; script=2");
        quit(app);
    }
    {
        App app(environment);
        ASSERT_TRUE(wait_service(app, "running")) << app.log();
        ASSERT_TRUE(app.wait_event("ui.loaded", 60s)) << app.log();
        ASSERT_TRUE(open_page(app, kTab, server.url("/read.html"))) << app.log();
        // This page sets no cookies, so what it sees came from disk.
        EXPECT_EQ(eval_in_tab(app, kTab, "document.cookie"), "header=1; script=2") << "the pages' cookies stay";
        json ui = ui_eval(app, "document.cookie");
        ASSERT_TRUE(ui.is_string()) << ui;
        EXPECT_NE(ui.get<std::string>().find("interface=3"), std::string::npos) << "the interface's stay: " << ui;
        // Finding the page's cookie here would mean that pages and interface share one store.
        EXPECT_EQ(ui.get<std::string>().find("script=2"), std::string::npos) << "the two stores stay apart: " << ui;
        quit(app);
    }
    // Kept as privately as the rest of the web data: the folders only for the user, the files
    // readable by the user alone.
    fs::path data = root.path() / "data" / kProgramName;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(data))
        if (entry.path().filename() == kCookieFile)
            files.push_back(entry.path());
    ASSERT_EQ(files.size(), 2u) << "one for the pages, one for the interface";
    for (const auto& file : files) {
        // Exactly read and write for the owner on the file, and full access for the owner alone on
        // its folder.
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write) << file;
        EXPECT_EQ(mode_of(file.parent_path()), fs::perms::owner_all) << file.parent_path();
    }
}

// The keys come faster than the interface can make the tab, so the application must keep what is
// typed until its tab exists, neither losing characters nor sending them to another tab.
TEST(DesktopDailyUse, AnAddressTypedWhileTheInterfaceIsBusyReachesItsNewTabWhole)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    auto environment = shown_window_environment(root.path());
    // An interface that opens a tab for New Tab.
    environment["VINDO_BROWSER_WEB"] = VINDO_SHELL_FIXTURE_WEB;
    // Six addresses that differ in one digit, so an address that reached the wrong tab can be told
    // apart.
    std::map<std::string, Route> routes;
    constexpr int kAddresses = 6;
    for (int i = 0; i < kAddresses; ++i)
        routes["/t" + std::to_string(i) + ".html"] = { "text/html", "", "<!doctype html><title>T</title>" };
    HttpServer server(routes);
    App app(environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    ASSERT_TRUE(app.wait_event("ui.loaded", 60s)) << app.log();
    // Waits until the interface's script has defined `fixture`; the page alone being loaded does
    // not prove that its script is ready.
    ASSERT_TRUE(eventually([&] {
        auto reply = app.command({ { "cmd", "eval" }, { "js", "typeof fixture" } });
        return reply && (*reply)["result"] == "object";
    })) << app.log();
    auto keyboard = keyboard_of(root.path() / "home");
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    // The interface is busy 700 ms of every 800: the tab New Tab asks for comes late.
    ASSERT_TRUE(app.command({ { "cmd", "eval" },
        { "js", "setInterval(() => { const end = Date.now() + 700; while (Date.now() < end); }, 800); true" } }));

    std::vector<std::string> tabs;
    for (int i = 0; i < kAddresses; ++i) {
        std::string url = server.url("/t" + std::to_string(i) + ".html");
        std::size_t from = app.lines().size();
        // The keys follow one another without a wait for the new tab, which is the situation under
        // test.
        ASSERT_TRUE(keyboard->press("ctrl+t"));
        ASSERT_TRUE(keyboard->press("ctrl+l"));
        ASSERT_TRUE(keyboard->type(url, 5ms));
        ASSERT_TRUE(keyboard->press("Return"));
        // Compares the complete address, so one with lost or added characters never matches and
        // the wait runs out.
        auto loaded = app.wait_for(
            [&](const json& line) { return is_event(line, "page.loaded") && line["url"] == url; }, 60s, from);
        ASSERT_TRUE(loaded) << url << app.log();
        std::string tab = (*loaded)["tabId"];
        // An id already seen would mean that the address replaced the page of an earlier tab.
        EXPECT_EQ(std::count(tabs.begin(), tabs.end(), tab), 0) << "a tab of its own: " << url;
        tabs.push_back(tab);
        // One request and no more: the address was neither loaded twice nor asked for by another
        // tab.
        EXPECT_EQ(server.hits("/t" + std::to_string(i) + ".html"), 1) << url;
    }
    // Every New Tab made one tab, and every address went to its own.
    EXPECT_EQ(status(app)["live"].size(), std::size_t(kAddresses)) << status(app);
    // A typed address must not take the route by which a second start hands on its link.
    for (const auto& line : app.lines())
        EXPECT_FALSE(bridge_of(line, "link.external")) << line;
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

} // namespace
} // namespace vindo::browser::test::daily_use
