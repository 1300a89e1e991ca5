// The desktop application's menus and keys, and what a shown window does with the user's system:
// a page's prompt and confirm panels, the upload file chooser, notifications and the
// default-browser offer. The shown window runs on a virtual display, driven through the
// test-control lines; its panels are answered through their own widgets.
#include <gtk/gtk.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "LauncherCore/instance_lock.hpp"
#include "VindoBrowser/desktop_platform.hpp"
#include "app_env.hpp"
#include "support.hpp"

namespace vindo::browser::test {
namespace {

namespace fs = std::filesystem;

// The tests pick the tab's id themselves, so page events can be matched and scripts evaluated in
// it without reading an id back from the application.
const std::string kTab = "0D4A3C2B-1F2E-4A5B-8C6D-7E8F9A0B1C2D";

// A file that does not exist or cannot be opened reads as an empty string, so callers can poll for
// text in a file that has not been written yet.
std::string read_text(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parsing runs without exceptions, and a broken line becomes a discarded value that is not an
// object. A last line caught half-written is therefore skipped and picked up by the next call,
// which reads the whole file again.
std::vector<json> json_lines(const fs::path& file)
{
    std::vector<json> out;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);)
        if (auto parsed = json::parse(line, nullptr, false); parsed.is_object())
            out.push_back(parsed);
    return out;
}

// The application takes commands once its launch is done; a loaded machine can take a while.
void wait_until_listening(App& app)
{
    // A failed ASSERT returns from this helper alone, not from the test that called it. That is
    // why callers check HasFatalFailure() afterwards and return themselves.
    ASSERT_TRUE(app.command({ { "cmd", "status" } }, 180s)) << app.log();
}

// Opens a shown tab on the address and waits until it loaded.
void open_tab(App& app, const std::string& url)
{
    // The position is taken before the command is sent. A page.loaded that arrives before the wait
    // begins still counts, while loads from before this call do not.
    std::size_t from = app.lines().size();
    auto opened = app.command(
        { { "cmd", "message" },
            { "message", { { "type", "tab.open" }, { "tabId", kTab }, { "url", url }, { "show", true } } } },
        60s);
    ASSERT_TRUE(opened && (*opened)["result"] == true) << app.log();
    ASSERT_TRUE(app.wait_for(
        [](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == kTab; }, 60s, from))
        << app.log();
}

// The panel that opens over the window next.
std::optional<json> wait_panel(App& app)
{
    // An open panel shows as a non-null "result" in the reply. If none appears before the polling
    // gives up, the optional stays empty, and callers must assert on it before reading its fields.
    std::optional<json> panel;
    eventually([&] {
        auto reply = app.command({ { "cmd", "panel" } }, 60s);
        if (reply && reply->contains("result") && !(*reply)["result"].is_null())
            panel = (*reply)["result"];
        return panel.has_value();
    });
    return panel;
}

// The application ended on its own, with status 0 (its input still open).
bool wait_for_exit(App& app, std::chrono::milliseconds limit)
{
    return app.wait_exit(limit) == 0;
}

// A command that gets no reply counts as false, so an application that has stopped answering does
// not pass for one without a panel.
bool no_panel(App& app)
{
    auto reply = app.command({ { "cmd", "panel" } }, 60s);
    return reply && (*reply)["result"].is_null();
}

// One application serves the whole test, so the steps depend on each other. Menu commands come
// first and need no keyboard focus, then a tab is opened, then real key presses follow once the
// service runs and the interface has loaded. Control-Q has to come last because it ends the
// application.
TEST(DesktopMenus, KeysAndMenuItemsReachTheirActions)
{
    SKIP_WITHOUT_DISPLAY();
    // Declared before the server and the application, the directory is destroyed after them, so it
    // outlives the process that works inside it.
    TempDir root;
    auto environment = base_environment(root.path());
    fs::path home = root.path() / "home";
    // The home directory is kept in a variable because the instance lock is read from it later to
    // learn the application's process id.
    environment["VINDO_BROWSER_HOME"] = home.string();
    // Two pages are served so that the tab can build up a history; the Back and Forward keys are
    // tested by moving between them.
    HttpServer server({ { "/page.html", { "text/html", "", "<!doctype html><title>Page</title><p>text</p>" } },
        { "/next.html", { "text/html", "", "<!doctype html><title>Next</title><p>more text</p>" } } });
    App app(environment);
    wait_until_listening(app);
    if (HasFatalFailure())
        return;

    // Keys that the interface acts on are forwarded as named shortcuts, each bound to one action.
    const std::pair<const char*, const char*> shortcuts[] = {
        { "<Control>t", "newTab" },
        { "<Control><Shift>t", "reopenClosed" },
        { "<Control><Alt>t", "toggleTaskColumn" },
        { "<Control><Shift>grave", "newTerminal" },
        { "<Control><Shift>n", "newTask" },
        { "<Control><Shift>k", "knowledge" },
        { "<Control>k", "findTask" },
        { "<Control>w", "closeTab" },
        { "<Control><Alt>Up", "prevTask" },
        { "<Control><Alt>Down", "nextTask" },
    };
    // Each turn checks two things: which action the accelerator is bound to, from the reply, and
    // that the shortcut really reached the interface, from a bridge line logged after this turn's
    // starting point.
    for (const auto& [accel, name] : shortcuts) {
        std::size_t from = app.lines().size();
        auto reply = app.command({ { "cmd", "menu" }, { "accel", accel } }, 60s);
        ASSERT_TRUE(reply) << accel << app.log();
        // The whole object is compared, so a second action bound to the same key fails the test.
        // For "<Control>t" it must be exactly {"actions": ["app.shortcut::newTab"]}. The extra
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ((*reply)["result"], (json { { "actions", { std::string("app.shortcut::") + name } } })) << accel;
        auto sent = app.wait_for(
            [&](const json& line) { return bridge_of(line, "shortcut") && line["name"] == name; }, 60s, from);
        EXPECT_TRUE(sent) << accel;
    }

    // Keys of the shell's own items: one action each (Find keeps Control-F to itself).
    const std::pair<const char*, const char*> own[] = {
        { "<Control>f", "app.find" },
        { "<Control>p", "app.print" },
        { "<Control>l", "app.focus-location" },
        { "<Control>comma", "app.settings" },
        { "<Control>bracketleft", "app.back" },
        { "<Control>bracketright", "app.forward" },
    };
    for (const auto& [accel, action] : own) {
        auto reply = app.command({ { "cmd", "menu" }, { "accel", accel } }, 60s);
        ASSERT_TRUE(reply) << accel;
        EXPECT_EQ((*reply)["result"], (json { { "actions", { action } } })) << accel;
    }
    EXPECT_TRUE(app.wait_event("print", 60s)) << "headless, Print is reported instead of printed";
    // A key with no binding gives a plain false instead of an object with actions. A reply without
    // any "result" would give null here, which does not equal false, so it fails too.
    EXPECT_EQ(app.command({ { "cmd", "menu" }, { "accel", "<Control>j" } })->value("result", json()), false);
    // The window's keys. The editing keys stay with the field or page that has the keyboard (a
    // terminal page needs its Control-C); the menu only shows them.
    const std::pair<const char*, json> windowKeys[] = {
        { "<Control>m", json { { "actions", { "app.minimize" } } } },
        { "<Control>h", json { { "actions", { "app.hide" } } } },
        { "<Control><Alt>h", json { { "actions", { "app.hide-others" } } } },
        { "<Control>c", false },
        { "<Control>v", false },
        { "<Control>a", false },
        { "<Control>z", false },
    };
    // The expected value is a whole JSON value, so one loop covers both kinds: an object for keys
    // the window acts on, and false for editing keys that must stay unbound.
    for (const auto& [accel, expected] : windowKeys) {
        auto reply = app.command({ { "cmd", "menu" }, { "accel", accel } }, 60s);
        ASSERT_TRUE(reply) << accel;
        EXPECT_EQ((*reply)["result"], expected) << accel;
    }

    // The whole menu bar, in order, with its separators.
    auto titled = [](const char* title) { return json { { "title", title } }; };
    auto shown = [](const char* title, const char* accel) { return json { { "title", title }, { "accel", accel } }; };
    // JSON arrays compare by position, so an item that is moved, missing or added fails the
    // comparison, and so does a misplaced "-".
    json expectedMenu = json::array({
        { { "title", "Vindo Browser" },
            { "items",
                { titled("About Vindo Browser"), titled("Check for Updates\u2026"), "-", titled("Settings\u2026"),
                    titled("Make Vindo Browser your Default Browser\u2026"), "-", titled("Hide Vindo Browser"),
                    titled("Hide Others"), titled("Show All"), "-", titled("Quit Vindo Browser") } } },
        { { "title", "File" },
            { "items",
                { titled("New Tab"), titled("New Terminal Tab"), titled("New Task"), titled("Knowledge"), "-",
                    titled("Open Location\u2026"), titled("Close Tab"), titled("Reopen Closed Tab"), "-",
                    titled("Print\u2026") } } },
        { { "title", "Edit" },
            { "items",
                { shown("Undo", "<Primary>z"), shown("Redo", "<Primary><Shift>z"), shown("Cut", "<Primary>x"),
                    shown("Copy", "<Primary>c"), shown("Paste", "<Primary>v"), shown("Select All", "<Primary>a"), "-",
                    titled("Find\u2026"), titled("Find Task\u2026") } } },
        { { "title", "View" },
            { "items",
                { titled("Reload"), titled("Zoom In"), titled("Zoom Out"), titled("Actual Size"), "-",
                    titled("Toggle Task Column"), titled("Enter Full Screen") } } },
        { { "title", "History" },
            { "items", { titled("Back"), titled("Forward"), "-", titled("Previous Task"), titled("Next Task") } } },
        { { "title", "Window" },
            { "items", { titled("Minimize"), titled("Zoom"), "-", titled("Bring All to Front") } } },
    });
    auto listed = app.command({ { "cmd", "menu" }, { "list", true } });
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["result"], expectedMenu) << (*listed)["result"].dump(1);

