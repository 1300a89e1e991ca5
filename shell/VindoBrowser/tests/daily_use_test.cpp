// The desktop application used as a person uses it: pages that open dialogs and frames with mail
// links, a service killed under it, a data folder named by an empty setting, a second start that
// carries a link, and the desktop's own Downloads folder.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "LauncherCore/instance_lock.hpp"
#include "app_env.hpp"
#include "support.hpp"

namespace vindo::browser::test::daily_use {
namespace {

namespace fs = std::filesystem;

const std::string kTab = "7A1C2E3D-4B5F-4061-8273-94A5B6C7D8E9";

std::optional<json> wait_service(App& app, const std::string& state, std::size_t from = 0)
{
    return app.wait_for(
        [&](const json& line) { return is_event(line, "service") && line.value("state", "") == state; }, 120s, from);
}

std::vector<json> lines_from(const App& app, std::size_t from)
{
    auto lines = app.lines();
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(from, lines.size())));
    return lines;
}

json status(App& app)
{
    auto reply = app.command({ { "cmd", "status" } }, 60s);
    return reply ? (*reply)["result"] : json();
}

json eval_in_tab(App& app, const std::string& script)
{
    auto reply = app.command({ { "cmd", "eval" }, { "tabId", kTab }, { "js", script } }, 60s);
    return reply && reply->contains("result") ? (*reply)["result"] : json("no reply");
}

TEST(DesktopDailyUse, AHeadlessRunOnAnEmptyHomeSurvivesDialogsFrameLinksAndAKilledService)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    // An empty data-folder setting names the working folder.
    fs::path work = root.path() / "work";
    fs::create_directories(work);
    auto environment = base_environment(root.path());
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
    App app(environment, { "env", "-C", work.string() });
    auto running = wait_service(app, "running");
    ASSERT_TRUE(running) << app.log();
    long long servicePid = (*running)["servicePid"];
    auto owner = launcher::InstanceLock::read_owner(work);
    ASSERT_TRUE(owner) << "the lock lies in the working folder";
    EXPECT_EQ((*owner)["servicePid"], servicePid);
    EXPECT_TRUE(fs::exists(work / "logs" / "service.log"));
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
    eval_in_tab(app,
        "window.answers = 'pending'; setTimeout(() => { window.answers = [alert('a'), confirm('c'), prompt('p', "
        "'d')]; }, 50); true");
    json answers;
    EXPECT_TRUE(eventually([&] { return (answers = eval_in_tab(app, "window.answers")) != "pending"; })) << app.log();
    EXPECT_EQ(answers, (json { nullptr, false, nullptr }));
    std::vector<std::string> kinds;
    for (const auto& line : lines_from(app, from))
        if (is_event(line, "dialog"))
            kinds.push_back(line["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string> { "alert", "confirm", "prompt" }));

    // A mail link followed in a sub-frame is refused and reported as coming from a sub-frame; the
    // same link in the page itself goes to the system (reported when headless).
    from = app.lines().size();
    eval_in_tab(app, "document.querySelector('iframe').contentDocument.getElementById('mail').click(); true");
    auto blocked = app.wait_for([](const json& line) { return is_event(line, "external.blocked"); }, 30s, from);
    ASSERT_TRUE(blocked) << app.log();
    EXPECT_EQ(*blocked,
        (json {
            { "event", "external.blocked" }, { "url", "mailto:frame@example.com" }, { "sourceIsMainFrame", false } }));
    eval_in_tab(app, "document.getElementById('mail').click(); true");
    auto opened_mail = app.wait_for([](const json& line) { return is_event(line, "workspace.open"); }, 30s, from);
    ASSERT_TRUE(opened_mail) << app.log();
    EXPECT_EQ((*opened_mail)["url"], "mailto:top@example.com");
    for (const auto& line : lines_from(app, from)) {
        if (is_event(line, "workspace.open")) {
            EXPECT_NE(line["url"], "mailto:frame@example.com");
        }
    }

    // Editing the address: a range past the end is refused with false; an edit at the end works.
    auto edit = app.command({ { "cmd", "address.edit" }, { "url", "https://example.com/" }, { "replacement", "x" },
        { "location", 0 }, { "length", 21 } });
    ASSERT_TRUE(edit);
    EXPECT_EQ(*edit, (json { { "event", "reply" }, { "id", (*edit)["id"] }, { "result", false } }));
    edit = app.command({ { "cmd", "address.edit" }, { "url", "https://example.com/" }, { "replacement", "x" } });
    ASSERT_TRUE(edit && (*edit)["result"].is_object()) << *edit;
    EXPECT_EQ((*edit)["result"]["after"], "https://example.com/x");

    // The service killed: the page area says it restarts, and says so no more once it runs again.
    from = app.lines().size();
    ASSERT_EQ(::kill(pid_t(servicePid), SIGKILL), 0);
    ASSERT_TRUE(wait_service(app, "restarting", from)) << app.log();
    std::string restarting = "Restarting the local service\u2026 ";
    EXPECT_EQ(status(app)["pageText"].get<std::string>().rfind(restarting, 0), 0u) << status(app);
    ASSERT_TRUE(wait_service(app, "running", from)) << app.log();
    json shown;
    EXPECT_TRUE(eventually([&] { return (shown = status(app)["pageText"]) == "Select a tab to start browsing"; }, 30s))
        << shown;

    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

TEST(DesktopDailyUse, ASecondStartHandsItsLinkToTheFirstAndDownloadsGoToTheDesktopsFolder)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    fs::path home = root.path() / "home";
    auto environment = base_environment(root.path());
    environment.erase("VINDO_BROWSER_HEADLESS");
    environment["VINDO_BROWSER_TEST_WINDOW"] = "1";
    environment["VINDO_BROWSER_HOME"] = home.string();
    // The desktop names its Downloads folder in the user's folder list.
    fs::create_directories(root.path() / "config");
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
    pid_t first = pid_t((*owner)["pid"].get<long long>());

    // What another application runs to open a link: the program with the link, on the same
    // display, bus and data folder. It hands the link on and ends; the first opens it.
    std::size_t from = app.lines().size();
    std::string link = server.url("/linked.html");
    auto second = run_program({ VINDO_BROWSER_EXE, link }, environment_of(first), 60s);
    EXPECT_EQ(second.status, 0) << second.output;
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
    EXPECT_EQ((*done)["path"], (root.path() / "Fetched" / "report.bin").string());

    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

} // namespace
} // namespace vindo::browser::test::daily_use
