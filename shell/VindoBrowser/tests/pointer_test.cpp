// The shown window used with the pointer, as a person uses it: menu items chosen with the mouse,
// keys pressed in the application's dialogs, and starts of the program from a shell.
#include <gtk/gtk.h>

#include <atomic>

#include "LauncherCore/instance_lock.hpp"
#include "app_env.hpp"
#include "support.hpp"

namespace vindo::browser::test::pointer {
namespace {

namespace fs = std::filesystem;

const std::string kTab = "5B0E8C1A-2D3F-4A6B-9C7D-8E1F2A3B4C5D";

// A shown window on its own data folder, driven by the test lines and by the pointer and keys.
struct Shown {
    TempDir root;
    fs::path home = root.path() / "home";
    std::map<std::string, std::string> environment = [&] {
        auto environment = base_environment(root.path());
        environment.erase("VINDO_BROWSER_HEADLESS");
        environment["VINDO_BROWSER_TEST_WINDOW"] = "1";
        environment["VINDO_BROWSER_HOME"] = home.string();
        return environment;
    }();
};

// Clicks the menu bar's title, then the item in the menu that opened, as a person does.
::testing::AssertionResult choose(App& app, const Keyboard& keyboard, const std::string& menu, const std::string& item)
{
    for (const std::string& label : { menu, item }) {
        json where;
        if (!eventually(
                [&] {
                    auto reply = app.command({ { "cmd", "menu" }, { "locate", label } });
                    where = reply ? (*reply)["result"] : json();
                    return where.is_object() && where["popup"] == (label == item);
                },
                20s))
            return ::testing::AssertionFailure() << "\"" << label << "\" is not shown: " << where;
        // A menu that just opened may still be placed on the screen.
        std::this_thread::sleep_for(500ms);
        if (!keyboard.click(where["x"], where["y"], where["popup"]))
            return ::testing::AssertionFailure() << "xdotool could not click \"" << label << "\"";
    }
    // The menu closes once its item was chosen.
    if (!eventually(
            [&] {
                auto reply = app.command({ { "cmd", "menu" }, { "locate", item } });
                return reply && (*reply)["result"] == false;
            },
            20s))
        return ::testing::AssertionFailure() << "the menu stays open after \"" << item << "\"";
    return ::testing::AssertionSuccess();
}

TEST(DesktopPointer, EditItemsAndFindChosenWithTheMouseActOnWhatHadTheKeyboard)
{
    SKIP_WITHOUT_DISPLAY();
    Shown shown;
    HttpServer server({ { "/page.html",
        { "text/html", "", "<!doctype html><title>Page</title><p>find me</p><input id=f value='hello world'>" } } });
    App app(shown.environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(shown.home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    auto field = [&] { return eval_in_tab(app, kTab, "document.getElementById('f').value"); };

    // A page's text field: Cut takes its selected text, Paste puts it back.
    ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "page" } }));
    eval_in_tab(app, kTab, "document.getElementById('f').focus(); true");
    ASSERT_TRUE(keyboard->press("ctrl+a"));
    ASSERT_TRUE(choose(app, *keyboard, "Edit", "Cut"));
    json text;
    EXPECT_TRUE(eventually([&] { return (text = field()) == ""; }, 20s)) << text;
    ASSERT_TRUE(choose(app, *keyboard, "Edit", "Paste"));
    EXPECT_TRUE(eventually([&] { return (text = field()) == "hello world"; }, 20s)) << text;
    EXPECT_EQ(status(app)["pageHasFocus"], true) << "the page keeps the keyboard once the menu closed";