    // Zoom keys: "=" zooms in as "+" does, "0" resets; the page's zoom shows in the status.
    open_tab(app, server.url("/page.html"));
    if (HasFatalFailure())
        return;
    // The steps build on each other from a zoom of 1.0: up to 1.1, up to 1.2, down to 1.1, then
    // reset to 1.0. Reordering the rows changes the expected values.
    const std::pair<const char*, double> zooms[]
        = { { "<Control>equal", 1.1 }, { "<Control>plus", 1.2 }, { "<Control>minus", 1.1 }, { "<Control>0", 1.0 } };
    for (const auto& [accel, expected] : zooms) {
        ASSERT_TRUE(app.command({ { "cmd", "menu" }, { "accel", accel } }));
        auto status = app.command({ { "cmd", "status" } });
        ASSERT_TRUE(status);
        // Tenths have no exact binary form and the zoom is reached in steps, so it is compared
        // within a small tolerance.
        EXPECT_NEAR((*status)["result"]["zoom"].get<double>(), expected, 1e-6) << accel;
    }

    // The editing items act on what has the keyboard: here a field in the page.
    ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "page" } }));
    // The page is given the keyboard first, then the script focuses the field inside it. The
    // closing "true" gives the evaluation a simple value in place of the undefined that focus()
    // returns.
    eval_in_tab(app, kTab,
        "document.body.insertAdjacentHTML('beforeend', '<textarea id=t>typed text</textarea>'); "
        "document.getElementById('t').focus(); true");
    auto field = [&] { return eval_in_tab(app, kTab, "document.getElementById('t').value"); };
    // Select All has to run before Cut, because with nothing selected Cut would leave the text in
    // place.
    for (const char* title : { "Select All", "Cut" })
        ASSERT_TRUE(app.command({ { "cmd", "menu" }, { "title", title } }));
    json text;
    // The field must be seen empty before Paste runs; otherwise the original text, never cut,
    // would pass for pasted text. The last value read is kept in "text" for the failure message.
    EXPECT_TRUE(eventually([&] { return (text = field()) == ""; }, 60s)) << text;
    ASSERT_TRUE(app.command({ { "cmd", "menu" }, { "title", "Paste" } }));
    EXPECT_TRUE(eventually([&] { return (text = field()) == "typed text"; }, 60s)) << text;

    // The same keys pressed on the keyboard, as a person types them: with Shift held the key
    // left of 1 arrives as "~", "+" is Shift and "=", and each press reaches its action once.
    ASSERT_TRUE(
        app.wait_for([](const json& line) { return is_event(line, "service") && line["state"] == "running"; }, 120s))
        << app.log();
    // The sign-in load ends by routing the interface to "/browser": Settings pressed before that
    // would be undone by it.
    ASSERT_TRUE(app.wait_event("ui.loaded", 120s)) << app.log();
    // The lock's owner record names the running application's process id, which the keyboard
    // helper takes to direct its key presses. The type is checked first because reading a
    // non-number as an integer would throw.
    auto owner = launcher::InstanceLock::read_owner(home);
    ASSERT_TRUE(owner && (*owner)["pid"].is_number_integer());
    auto keyboard = Keyboard::of(pid_t((*owner)["pid"].get<long long>()));
    ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
    // This position serves twice: for the page load just below, and as the start of the count of
    // shortcuts further down. It lies after the menu commands, so the shortcuts those sent are not
    // counted.
    std::size_t from = app.lines().size();
    // Navigating the same tab leaves the first page behind it in the history, which the
    // "ctrl+bracketleft" and "ctrl+bracketright" cases need.
    app.command({ { "cmd", "message" },
        { "message", { { "type", "tab.navigate" }, { "tabId", kTab }, { "url", server.url("/next.html") } } } });
    ASSERT_TRUE(app.wait_for(
        [](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == kTab; }, 60s, from))
        << app.log();
    // These are the same shortcuts as in the accelerator table above, written in xdotool's key
    // notation.
    const std::pair<const char*, const char*> pressed[] = {
        { "ctrl+t", "newTab" },
        { "ctrl+shift+t", "reopenClosed" },
        { "ctrl+alt+t", "toggleTaskColumn" },
        { "ctrl+shift+grave", "newTerminal" },
        { "ctrl+shift+n", "newTask" },
        { "ctrl+shift+k", "knowledge" },
        { "ctrl+k", "findTask" },
        { "ctrl+w", "closeTab" },
        { "ctrl+alt+Up", "prevTask" },
        { "ctrl+alt+Down", "nextTask" },
    };
    for (const auto& [keys, name] : pressed) {
        // The starting point is taken anew for each key. This wait shows that the key arrived at
        // least once; a repeated delivery is caught by the count after the loops.
        std::size_t before = app.lines().size();
        ASSERT_TRUE(keyboard->press(keys)) << keys;
        auto sent = app.wait_for(
            [&](const json& line) { return bridge_of(line, "shortcut") && line["name"] == name; }, 60s, before);
        EXPECT_TRUE(sent) << keys;
    }
    auto status_of = [&] {
        auto status = app.command({ { "cmd", "status" } });
        return status ? (*status)["result"] : json();
    };
    // The shell handles these keys itself, so their effect is looked for in the application's
    // status: each row pairs a key with the condition that shows it has worked.
    struct OwnKey {
        const char* keys;
        std::function<bool(const json& status)> done;
    };
    // Consecutive zoom rows expect different values, so a status left from the previous key cannot
    // satisfy the next one. The zoom starts at 1.0, where the menu's "<Control>0" left it.
    const OwnKey ownKeys[] = {
        { "ctrl+equal", [](const json& s) { return std::abs(s["zoom"].get<double>() - 1.1) < 1e-6; } },
        { "ctrl+plus", [](const json& s) { return std::abs(s["zoom"].get<double>() - 1.2) < 1e-6; } },
        { "ctrl+minus", [](const json& s) { return std::abs(s["zoom"].get<double>() - 1.1) < 1e-6; } },
        { "ctrl+0", [](const json& s) { return std::abs(s["zoom"].get<double>() - 1.0) < 1e-6; } },
        // Each step of history is done (loaded, the other way open) before the next key.
        { "ctrl+bracketleft",
            [&](const json& s) {
                return s["address"]["url"] == server.url("/page.html") && s["live"][0]["loading"] == false
                    && s["live"][0]["canGoForward"] == true;
            } },
        { "ctrl+bracketright",
            [&](const json& s) {
                return s["address"]["url"] == server.url("/next.html") && s["live"][0]["loading"] == false
                    && s["live"][0]["canGoBack"] == true;
            } },
        { "ctrl+comma",
            [](const json& s) {
                // Settings open in the interface and not in the tab, so the check looks at the
                // interface's own address.
                return s["uiURL"].get<std::string>().find("#/browser/settings") != std::string::npos;
            } },
        { "ctrl+f", [](const json& s) { return s["findVisible"] == true; } },
        { "ctrl+l", [](const json& s) { return s["address"]["editing"] == true; } },
    };
    for (const auto& key : ownKeys) {
        // Find searches the page when the page has the keyboard.
        if (std::string(key.keys) == "ctrl+f") {
            ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "page" } }));
        }
        ASSERT_TRUE(keyboard->press(key.keys)) << key.keys;
        json last;
        // The last status is kept outside the lambda, so a failure prints the state the
        // application was stuck in.
        EXPECT_TRUE(eventually([&] { return key.done(last = status_of()); }, 60s)) << key.keys << " " << last;
    }
    for (const auto& [keys, event] : { std::pair { "ctrl+p", "print" } }) {
        // The menu part of this test already caused a "print" event. Without a fresh starting
        // point that old line would satisfy the wait.
        std::size_t before = app.lines().size();
        ASSERT_TRUE(keyboard->press(keys)) << keys;
        EXPECT_TRUE(app.wait_for([&](const json& line) { return is_event(line, event); }, 60s, before)) << keys;
    }
    // The tab has loaded pages before, so just a page.loaded logged after this point proves a
    // reload.
    std::size_t beforeReload = app.lines().size();
    ASSERT_TRUE(keyboard->press("ctrl+r"));
    EXPECT_TRUE(app.wait_for(
        [](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == kTab; }, 30s, beforeReload))
        << "Control-R reloads the page";
    // Each key reached its action once.
    std::map<std::string, int> sent;
    // The loop runs over a copy of the log taken once, after the other keys were pressed, which
    // gives a late duplicate time to show up. A key delivered twice counts 2, and one never
    // delivered counts 0 through the map's default.
    auto lines = app.lines();
    for (std::size_t i = from; i < lines.size(); ++i)
        if (bridge_of(lines[i], "shortcut"))
            sent[lines[i]["name"]]++;
    for (const auto& [keys, name] : pressed)
        EXPECT_EQ(sent[name], 1) << keys;

    // Items found by their titles run the same actions; headless, the default-browser offer is
    // refused and the system is left alone.
    auto item = app.command({ { "cmd", "menu" }, { "title", "New Task" } });
    ASSERT_TRUE(item);
    EXPECT_EQ((*item)["result"], (json { { "action", "app.shortcut" }, { "target", "newTask" } }));
    from = app.lines().size();
    auto offer = app.command({ { "cmd", "menu" }, { "title", "Make Vindo Browser your Default Browser\u2026" } });
    ASSERT_TRUE(offer);
    EXPECT_EQ((*offer)["result"], (json { { "action", "app.make-default" } }));
    EXPECT_TRUE(app.wait_for([](const json& line) { return is_event(line, "default.refused"); }, 60s, from));
    EXPECT_FALSE(fs::exists(root.path() / "config" / "mimeapps.list"));
    EXPECT_EQ(app.command({ { "cmd", "menu" }, { "title", "No Such Item" } })->value("result", json()), false);
    EXPECT_TRUE(no_panel(app)) << "headless runs show no panels";

    // Control-Q quits: the service stops and the application ends.
    ASSERT_TRUE(keyboard->press("ctrl+q"));
    EXPECT_TRUE(wait_for_exit(app, 60s)) << app.log();
    // The process has already ended, so the line should be in the log by now and a short limit is
    // enough.
    EXPECT_TRUE(
        app.wait_for([](const json& line) { return is_event(line, "service") && line["state"] == "stopped"; }, 1s));
}

