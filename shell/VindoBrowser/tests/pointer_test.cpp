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

TEST(DesktopPointer, HideOthersHidesTheAboutWindowToo)
{
    SKIP_WITHOUT_DISPLAY();
    // scripts/setup installs it: without it the set-up is broken, which is a failure, not a skip.
    ASSERT_EQ(std::system("command -v openbox >/dev/null 2>&1"), 0)
        << "openbox is not installed (scripts/setup installs it)";
    Shown shown;
    // Hiding a window takes a window manager.
    App app(shown.environment, { "sh", "-c", "openbox --sm-disable >/dev/null 2>&1 & exec \"$@\"", "sh" });
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto keyboard = keyboard_of(shown.home);
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    ASSERT_TRUE(choose(app, *keyboard, "Vindo Browser", "About Vindo Browser"));
    ASSERT_TRUE(eventually([&] { return keyboard->others().size() == 1; })) << "the about window shows";
    ASSERT_TRUE(keyboard->press("ctrl+alt+h"));
    EXPECT_TRUE(eventually([&] { return keyboard->others().empty(); }, 20s)) << keyboard->others().size();
    EXPECT_EQ(status(app)["visibleWindows"], 1) << "the main window stays";
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

TEST(DesktopPointer, ASecondStartWithoutASessionBusSaysSoAndEnds)
{
    SKIP_WITHOUT_DISPLAY();
    Shown shown;
    App app(shown.environment);
    ASSERT_TRUE(wait_service(app, "running")) << app.log();
    auto first = launcher::InstanceLock::read_owner(shown.home);
    ASSERT_TRUE(first && (*first)["pid"].is_number_integer());
    auto environment = environment_of(pid_t((*first)["pid"].get<long long>()));
    environment.erase("DBUS_SESSION_BUS_ADDRESS");
    environment.erase("VINDO_BROWSER_TEST_WINDOW");
    std::atomic<pid_t> second = 0;
    Finished ended;
    std::thread run([&] {
        ended = run_program({ VINDO_BROWSER_EXE, "http://127.0.0.1:9/page2.html" }, environment, 120s,
            [&](pid_t pid) { second = pid; });
    });
    // Its message shows over its own window; OK ends it.
    std::optional<Keyboard> keyboard;
    EXPECT_TRUE(eventually([&] { return second != 0 && (keyboard = Keyboard::of(second)).has_value(); }));
    EXPECT_TRUE(keyboard && eventually([&] { return !keyboard->others().empty(); })) << "the alert shows";
    std::this_thread::sleep_for(1s);
    if (keyboard) {
        EXPECT_TRUE(keyboard->press_in_dialog("Return"));
    }
    run.join();
    EXPECT_EQ(ended.status, 0) << ended.output;
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

} // namespace
} // namespace vindo::browser::test::pointer