    // The address field being edited: opening the menu does not end the edit, and the items act
    // on the typed text.
    ASSERT_TRUE(keyboard->press("ctrl+l"));
    ASSERT_TRUE(eventually([&] { return status(app)["address"]["editing"] == true; }, 20s)) << status(app);
    ASSERT_TRUE(keyboard->press("BackSpace"));
    for (const char* key : { "a", "b", "c", "space", "d", "e", "f" })
        ASSERT_TRUE(keyboard->press(key));
    ASSERT_TRUE(eventually([&] { return status(app)["address"]["text"] == "abc def"; }, 20s)) << status(app);
    ASSERT_TRUE(keyboard->press("ctrl+a"));
    ASSERT_TRUE(choose(app, *keyboard, "Edit", "Cut"));
    json address;
    EXPECT_TRUE(eventually(
        [&] {
            address = status(app)["address"];
            return address["text"] == "" && address["editing"] == true;
        },
        20s))
        << address;
    ASSERT_TRUE(choose(app, *keyboard, "Edit", "Paste"));
    ASSERT_TRUE(choose(app, *keyboard, "Edit", "Select All"));
    EXPECT_TRUE(eventually(
        [&] {
            address = status(app)["address"];
            return address["text"] == "abc def" && address["editing"] == true;
        },
        20s))
        << address;
    // What the field holds now is typed over: the Select All chose all of it.
    ASSERT_TRUE(keyboard->press("x"));
    EXPECT_TRUE(eventually([&] { return status(app)["address"]["text"] == "x"; }, 20s)) << status(app);
    ASSERT_TRUE(keyboard->press("Escape"));

    // Find with the page focused opens the page's find bar; the interface gets no keystroke.
    ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "page" } }));
    ASSERT_TRUE(eventually([&] { return status(app)["pageHasFocus"] == true; }, 20s)) << status(app);
    ASSERT_TRUE(choose(app, *keyboard, "Edit", "Find\u2026"));
    EXPECT_TRUE(eventually([&] { return status(app)["findVisible"] == true; }, 20s)) << status(app);

    // F10 still opens the menu bar's first menu from the keyboard, and Escape closes it.
    ASSERT_TRUE(keyboard->press("F10"));
    EXPECT_TRUE(eventually([&] { return !keyboard->others().empty(); }, 20s)) << "F10 opens a menu";
    ASSERT_TRUE(keyboard->press_in_dialog("Escape"));
    EXPECT_TRUE(eventually([&] { return keyboard->others().empty(); }, 20s));

    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

TEST(DesktopPointer, OnlyTheUsersOwnClickHandsALinkToTheSystem)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    fs::path home = root.path() / "home";
    auto environment = base_environment(root.path());
    environment["VINDO_BROWSER_HOME"] = home.string();
    // The link fills the page, so a click anywhere on the page follows it.
    HttpServer server({ { "/page.html",
        { "text/html", "",
            "<!doctype html><title>Page</title><a id=mail href='tel:+15550100' "
            "style='position:fixed;inset:0;display:block'>call</a>" } } });
    App app(environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to click (scripts/setup installs it)";
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    auto opened = [&](std::size_t from) {
        return app.wait_for([](const json& line) { return is_event(line, "workspace.open"); }, 20s, from);
    };

    // The page's script clicks its own link: refused, as coming from no user.
    std::size_t from = app.lines().size();
    eval_in_tab(app, kTab, "document.getElementById('mail').click(); true");
    auto refused = app.wait_for([](const json& line) { return is_event(line, "external.blocked"); }, 30s, from);
    ASSERT_TRUE(refused) << app.log();
    EXPECT_EQ((*refused)["url"], "tel:+15550100");
    EXPECT_FALSE(opened(from));

    // The user clicks it (the page lies at the window's right): the system opens it.
    from = app.lines().size();
    auto [width, height] = keyboard->size();
    ASSERT_GT(width, 200);
    ASSERT_TRUE(keyboard->click(width - 60, height - 60, false));
    auto handed = opened(from);
    ASSERT_TRUE(handed) << app.log();
    EXPECT_EQ((*handed)["url"], "tel:+15550100");
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

TEST(DesktopPointer, ControlQPressedInThePrintDialogQuits)
{
    SKIP_WITHOUT_DISPLAY();
    Shown shown;
    HttpServer server({ { "/page.html", { "text/html", "", "<!doctype html><title>Page</title><p>text</p>" } } });
    App app(shown.environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(shown.home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "page" } }));
    ASSERT_TRUE(keyboard->press("ctrl+p"));
    ASSERT_TRUE(eventually([&] { return !keyboard->others().empty(); })) << "the print dialog shows" << app.log();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(keyboard->press_in_dialog("ctrl+q"));
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