// The steps share one window and one tab. Each panel is opened, inspected and answered before the
// next step starts, because the "panel" command reports a single panel and a leftover one would be
// taken for the next.
TEST(DesktopShownWindow, PanelsNotificationsAndTheDefaultBrowser)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    auto environment = shown_window_environment(root.path());
    fs::path uploads = root.path() / "uploads";
    fs::create_directories(uploads);
    // The files have to exist on disk for the chooser to select them; the checks use their names
    // and not their contents.
    for (const char* name : { "a.txt", "b.txt", "c.txt" })
        std::ofstream(uploads / name) << name;
    // The fake notification service gets this path on its command line, and the test reads the
    // calls it received back from there, one JSON object per line.
    fs::path notifications = root.path() / "notifications.jsonl";
    HttpServer server({ { "/form.html",
        { "text/html", "",
            "<!doctype html><title>Form</title><input id=many type=file multiple><input id=one type=file>" } } });

    App app(environment, { VINDO_FAKE_NOTIFICATIONS, notifications.string() });
    wait_until_listening(app);
    if (HasFatalFailure())
        return;
    open_tab(app, server.url("/form.html"));
    if (HasFatalFailure())
        return;

    // A page's prompt and confirm panels: the host as the message, the page's text below, the
    // field holding the default text and taking the keyboard; the page gets what was answered.
    struct DialogCase {
        // The script is run in the page, the answer becomes the panel.answer command once "cmd" is
        // added, and the expected value is what the script's call must return.
        const char* script;
        json answer;
        json expected;
    };
    // Buttons are numbered in the order the panel lists them: 0 is OK and 1 is Cancel. Cancelling
    // a prompt gives null even when text was entered, while OK on an empty field gives an empty
    // string. Enter without new text returns the default, "Ada".
    const DialogCase dialogs[] = {
        { "prompt('Your name?', 'Ada')", { { "text", "Grace" }, { "button", 0 } }, "Grace" },
        { "prompt('Your name?', 'Ada')", { { "text", "Grace" }, { "button", 1 } }, nullptr },
        { "prompt('Your name?', 'Ada')", { { "enter", true } }, "Ada" },
        { "prompt('Your name?')", { { "text", "" }, { "button", 0 } }, "" },
        { "confirm('Your name?')", { { "button", 0 } }, true },
        { "confirm('Your name?')", { { "button", 1 } }, false },
    };
    for (const auto& dialog : dialogs) {
        std::string script = dialog.script;
        // prompt() and confirm() block the page's script until they are answered. Run directly,
        // they would hold up this evaluation, and the test could never go on to answer them; the
        // timer lets it return first. 'pending' differs from every expected answer, including
        // null, false and the empty string.
        eval_in_tab(
            app, kTab, "window.answer = 'pending'; setTimeout(() => { window.answer = " + script + "; }, 0); true");
        auto panel = wait_panel(app);
        ASSERT_TRUE(panel) << script << app.log();
        bool prompt = script.rfind("prompt", 0) == 0;
        // A confirm panel is reported with the kind "alert"; "prompt" is for the panel with a text
        // field.
        EXPECT_EQ((*panel)["kind"], prompt ? "prompt" : "alert") << script;
        EXPECT_EQ((*panel)["message"], "127.0.0.1") << script;
        EXPECT_EQ((*panel)["informative"], "Your name?") << script;
        EXPECT_EQ((*panel)["buttons"], (json { "OK", "Cancel" })) << script;
        if (prompt) {
            // "Ada" occurs in a script just as the default text, so a prompt without it must open
            // with an empty field.
            EXPECT_EQ((*panel)["text"], script.find("Ada") != std::string::npos ? "Ada" : "") << script;
            EXPECT_EQ((*panel)["fieldFocused"], true) << script;
        }
        // The table is const, so the answer is copied before the command's name is added to it.
        json command = dialog.answer;
        command["cmd"] = "panel.answer";
        auto answered = app.command(command);
        ASSERT_TRUE(answered && (*answered)["result"] == true) << script << " " << dialog.answer;
        json result;
        // The page stores the answer after the panel has closed, so the value is polled until it
        // is no longer the marker.
        EXPECT_TRUE(eventually([&] { return (result = eval_in_tab(app, kTab, "window.answer")) != "pending"; }))
            << script;
        EXPECT_EQ(result, dialog.expected) << script << " " << dialog.answer;
        EXPECT_TRUE(no_panel(app));
    }

    // Uploads: the chooser picks one file or several as the page's field allows; cancelling
    // chooses none.
    auto chosen = [&](const char* field) {
        return eval_in_tab(app, kTab,
            std::string("Array.from(document.getElementById('") + field + "').files).map(f => f.name).join(',')");
    };
    struct UploadCase {
        const char* field;
        std::vector<std::string> files;
        int button;
        const char* expected;
    };
    // The chooser lists Cancel first, so here 0 cancels and 1 opens, the reverse of the prompt
    // panels. The cancelled case runs while the field is still empty, which is what lets it expect
    // an empty string.
    const UploadCase uploadCases[] = {
        { "many", { "a.txt", "c.txt" }, 0, "" },
        { "many", { "a.txt", "c.txt" }, 1, "a.txt,c.txt" },
        { "one", { "b.txt" }, 1, "b.txt" },
    };
    for (const auto& upload : uploadCases) {
        eval_in_tab(app, kTab, std::string("document.getElementById('") + upload.field + "').click(); true");
        auto panel = wait_panel(app);
        ASSERT_TRUE(panel) << upload.field << app.log();
        EXPECT_EQ((*panel)["kind"], "files");
        EXPECT_EQ((*panel)["multiple"], std::string(upload.field) == "many");
        EXPECT_EQ((*panel)["buttons"], (json { "Cancel", "Open" }));
        // Full paths are sent along with Open; a cancelled case sends an empty array. The page
        // still sees names alone: "a.txt,c.txt" for the two paths.
        json files = json::array();
        if (upload.button == 1)
            for (const auto& name : upload.files)
                files.push_back((uploads / name).string());
        auto answered
            = app.command({ { "cmd", "panel.answer" }, { "files", files }, { "button", upload.button } }, 60s);
        ASSERT_TRUE(answered && (*answered)["result"] == true) << upload.field << app.log();
        json result;
        EXPECT_TRUE(eventually([&] { return (result = chosen(upload.field)) == upload.expected; })) << result;
    }
    // Only a panel that is open can be answered.
    EXPECT_EQ(app.command({ { "cmd", "panel.answer" }, { "button", 0 } })->value("result", json()), false);

    // Notifications go to the desktop's notification service; one tag is one notification, and a
    // click reaches the interface with the tag.
    auto notify = [&](const std::string& title, const std::string& body, const std::string& tag) {
        return app.command({ { "cmd", "message" },
            { "message", { { "type", "notify" }, { "title", title }, { "body", body }, { "tag", tag } } } });
    };
    // Each poll reads the log from the start, so the list is cleared first or calls would be
    // counted twice. On a timeout it returns what it found, and the caller's exact size check then
    // fails for too few calls as well as too many.
    auto notified = [&](std::size_t count) {
        std::vector<json> calls;
        eventually([&] {
            calls.clear();
            for (auto& line : json_lines(notifications))
                if (line["call"] == "Notify")
                    calls.push_back(line);
            return calls.size() >= count;
        });
        return calls;
    };
    ASSERT_TRUE(notify("Build done", "All green", "build"));
    auto calls = notified(1);
    ASSERT_EQ(calls.size(), 1u) << app.log();
    EXPECT_EQ(calls[0]["summary"], "Build done");
    EXPECT_EQ(calls[0]["body"], "All green");
    // In the desktop notification protocol a replaced id of 0 means a new notification.
    EXPECT_EQ(calls[0]["replaces"], 0);
    // The toolkit learns the first one's number from the service's answer, a moment after the call.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(notify("Build done again", "Still green", "build"));
    calls = notified(2);
    ASSERT_EQ(calls.size(), 2u) << app.log();
    EXPECT_EQ(calls[1]["summary"], "Build done again");
    EXPECT_EQ(calls[1]["replaces"], calls[0]["id"]) << "a second notification with the same tag replaces the first";
    std::size_t from = app.lines().size();
    ASSERT_TRUE(notify("Tap", "click me", "tap"));
    // The test sends no click of its own; after posting, it waits for the one that comes back
    // through the notification service.
    auto clicked = app.wait_for([](const json& line) { return bridge_of(line, "notification.clicked"); }, 30s, from);
    ASSERT_TRUE(clicked) << app.log();
    EXPECT_EQ((*clicked)["tag"], "tap");
    for (const auto& line : app.lines())
        EXPECT_FALSE(is_event(line, "notification")) << "a shown window posts, it does not report: " << line;

    // The default-browser offer asks first; "Cancel" changes nothing, "Make Default" makes the
    // application the handler of web links.
    fs::path mimeapps = root.path() / "config" / "mimeapps.list";
    fs::path entry = root.path() / "data" / "applications" / "vindo-browser.desktop";
    // Cancel (1) must come before Make Default (0): once the change is made the files exist, and
    // it could no longer be shown that cancelling writes nothing.
    for (int button : { 1, 0 }) {
        auto offer = app.command({ { "cmd", "menu" }, { "title", "Make Vindo Browser your Default Browser\u2026" } });
        ASSERT_TRUE(offer && (*offer)["result"].is_object());
        auto panel = wait_panel(app);
        ASSERT_TRUE(panel) << app.log();
        EXPECT_EQ((*panel)["message"], "Make Vindo Browser your default browser?");
        EXPECT_EQ((*panel)["informative"], "Links opened in other apps will open in Vindo Browser.");
        EXPECT_EQ((*panel)["buttons"], (json { "Make Default", "Cancel" }));
        auto answered = app.command({ { "cmd", "panel.answer" }, { "button", button } }, 60s);
        ASSERT_TRUE(answered && (*answered)["result"] == true);
        if (button == 1) {
            // There is no event to wait for when nothing should happen, so an unwanted write is
            // given half a second to appear.
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(fs::exists(mimeapps));
            EXPECT_FALSE(fs::exists(entry));
        }
    }
    // The files are written some time after the panel is answered. Until then the missing list
    // reads as empty text and the search goes on.
    ASSERT_TRUE(eventually([&] {
        return read_text(mimeapps).find("x-scheme-handler/https=vindo-browser.desktop") != std::string::npos;
    })) << "panel: "
        << app.command({ { "cmd", "panel" } })->dump() << "\n"
        << app.log();
    std::string defaults = read_text(mimeapps);
    EXPECT_NE(defaults.find("x-scheme-handler/http=vindo-browser.desktop"), std::string::npos) << defaults;
    std::string desktop = read_text(entry);
    // The entry must name the resolved path of the executable, with symbolic links followed, so
    // the expected path is made canonical too. "%u" marks where a launcher puts the link.
    EXPECT_NE(desktop.find("Exec=" + fs::canonical(VINDO_BROWSER_EXE).string() + " %u"), std::string::npos) << desktop;
    EXPECT_TRUE(no_panel(app)) << "a change that worked shows no alert";

    // This is the other way to end the application: closing its input, where the menu test presses
    // Control-Q. It must also exit with status 0.
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
}