bool minimised(const Keyboard& keyboard)
{
    return keyboard.wm_state().find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

TEST(DesktopPointer, HideOthersLeavesTheMainWindowShownAndHidesTheAboutWindow)
{
    SKIP_WITHOUT_DISPLAY();
    // scripts/setup installs it: without it the set-up is broken, which is a failure, not a skip.
    ASSERT_EQ(std::system("command -v openbox >/dev/null 2>&1"), 0)
        << "openbox is not installed (scripts/setup installs it)";
    Shown shown;
    accessibility_on(shown.environment);
    // Hiding a window takes a window manager; it, not the toolkit, says what is minimised.
    App app(shown.environment, { "sh", "-c", "openbox --sm-disable >/dev/null 2>&1 & exec \"$@\"", "sh" });
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(shown.home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    ASSERT_TRUE(eventually([&] { return keyboard->wm_state().find("_NET_WM_STATE") != std::string::npos; }))
        << keyboard->wm_state();

    // With the about window open: it goes, the main window stays.
    ASSERT_TRUE(choose(app, *keyboard, "Vindo Browser", "About Vindo Browser"));
    ASSERT_TRUE(eventually([&] { return keyboard->others().size() == 1; })) << "the about window shows";
    ASSERT_TRUE(keyboard->press("ctrl+alt+h"));
    EXPECT_TRUE(eventually([&] { return keyboard->others().empty(); }, 20s)) << keyboard->others().size();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(minimised(*keyboard)) << keyboard->wm_state();

    // The about window opened and closed again: the main window is the only one, and stays.
    ASSERT_TRUE(choose(app, *keyboard, "Vindo Browser", "About Vindo Browser"));
    ASSERT_TRUE(eventually([&] { return keyboard->others().size() == 1; })) << "the about window shows again";
    ASSERT_TRUE(keyboard->press_in_dialog("Escape"));
    ASSERT_TRUE(eventually([&] { return keyboard->others().empty(); }, 20s));
    ASSERT_TRUE(keyboard->press("ctrl+alt+h"));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(minimised(*keyboard)) << keyboard->wm_state();
    // Chosen from the menu, too.
    ASSERT_TRUE(choose(app, *keyboard, "Vindo Browser", "Hide Others"));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(minimised(*keyboard)) << keyboard->wm_state();
    // Hiding the application itself still minimises it.
    ASSERT_TRUE(keyboard->press("ctrl+h"));
    EXPECT_TRUE(eventually([&] { return minimised(*keyboard); }, 20s)) << keyboard->wm_state();
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

TEST(DesktopPointer, ADialogKeepsItsOwnKeysAndQuitStillWorksThere)
{
    SKIP_WITHOUT_DISPLAY();
    Shown shown;
    accessibility_on(shown.environment);
    HttpServer server({ { "/page.html",
        { "text/html", "", "<!doctype html><title>Page</title><input id=file type=file><p>text</p>" } } });
    App app(shown.environment, { "sh", "-c", "openbox --sm-disable >/dev/null 2>&1 & exec \"$@\"", "sh" });
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(shown.home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    auto sent = [&](std::size_t from, const std::string& shortcut) {
        for (std::size_t i = from; i < app.lines().size(); ++i)
            if (bridge_of(app.lines()[i], "shortcut") && app.lines()[i]["name"] == shortcut)
                return true;
        return false;
    };

    // Control-W in the about window closes it, not the tab behind it.
    std::size_t from = app.lines().size();
    ASSERT_TRUE(app.command({ { "cmd", "menu" }, { "title", "About Vindo Browser" } }));
    ASSERT_TRUE(eventually([&] { return keyboard->others().size() == 1; })) << "the about window shows";
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(keyboard->press_in_dialog("ctrl+w"));
    EXPECT_TRUE(eventually([&] { return keyboard->others().empty(); }, 20s)) << "the about window closes";
    EXPECT_FALSE(sent(from, "closeTab")) << app.log();

    // The chooser of a file field: Control-L and Control-H are its own (the location field,
    // hidden files), so the address field stays as it is and no window is hidden.
    eval_in_tab(app, kTab, "document.getElementById('file').click(); true");
    ASSERT_TRUE(eventually([&] { return !keyboard->others().empty(); })) << "the chooser shows" << app.log();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(keyboard->press_in_dialog("ctrl+l"));
    ASSERT_TRUE(keyboard->press_in_dialog("ctrl+h"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status(app)["address"]["editing"], false) << status(app);
    EXPECT_FALSE(minimised(*keyboard)) << keyboard->wm_state();
    EXPECT_EQ(keyboard->others().size(), 1u) << "the chooser stays shown";
    // Escape would close the location field first; Control-W closes the chooser.
    ASSERT_TRUE(keyboard->press_in_dialog("ctrl+w"));
    ASSERT_TRUE(eventually([&] { return keyboard->others().empty(); }, 20s));

    // Control-P in the print dialog opens no second one; Control-Q there quits.
    ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "page" } }));
    ASSERT_TRUE(keyboard->press("ctrl+p"));
    ASSERT_TRUE(eventually([&] { return keyboard->others().size() == 1; })) << "the print dialog shows";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(keyboard->press_in_dialog("ctrl+p"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(keyboard->others().size(), 1u) << "one print dialog";
    ASSERT_TRUE(keyboard->press_in_dialog("ctrl+q"));
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

TEST(DesktopPointer, WithoutASessionBusDialogsCloseCleanlyAndASecondStartSaysSoAndEnds)
{
    SKIP_WITHOUT_DISPLAY();
    Shown shown;
    accessibility_on(shown.environment);
    HttpServer server({ { "/page.html", { "text/html", "", "<!doctype html><title>Page</title><p>text</p>" } } });
    App app(shown.environment, without_session_bus(shown.root.path()));
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(shown.home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";

    // A page's alert answered with Return: the dialog goes and the application goes on.
    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    eval_in_tab(app, kTab, "setTimeout(() => { alert('one'); window.answered = true; }, 0); true");
    ASSERT_TRUE(eventually([&] { return !keyboard->others().empty(); })) << "the alert shows" << app.log();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(keyboard->press_in_dialog("Return"));
    EXPECT_TRUE(eventually([&] { return eval_in_tab(app, kTab, "window.answered === true") == true; }, 20s))
        << app.log();

    // A second start on the same folder cannot reach the first: its message shows over its own
    // window, and OK ends it.
    auto environment = environment_of(pid_t((*launcher::InstanceLock::read_owner(shown.home))["pid"].get<long long>()));
    ASSERT_EQ(environment.count("DBUS_SESSION_BUS_ADDRESS"), 0u);
    environment.erase("VINDO_BROWSER_TEST_WINDOW");
    std::atomic<pid_t> second = 0;
    Finished ended;
    std::thread run([&] {
        ended = run_program({ VINDO_BROWSER_EXE, "http://127.0.0.1:9/page2.html" }, environment, 120s,
            [&](pid_t pid) { second = pid; });
    });
    std::optional<Keyboard> blocked;
    EXPECT_TRUE(eventually([&] { return second != 0 && (blocked = Keyboard::of(second)).has_value(); }));
    EXPECT_TRUE(blocked && eventually([&] { return !blocked->others().empty(); })) << "the alert shows";
    std::this_thread::sleep_for(1s);
    if (blocked) {
        EXPECT_TRUE(blocked->press_in_dialog("Return"));
    }
    run.join();
    EXPECT_EQ(ended.status, 0) << ended.output;

    EXPECT_EQ(status(app)["state"], "running") << "the first copy goes on";
    ASSERT_TRUE(keyboard->press("ctrl+q"));
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
    EXPECT_EQ(app.log().find("object_path != NULL"), std::string::npos) << app.log();
}

} // namespace
} // namespace vindo::browser::test::pointer