// Each path is written into an entry and read back through the layers a launcher applies, in the
// same order: key-file escapes, then shell quoting, then percent codes. The result must be the
// original path.
TEST(DesktopEntry, TheExecutablePathReadsBackAsOneArgument)
{
    // The paths cover a plain name, spaces, the characters that need escaping inside double
    // quotes, a percent sign, a line break, a tab and other shell characters.
    const char* paths[] = {
        "/usr/bin/vindo-browser",
        "/opt/My Apps/Vindo Browser",
        "/odd/\"quoted\" $HOME `x` back\\slash/100%/vindo",
        "/line\nbreak/vindo",
        "/tabs\tand 'single' <more>;|&*?#()~/vindo",
    };
    for (std::string path : paths) {
        std::string line = "[Desktop Entry]\nExec=" + desktop_exec_argument(path) + " %u\n";
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(file, line.data(), line.size(), G_KEY_FILE_NONE, nullptr)) << line;
        // Reading the string undoes the key file's own escapes, such as "\\n" for a line break.
        // Written raw, a line break would end the Exec line early. The returned string belongs to
        // the caller.
        char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        ASSERT_NE(exec, nullptr) << line;
        int argc = 0;
        char** argv = nullptr;
        // This splits and unquotes as a shell does but expands nothing, so $HOME and the backticks
        // must come back as plain text.
        ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
        // Bad quoting shows up in the count: "/opt/My Apps/Vindo Browser" left unquoted would
        // split into three words and give 4 arguments with "%u", not 2.
        ASSERT_EQ(argc, 2) << exec;
        // Launchers turn "%%" into "%" and put the link in place of "%u".
        std::string first = argv[0];
        // Each pair loses one sign and the search goes on behind the one that stays, so
        // "100%%/vindo" becomes "100%/vindo" and "%%%%" would become "%%", not "%".
        for (auto at = first.find("%%"); at != std::string::npos; at = first.find("%%", at + 1))
            first.erase(at, 1);
        EXPECT_EQ(first, path) << exec;
        EXPECT_STREQ(argv[1], "%u");
        g_strfreev(argv);
        g_free(exec);
        g_key_file_free(file);
    }
    // A plain path is written as it is.
    EXPECT_EQ(desktop_exec_argument("/usr/bin/vindo-browser"), "/usr/bin/vindo-browser");
}

} // namespace
} // namespace vindo::browser::test
