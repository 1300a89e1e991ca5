/*
 * Runs the browser's desktop application on GTK: launch() builds the controller, page policy and
 * menu, shows the window, takes the data folder's lock and, holding it, starts the service
 * supervisor. A running service leads through serviceStateChanged() and a login link to loading
 * the interface. Menu items, bound keys and test commands meet in the same GTK actions, which end
 * in menuAction() or sendShortcut(). Quitting passes from requestQuit() through stopForQuit() to
 * finishTermination(), which releases the lock. Callbacks that may run late carry a weak reference
 * to alive_ and do nothing once the destructor has reset it.
 */
#include "VindoBrowser/desktop_app.hpp"

#include <csignal>
#include <filesystem>
#include <unistd.h>

#include <glib-unix.h>

#include "LauncherCore/service_command.hpp"
#include "VindoBrowser/desktop_panels.hpp"
#include "VindoBrowser/desktop_store.hpp"
#include "VindoBrowser/desktop_web_view.hpp"
#include "VindoBrowser/desktop_window.hpp"
#include "VindoBrowser/icon_fetch.hpp"

namespace vindo::browser {

using namespace browser_core;
using json = nlohmann::json;

namespace {

// Joins several lambdas into one object with all their call operators, so std::visit picks the
// handler by the state's type. A generic lambda among them takes the types that have no handler of
// their own.
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// GLib's folder follows XDG_CONFIG_HOME and is otherwise ~/.config. launch() uses this path just
// for runs with a display, so headless runs leave the user's preferences alone.
std::string config_file()
{
    return std::string(g_get_user_config_dir()) + "/" + kProgramName + "/preferences.json";
}

// One row of a menu table, read by submenu() to build the shown menu and by accelerators() to bind
// its key. The action is stored without its "app." prefix, which both functions add: "shortcut"
// with the target "newTab" becomes app.shortcut::newTab.
struct MenuItem {
    const char* label; // nullptr: a separator
    const char* action; // "app.…"
    const char* target; // the shortcut name for "app.shortcut", else nullptr
    const char* accel; // GTK accelerator, or nullptr
    // The key is shown but left to the focused widget or page, which handle it themselves (the
    // application's keys would take it from them first: a terminal page's Control-C, say).
    bool shown_only = false;
};

// The null label alone marks a separator; both readers of the tables test it before they touch the
// other fields.
constexpr MenuItem kSeparator = { nullptr, nullptr, nullptr, nullptr };

// The desktop has no services menu, and no application may hide another's windows: "Hide Others"
// hides this application's other windows.
const MenuItem kAppMenu[] = {
    { "About Vindo Browser", "about", nullptr, nullptr },
    { "Check for Updates\u2026", "check-updates", nullptr, nullptr },
    kSeparator,
    { "Settings\u2026", "settings", nullptr, "<Primary>comma" },
    { "Make Vindo Browser your Default Browser\u2026", "make-default", nullptr, nullptr },
    kSeparator,
    { "Hide Vindo Browser", "hide", nullptr, "<Primary>h" },
    { "Hide Others", "hide-others", nullptr, "<Primary><Alt>h" },
    { "Show All", "show-all", nullptr, nullptr },
    kSeparator,
    { "Quit Vindo Browser", "quit", nullptr, "<Primary>q" },
};
// Rows with the action "shortcut" are passed on to the interface by their target name, through
// sendShortcut(). The other rows are carried out by menuAction(), and their names must also stand
// in the list in installMenu().
const MenuItem kFileMenu[] = {
    { "New Tab", "shortcut", "newTab", "<Primary>t" },
    { "New Terminal Tab", "shortcut", "newTerminal", "<Control><Shift>grave" },
    { "New Task", "shortcut", "newTask", "<Primary><Shift>n" },
    { "Knowledge", "shortcut", "knowledge", "<Primary><Shift>k" },
    kSeparator,
    { "Open Location\u2026", "focus-location", nullptr, "<Primary>l" },
    { "Close Tab", "shortcut", "closeTab", "<Primary>w" },
    { "Reopen Closed Tab", "shortcut", "reopenClosed", "<Primary><Shift>t" },
    kSeparator,
    { "Print\u2026", "print", nullptr, "<Primary>p" },
};
// The rows ending in true show their key without binding it, so Control-C reaches the focused
// widget or page. Choosing such a row with the pointer still runs its action, which arrives in
// editCommand().
const MenuItem kEditMenu[] = {
    { "Undo", "edit-undo", nullptr, "<Primary>z", true },
    { "Redo", "edit-redo", nullptr, "<Primary><Shift>z", true },
    { "Cut", "edit-cut", nullptr, "<Primary>x", true },
    { "Copy", "edit-copy", nullptr, "<Primary>c", true },
    { "Paste", "edit-paste", nullptr, "<Primary>v", true },
    { "Select All", "edit-select-all", nullptr, "<Primary>a", true },
    kSeparator,
    { "Find\u2026", "find", nullptr, "<Primary>f" },
    { "Find Task\u2026", "shortcut", "findTask", "<Primary>k" },
};
// The key given here for Zoom In is bound first and then replaced in installMenu() by a list that
// contains it and one more.
const MenuItem kViewMenu[] = {
    { "Reload", "reload", nullptr, "<Primary>r" },
    { "Zoom In", "zoom-in", nullptr, "<Primary>plus" },
    { "Zoom Out", "zoom-out", nullptr, "<Primary>minus" },
    { "Actual Size", "zoom-reset", nullptr, "<Primary>0" },
    kSeparator,
    { "Toggle Task Column", "shortcut", "toggleTaskColumn", "<Primary><Alt>t" },
    // Command-Control-F would be Control-F here, which Find already takes.
    { "Enter Full Screen", "full-screen", nullptr, "F11" },
};
const MenuItem kHistoryMenu[] = {
    { "Back", "back", nullptr, "<Primary>bracketleft" },
    { "Forward", "forward", nullptr, "<Primary>bracketright" },
    kSeparator,
    { "Previous Task", "shortcut", "prevTask", "<Primary><Alt>Up" },
    { "Next Task", "shortcut", "nextTask", "<Primary><Alt>Down" },
};
const MenuItem kWindowMenu[] = {
    { "Minimize", "minimize", nullptr, "<Primary>m" },
    { "Zoom", "zoom-window", nullptr, nullptr },
    kSeparator,
    { "Bring All to Front", "bring-all-to-front", nullptr, nullptr },
};

// Separators are the borders between sections.
template <std::size_t N> GMenu* submenu(const MenuItem (&items)[N])
{
    // The result is a new reference that the caller must release. Rows collect in the current
    // section, and each separator closes it and opens the next, so the history table yields two
    // sections: Back and Forward, then Previous Task and Next Task.
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
    };
    for (const auto& item : items) {
        if (!item.label) {
            close_section();
            section = g_menu_new();
            continue;
        }
        std::string action = std::string("app.") + item.action;
        GMenuItem* entry = g_menu_item_new(item.label, nullptr);
        // The new string variant has a floating reference that the menu item takes over, so it
        // needs no release here.
        if (item.target)
            g_menu_item_set_action_and_target_value(entry, action.c_str(), g_variant_new_string(item.target));
        else
            g_menu_item_set_action_and_target_value(entry, action.c_str(), nullptr);
        // An unbound key is unknown to GTK's accelerator table, so it is written on the item
        // itself to be displayed. Bound keys need no such attribute.
        if (item.accel && item.shown_only)
            g_menu_item_set_attribute(entry, "accel", "s", item.accel);
        g_menu_append_item(section, entry);
        g_object_unref(entry);
    }
    // The last section has no separator after it, so it has to be closed here or its rows would be
    // missing from the menu.
    close_section();
    return menu;
}

template <std::size_t N> void accelerators(GtkApplication* application, const MenuItem (&items)[N])
{
    // Separators, rows without a key and shown-only rows are passed over, so those keys stay with
    // whatever widget has the keyboard.
    for (const auto& item : items) {
        if (!item.label || !item.accel || item.shown_only)
            continue;
        // GTK's detailed form puts the target after "::", as in app.shortcut::closeTab, so one
        // action can have a different key for each target.
        std::string detailed = std::string("app.") + item.action;
        if (item.target)
            detailed += std::string("::") + item.target;
        const char* accels[] = { item.accel, nullptr };
        gtk_application_set_accels_for_action(application, detailed.c_str(), accels);
    }
}

// The menu as its titles, with "-" for each separator and the key beside an item.
json describe_menu(GMenuModel* model, bool* first_section)
{
    // The flag is shared by the recursive calls on one menu, so "-" lands between sections and not
    // before the first. The history menu gives Back, Forward, "-", Previous Task, Next Task. A
    // null model gives an empty array.
    json out = json::array();
    for (int i = 0; model && i < g_menu_model_get_n_items(model); ++i) {
        // A section is no entry of its own: its rows are added to the surrounding list. The link
        // comes back as a new reference, which is released after the recursion.
        if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
            if (!*first_section)
                out.push_back("-");
            *first_section = false;
            for (auto& entry : describe_menu(section, first_section))
                out.push_back(entry);
            g_object_unref(section);
            continue;
        }
        char* label = nullptr;
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        json entry = { { "title", label ? label : "" } };
        g_free(label);
        // This attribute is present just on the shown-only rows, because submenu() writes it for
        // no others. What a bound key runs can be asked through menuCommand() with "accel".
        char* accel = nullptr;
        if (g_menu_model_get_item_attribute(model, i, "accel", "s", &accel))
            entry["accel"] = accel;
        g_free(accel);
        if (GMenuModel* inner = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU)) {
            // A submenu starts its own list, so it needs a fresh flag. With the outer one, its
            // first section could get a "-" in front.
            bool first = true;
            entry["items"] = describe_menu(inner, &first);
            g_object_unref(inner);
        }
        out.push_back(entry);
    }
    return out;
}

// Asks the file manager over the session bus to show the file, and opens the containing folder if
// there is no bus, no valid address for the path or no reply. The call blocks the caller, for 2000
// milliseconds at the longest once it has been sent.
void reveal_file(const std::string& path)
{
    // The file manager's common interface selects the file; without one the folder opens.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    bool shown = false;
    if (bus && uri) {
        const char* uris[] = { uri, nullptr };
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (reply) {
            shown = true;
            g_variant_unref(reply);
        }
        // The error text is dropped because a failed call is answered by the fallback below, which
        // depends on "shown" alone.
        g_clear_error(&error);
    }
    if (!shown) {
        char* folder = g_path_get_dirname(path.c_str());
        char* folder_uri = g_filename_to_uri(folder, nullptr, nullptr);
        if (folder_uri)
            open_with_desktop(folder_uri, nullptr);
        g_free(folder_uri);
        g_free(folder);
    }
    g_free(uri);
    if (bus)
        g_object_unref(bus);
}

// Cancels every dialog of the application but its main window; whether there was one.
bool close_dialogs(DesktopWindow* main)
{
    // The dialogs are gathered before one is answered, because a response can destroy a window and
    // change the list being walked. Each list item comes with a reference: it is kept for a dialog
    // until that has been answered and released at once for other windows.
    GListModel* toplevels = gtk_window_get_toplevels();
    std::vector<GtkWindow*> dialogs;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        if ((!main || window != main->window()) && GTK_IS_DIALOG(window))
            dialogs.push_back(window);
        else
            g_object_unref(window);
    }
    // The reference taken above keeps the dialog valid during its response, even if a response
    // handler destroys the window.
    for (GtkWindow* dialog : dialogs) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(dialog);
    }
    return !dialogs.empty();
}

} // namespace

// Derives the application's id from its data folder, so the same folder gives the same id and
// different folders give different ones. The id is the default one followed by ".f" and the first
// 20 hexadecimal digits of the SHA-256 of the folder's path.
std::string application_id(const BrowserSettings& settings)
{
    // One folder is one text whether it exists yet or not, and however it was written: a trailing
    // "/" survives the resolving of a folder that does not exist yet.
    auto without_trailing_slash = [](std::filesystem::path path) {
        // Normalising turns "/a/b/../c/" into "/a/c/", which has no file name, and the parent step
        // then gives "/a/c". The root "/" has no relative part and is left as it is.
        path = path.lexically_normal();
        if (!path.has_filename() && path.has_relative_path())
            path = path.parent_path();
        return path;
    };
    std::filesystem::path home = without_trailing_slash(settings.dataHome());
    std::error_code ec;
    // Resolves symbolic links in the part of the path that exists, so a link and its target give
    // one id. If that fails, the path is used as it was written.
    std::filesystem::path folder = std::filesystem::weakly_canonical(home, ec);
    std::string text = without_trailing_slash(ec ? home : folder).string();
    char* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), gssize(text.size()));
    // A bus name's element may not start with a digit.
    std::string id = std::string(kDefaultBundleID) + ".f" + std::string(digest).substr(0, 20);
    g_free(digest);
    return id;
}

// Holds the application so that its main loop keeps running without a window, and turns
// termination requests into requestQuit(). Reports are switched on for headless runs and for tests
// that drive the shown window. The rest waits for launch(), so until then controller_ is empty and
// the other methods have to check for it.
DesktopApp::DesktopApp(GtkApplication* application, BrowserSettings settings)
    : application_(application)
    , settings_(std::move(settings))
    , report_(settings_.headless() || settings_.testDrivesWindow())
    , platform_(new DesktopPlatform(application))
{
    std::weak_ptr<int> alive = alive_;
    platform_->onTerminate = [this, alive] {
        if (alive.lock())
            requestQuit();
    };
    g_application_hold(G_APPLICATION(application_));
    // Remembers that a hold is outstanding, so that the two places that release it cannot do so
    // twice.
    held_ = true;
    // GLib delivers these signals from the main loop and not inside a signal handler, so
    // requestQuit() may use GTK. The source stays installed, so a second signal calls
    // requestQuit() again, which then quits at once.
    for (int signal : { SIGTERM, SIGINT, SIGHUP }) {
        signal_sources_[signals_++] = g_unix_signal_add(
            signal,
            +[](gpointer self) -> gboolean {
                static_cast<DesktopApp*>(self)->requestQuit();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
}

// The signal sources go first, as their callbacks hold a bare pointer to this object. The hooks
// that web views share are cleared before the controller and policy they lead to are destroyed.
DesktopApp::~DesktopApp()
{
    for (int i = 0; i < signals_; ++i)
        g_source_remove(signal_sources_[i]);
    *alive_ = 1;
    // From here the weak references held by pending callbacks no longer lock, so a late dialog
    // answer or idle call returns without touching this object.
    alive_.reset();
    if (control_)
        control_->detach();
    DesktopWebView::set_policy(nullptr);
    DesktopWebView::set_view_gone({});
    if (supervisor_)
        supervisor_->on_change = nullptr;
    // The weak pointer registered in menuAction() sets about_ to null when the window is destroyed
    // elsewhere, so it is not destroyed a second time here.
    if (about_)
        gtk_window_destroy(about_);
    controller_.reset();
    policy_.reset();
    if (icons_) {
        // Requests still under way are cancelled before this reference to the session is given up.
        soup_session_abort(icons_);
        g_object_unref(icons_);
    }
}

// Builds the parts in the order they depend on each other and shows the window before the service
// is up. It ends early in three cases: a headless run without its own home quits, while a failed
// lock and a folder already in use leave the supervisor uncreated, so no service starts.
void DesktopApp::launch()
{
    const bool headless = settings_.headless();
    report_.emit("boot", { { "headless", headless } });
    if (headless && !settings_.hasExplicitHome()) {
        // A headless run never falls back to the user's own data folder.
        report_.emit("fatal", { { "message", kFatalNoHome } });
        // This path does not go through finishTermination(), so the hold from the constructor is
        // released here.
        if (held_) {
            held_ = false;
            g_application_release(G_APPLICATION(application_));
        }
        g_application_quit(G_APPLICATION(application_));
        return;
    }
    // Headless runs get preferences without the file store, so they neither read nor change the
    // user's file.
    preferences_ = headless
        ? std::make_unique<BrowserPreferences>()
        : std::make_unique<BrowserPreferences>(std::make_unique<JsonFilePreferenceStore>(config_file()));
    controller_ = std::make_unique<BrowserController>(*platform_, settings_, *preferences_, report_);
    std::weak_ptr<int> alive = alive_;
    // Closing the main window counts as a request to quit the whole application, with the same
    // orderly stop as the menu's Quit.
    controller_->onWindowClose = [this, alive] {
        if (alive.lock())
            requestQuit();
    };
    controller_->onNotify = [this, alive](const json& fields) {
        if (alive.lock())
            requestNotification(fields);
    };

    icons_ = make_icon_session();
    // These hooks let page code open panels without knowing the toolkit. Each panel is opened with
    // the web view that asked for it, and that view is the key by which its panels are dismissed
    // when it goes away.
    PolicyHooks hooks;
    // While quitting, a page's panel is answered as dismissed at once: nobody is there to see it.
    hooks.choose = [this](const WebView& owner, const std::string& message, const std::string& informative,
                       std::vector<std::string> buttons, std::function<void(int)> completion) {
        // The completion is called even though no panel opens, so the caller still gets its
        // answer: -1 here and an empty optional in the two hooks below.
        if (quitting_)
            return completion(-1);
        platform_->panels().choose(DesktopPlatform::parent_of(controller_->window()), message, informative,
            std::move(buttons), std::move(completion), &owner);
    };
    hooks.prompt = [this](const WebView& owner, const std::string& message, const std::string& informative,
                       const std::string& text, std::function<void(std::optional<std::string>)> completion) {
        if (quitting_)
            return completion(std::nullopt);
        platform_->panels().prompt(DesktopPlatform::parent_of(controller_->window()), message, informative, text,
            std::move(completion), &owner);
    };
    hooks.chooseFiles = [this](const WebView& owner, bool multiple, bool directories,
                            std::function<void(std::optional<std::vector<std::string>>)> chosen) {
        if (quitting_)
            return chosen(std::nullopt);
        platform_->panels().chooseFiles(
            DesktopPlatform::parent_of(controller_->window()), multiple, directories, std::move(chosen), &owner);
    };
    // A page's panels end with its web view (its tab closed, or the page closed itself).
    DesktopWebView::set_view_gone([this, alive](const WebView& view) {
        if (alive.lock())
            platform_->panels().dismiss(&view);
    });
    hooks.fetch = [this](std::shared_ptr<FaviconRequest> request) { fetch_icon(icons_, std::move(request)); };
    hooks.iconPNG = icon_png_async;
    // The policy works on the controller and takes over the hooks, so the controller must exist
    // and the hooks must be filled in before this line.
    policy_ = std::make_unique<PagePolicy>(*controller_, std::move(hooks));
    DesktopWebView::set_policy(policy_.get());
    controller_->discoverFavicon = [this](PageTab& tab) { policy_->discoverFavicon(tab); };
    if (auto* window = dynamic_cast<DesktopWindow*>(controller_->window()))
        window->onDownloads = [this, alive] {
            if (alive.lock())
                showDownloads();
        };

    // Has to follow the controller's creation, because installMenu() asks it for the window whose
    // menu bar is shown or hidden.
    installMenu();
    // Every other window of the application (the print dialog, the about window, panels) takes
    // the application's keys, so Quit works from it as from the main window.
    g_signal_connect(gtk_window_get_toplevels(), "items-changed",
        G_CALLBACK(+[](GListModel* toplevels, guint position, guint, guint added, gpointer application) {
            // Just the added windows are visited: position 2 with one added looks at index 2
            // alone. The handler is given the GTK application and not this object, so it needs no
            // alive_ check.
            for (guint i = position; i < position + added; ++i) {
                auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
                if (!GTK_IS_APPLICATION_WINDOW(window))
                    pass_application_keys(window, GTK_APPLICATION(application));
                g_object_unref(window);
            }
        }),
        application_);

    // Lets a test drive the application with commands on standard input. The hooks call the same
    // methods that the menu, the keys and the desktop use, so a test takes the paths a person
    // would.
    if (headless || settings_.testDrivesWindow()) {
        TestControlHooks control;
        // No supervisor exists until the folder's lock is held, so "blocked" is also the answer
        // during start-up and after the lock has failed.
        control.serviceState = [this] {
            return supervisor_ ? std::string(launcher::state_name(supervisor_->state())) : std::string("blocked");
        };
        control.servicePid = [this]() -> std::optional<long long> {
            if (supervisor_)
                if (auto pid = supervisor_->service_pid())
                    return (long long)*pid;
            return std::nullopt;
        };
        control.openExternal = [this](const std::string& url) { openExternalURLs({ url }); };
        control.sendShortcut = [this](const std::string& name) { sendShortcut(name); };
        control.retryService = [this] {
            if (supervisor_)
                supervisor_->start();
        };
        control.terminate = [this] { requestQuit(); };
        control.drivesShownWindow = !headless;
        control.panel = [this] { return platform_->panels().describe(); };
        control.answerPanel = [this](const json& command, std::function<void(bool)> done) {
            platform_->panels().answer(command, std::move(done));
        };
        control.menu = [this](const json& command) { return menuCommand(command); };
        control_ = std::make_shared<TestControl>(*controller_, std::move(control));
        // Reading starts after the hooks, the policy and the menu are in place, so the first
        // command finds them ready.
        control_->startReader(STDIN_FILENO);
    }
    if (!headless) {
        // Clicking a notification brings the window up and tells the interface which one it was by
        // the tag that requestNotification() gave it.
        platform_->setNotificationClicked([this, alive](const std::string& tag) {
            if (!alive.lock())
                return;
            controller_->window()->show();
            controller_->postToUI({ { "type", "notification.clicked" }, { "tag", tag } });
        });
    }
    // Headless too: the window stays mapped on the virtual display so the engine never throttles
    // the interface or the pages.
    controller_->window()->show();

    // The result has two layers: the outer one is empty on an error, and the inner one is empty
    // when another copy holds the folder. They are reported as "fatal" and "blocked".
    auto acquired = launcher::InstanceLock::acquire(settings_.dataHome());
    if (!acquired) {
        report_.emit("fatal", { { "message", acquired.error().message() } });
        return;
    }
    if (!*acquired) {
        report_.emit("blocked", { { "message", kBlocked } });
        // Nothing can be done in this copy: the running one has the folder (and, without a
        // session bus, could not be handed the link). Once the message is read, it ends.
        if (!headless && controller_->window()) {
            std::weak_ptr<int> alive = alive_;
            platform_->showChoice(controller_->window(), kAppName, kBlockedAlert, { "OK" }, [this, alive](int) {
                if (alive.lock())
                    requestQuit();
            });
        }
        return;
    }
    // The lock moves into a member because it must outlast this method: it guards the folder until
    // finishTermination() releases it.
    lock_.emplace(std::move(**acquired));

    launcher::ServiceCommand command = settings_.serviceCommand();
    // The engine keeps the interface's cookies and every page's data below these folders; no
    // agent may read them.
    for (auto& argument : web_data_protect_arguments())
        command.arguments.push_back(argument);
    supervisor_
        = launcher::ServiceSupervisor::make(platform_->queue(), command, launcher::SupervisorTiming::application());
    // Set before start(), so that the first change of state is already seen.
    supervisor_->on_change = [this, alive](const launcher::ServiceState& state) {
        if (alive.lock())
            serviceStateChanged(state);
    };
    supervisor_->start();
}

// Shows the window again when the application is activated a second time. Before launch() has made
// a window there is nothing to show, and during quitting a window on its way out must not come
// back.
void DesktopApp::reopen()
{
    if (controller_ && controller_->window() && !quitting_)
        controller_->window()->show();
}

// Turns a supervisor state into what the user sees and into one "service" report. serviceText_
// remembers the text this method put in the page area, so that it can later be told apart from
// text the interface put there.
void DesktopApp::serviceStateChanged(const launcher::ServiceState& state)
{
    json fields = { { "state", std::string(launcher::state_name(state)) } };
    // Without a service process the field is left out of the report rather than sent as zero.
    if (auto pid = supervisor_->service_pid())
        fields["servicePid"] = *pid;
    std::weak_ptr<int> alive = alive_;
    std::visit(Overloaded {
                   [&](const launcher::FailedState& failed) {
                       // The message goes both to the page area and to an alert whose Retry button
                       // starts the supervisor again. Headless runs have nobody to answer a
                       // dialog, so they get the text and the report alone.
                       fields["message"] = failed.message;
                       serviceText_ = failed.message;
                       controller_->showMessage(failed.message);
                       if (!settings_.headless())
                           showAlert(failed.message, true);
                   },
                   [&](const launcher::RestartingState& restarting) {
                       // The interface was served by the process that is being replaced, so it
                       // counts as not ready until the service runs and the interface is loaded
                       // again.
                       controller_->markNotReady();
                       serviceText_ = kRestarting + restarting.reason;
                       controller_->showMessage(*serviceText_);
                   },
                   [&](const launcher::RunningState& running) {
                       fields["base"] = running.url;
                       // The text of the service's trouble is over; what the interface put in
                       // the page area since stays.
                       if (serviceText_ && controller_->window()->pageText() == serviceText_)
                           controller_->showMessage(kNoTabText);
                       serviceText_.reset();
                       // Copied because the login result arrives later, when the state passed in
                       // here may be gone.
                       std::string base = running.url;
                       supervisor_->request_login([this, alive, base](launcher::LoginResult result) {
                           if (alive.lock())
                               loginLinkReceived(result, base);
                       });
                       // Records the service's address and both process ids beside the lock, with
                       // 0 for an unknown service id. It is written each time the service comes
                       // up, as a restart can change the address and the id.
                       if (lock_) {
                           auto pid = supervisor_->service_pid();
                           lock_->write_owner({ { "base", base }, { "pid", (long long)::getpid() },
                               { "servicePid", pid ? (long long)*pid : 0LL } });
                       }
                       // Links that came before the controller existed are handed over now. The
                       // list is emptied in the same step, so a later restart does not open them
                       // again.
                       for (const auto& url : std::exchange(externalURLs_, {}))
                           controller_->postToUI({ { "type", "link.external" }, { "url", url } });
                   },
                   [&](const auto&) {},
               },
        state);
    // Sent after the visit, because the handlers add "message" or "base" to the fields.
    report_.emit("service", fields);
}

// Loads the interface through the login link. A missing result, or a link or base that does not
// parse, is reported as "login.failed" and leaves the page area as it is.
void DesktopApp::loginLinkReceived(const launcher::LoginResult& result, const std::string& base)
{
    if (!result) {
        report_.emit("login.failed", json::object());
        return;
    }
    auto login = parseUrl(*result);
    auto parsedBase = parseUrl(base);
    if (!login || !parsedBase) {
        report_.emit("login.failed", json::object());
        return;
    }
    controller_->loadUI(*login, *parsedBase);
}

// Passes links from outside to the interface, limited to http, https and file; a "mailto:" link,
// for instance, is dropped without a message.
void DesktopApp::openExternalURLs(const std::vector<std::string>& urls)
{
    for (const auto& text : urls) {
        auto url = parseUrl(text);
        if (!url || !url->has_scheme())
            continue;
        std::string scheme(url->scheme());
        if (scheme != "http" && scheme != "https" && scheme != "file")
            continue;
        std::string absolute(url->buffer());
        // Before the controller exists the link waits in externalURLs_, which is emptied when the
        // service first runs.
        if (controller_)
            controller_->postToUI({ { "type", "link.external" }, { "url", absolute } });
        else
            externalURLs_.push_back(absolute);
    }
}

void DesktopApp::showAlert(const std::string& text, bool retry)
{
    if (!controller_ || !controller_->window())
        return;
    std::weak_ptr<int> alive = alive_;
    platform_->showChoice(controller_->window(), kAppName, text,
        retry ? std::vector<std::string> { "Retry", "Cancel" } : std::vector<std::string> { "OK" },
        [this, alive, retry](int chosen) {
            // Choices are numbered from 0 in button order, so 0 means "Retry" in one form and "OK"
            // in the other. That is why the retry flag is tested along with the index.
            if (alive.lock() && retry && chosen == 0 && supervisor_)
                supervisor_->start();
        });
}

// The name goes to the interface as it is, and the interface decides what it does. A shortcut that
// comes before the controller exists is dropped.
void DesktopApp::sendShortcut(const std::string& name)
{
    if (controller_)
        controller_->postToUI({ { "type", "shortcut" }, { "name", name } });
}

void DesktopApp::requestNotification(const json& fields)
{
    if (settings_.headless()) {
        report_.emit("notification", fields);
        return;
    }
    // A field that is missing or not a string gives the fallback: a title of 5 becomes the
    // application's name instead of raising an error.
    auto text = [&](const char* key, const std::string& fallback) {
        auto it = fields.find(key);
        return it != fields.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    platform_->postNotification({ text("title", kAppName), text("body", ""), text("tag", "") });
}

// Asks before changing the system's default browser. Headless runs, and calls made before there is
// a window, report "default.refused" and change nothing.
void DesktopApp::confirmMakeDefault()
{
    if (settings_.headless() || !controller_ || !controller_->window()) {
        report_.emit("default.refused", json::object());
        return;
    }
    std::weak_ptr<int> alive = alive_;
    platform_->showChoice(controller_->window(), "Make Vindo Browser your default browser?",
        "Links opened in other apps will open in Vindo Browser.", { "Make Default", "Cancel" },
        [this, alive](int chosen) {
            if (!alive.lock() || chosen != 0)
                return;
            // The desktop is given the path of the running program, or its bare name if the path
            // cannot be found. Success is silent and a failure is shown as an alert.
            std::string executable = launcher::application_path().value_or("VindoBrowser").string();
            if (auto error = make_default_browser(executable))
                showAlert(*error, false);
        });
}

// Starts an orderly end the first time it is called. A second call, such as another Control-C
// while the service is still stopping, leaves the main loop at once without waiting.
void DesktopApp::requestQuit()
{
    if (quitting_) {
        g_application_quit(G_APPLICATION(application_));
        return;
    }
    // Set before the panels are dismissed, because a page that gets its answer may ask for another
    // panel straight away, and the hooks from launch() then refuse it.
    quitting_ = true;
    // Whatever panel is open must not keep the application: the page's are answered as
    // dismissed, and a toolkit dialog that runs its own loop (printing) is cancelled. That loop
    // may have a page's view on its stack, so the tabs close once it has ended.
    platform_->panels().dismissAll();
    // With no toolkit dialog open there is no nested loop to wait for, so the stop goes on
    // directly.
    if (!close_dialogs(controller_ ? dynamic_cast<DesktopWindow*>(controller_->window()) : nullptr))
        return stopForQuit();
    std::weak_ptr<int> alive = alive_;
    // The idle call takes a plain function and a single pointer, so the object and its weak
    // reference travel in this small heap record. The callback takes ownership of it first, which
    // frees it on each way out.
    struct Later {
        DesktopApp* app;
        std::weak_ptr<int> alive;
    };
    g_idle_add_once(
        [](gpointer data) {
            std::unique_ptr<Later> later(static_cast<Later*>(data));
            if (later->alive.lock())
                later->app->stopForQuit();
        },
        new Later { this, alive });
}

// Shuts down the tabs and the interface first and then the service. A supervisor that is missing
// or has not run has nothing to stop, so the end follows at once.
void DesktopApp::stopForQuit()
{
    if (controller_)
        controller_->shutdown();
    if (supervisor_ && supervisor_->has_run()) {
        // The lock is released only once the service has ended, so a new copy cannot start a
        // second service on this folder while the old one is still stopping.
        std::weak_ptr<int> alive = alive_;
        supervisor_->stop([this, alive] {
            if (alive.lock())
                finishTermination();
        });
        return;
    }
    finishTermination();
}

// The last step of quitting, reached when no service of this copy is left running. The hold is
// released just once, guarded by held_, and then the main loop is told to end.
void DesktopApp::finishTermination()
{
    if (lock_)
        lock_->release();
    if (held_) {
        held_ = false;
        g_application_release(G_APPLICATION(application_));
    }
    g_application_quit(G_APPLICATION(application_));
}

// Registers the actions, builds the menu bar from the tables and binds the keys. GTK disables a
// menu item whose action it cannot find, so a new row needs its action name in the list below
// unless it uses "shortcut".
void DesktopApp::installMenu()
{
    static const char* kPlain[] = { "about", "check-updates", "settings", "make-default", "focus-location", "print",
        "find", "reload", "zoom-in", "zoom-out", "zoom-reset", "back", "forward", "quit", "full-screen", "hide",
        "hide-others", "show-all", "minimize", "zoom-window", "bring-all-to-front", "edit-undo", "edit-redo",
        "edit-cut", "edit-copy", "edit-paste", "edit-select-all" };
    for (const char* name : kPlain) {
        GSimpleAction* action = g_simple_action_new(name, nullptr);
        // One handler serves the whole list: it reads the name of the action that was activated
        // and passes it to menuAction().
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer self) {
            static_cast<DesktopApp*>(self)->menuAction(g_action_get_name(G_ACTION(action)));
        }),
            this);
        g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
        g_object_unref(action);
    }
    // This action takes a string, the name of the shortcut, so all "shortcut" rows share it and
    // differ just in their target.
    GSimpleAction* shortcut = g_simple_action_new("shortcut", G_VARIANT_TYPE_STRING);
    g_signal_connect(shortcut, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* name, gpointer self) {
        static_cast<DesktopApp*>(self)->sendShortcut(name ? g_variant_get_string(name, nullptr) : "");
    }),
        this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(shortcut));
    g_object_unref(shortcut);

    GMenu* bar = g_menu_new();
    struct Top {
        const char* title;
        GMenu* menu;
    };
    for (Top top : { Top { kAppName, submenu(kAppMenu) }, Top { "File", submenu(kFileMenu) },
             Top { "Edit", submenu(kEditMenu) }, Top { "View", submenu(kViewMenu) },
             Top { "History", submenu(kHistoryMenu) }, Top { "Window", submenu(kWindowMenu) } }) {
        // The bar takes its own reference to each menu, so the one returned by submenu() is
        // released after it.
        g_menu_append_submenu(bar, top.title, G_MENU_MODEL(top.menu));
        g_object_unref(top.menu);
    }
    gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
    g_object_unref(bar);
    // The tables are bound before the two special lists below, because setting an action's keys
    // replaces those it had.
    accelerators(application_, kAppMenu);
    accelerators(application_, kFileMenu);
    accelerators(application_, kEditMenu);
    accelerators(application_, kViewMenu);
    accelerators(application_, kHistoryMenu);
    accelerators(application_, kWindowMenu);
    // "=" zooms in as "+" does.
    const char* zoom_in[] = { "<Primary>plus", "<Primary>equal", nullptr };
    gtk_application_set_accels_for_action(application_, "app.zoom-in", zoom_in);
    // With Shift held the key left of 1 arrives as "~", not as Shift and "`".
    const char* terminal[] = { "<Control><Shift>grave", "<Control>asciitilde", nullptr };
    gtk_application_set_accels_for_action(application_, "app.shortcut::newTerminal", terminal);
    // Headless runs hide the bar but keep its model, which menuCommand() still lists and searches.
    if (auto* window = dynamic_cast<DesktopWindow*>(controller_->window()))
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window->window()), !settings_.headless());
}

// Carries out one action by its name, whether it came from the menu, a key or a test command.
// Names that need a window fall through without effect when there is none.
void DesktopApp::menuAction(const std::string& name)
{
    if (!controller_)
        return;
    BrowserController& c = *controller_;
    auto* window = dynamic_cast<DesktopWindow*>(c.window());
    const bool headless = settings_.headless();
    // An item chosen with the pointer acts on what had the keyboard when its menu opened, once
    // the menu has closed and given the keyboard back.
    if (window && window->menuHasKeyboard()) {
        struct Later {
            DesktopApp* app;
            std::weak_ptr<int> alive;
            std::string name;
        };
        g_idle_add_once(
            [](gpointer data) {
                std::unique_ptr<Later> later(static_cast<Later*>(data));
                // Both checks are needed: the application may have been destroyed before the idle
                // call came, or its controller may be gone.
                if (!later->alive.lock() || !later->app->controller_)
                    return;
                if (auto* window = dynamic_cast<DesktopWindow*>(later->app->controller_->window()))
                    window->restoreKeyboard();
                // This call normally finds the menu closed and runs the command. If the menu still
                // has the keyboard, the command is put off once more.
                later->app->menuAction(later->name);
            },
            new Later { this, alive_, name });
        return;
    }
    if (name == "about") {
        if (!headless && window) {
            // A window of its own, not a dialog of the main window: the window manager would
            // minimise the main window with it.
            if (!about_) {
                about_ = GTK_WINDOW(gtk_about_dialog_new());
                gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about_), kAppName);
                gtk_about_dialog_set_comments(
                    GTK_ABOUT_DIALOG(about_), "A personal AI-agent workstation that runs on your own machine.");
                // Closing hides the window, so the same one is presented next time. If it is
                // destroyed after all, the weak pointer clears about_ and the next request builds
                // a new one.
                gtk_window_set_hide_on_close(about_, TRUE);
                g_object_add_weak_pointer(G_OBJECT(about_), reinterpret_cast<gpointer*>(&about_));
            }
            gtk_window_present(about_);
        }
    } else if (name == "check-updates") {
        // A standard updater would run downloaded code; here the system's packages update the
        // application.
        if (!headless)
            showAlert(kUpdatesFromPackages, false);
    } else if (name == "settings") {
        // Changes just the fragment of the address, so the interface moves to its settings without
        // being loaded again.
        c.ui().evaluateScript("location.hash = '/browser/settings'", {});
    } else if (name == "make-default") {
        confirmMakeDefault();
    } else if (name == "focus-location") {
        c.focusAddress();
    } else if (name == "print") {
        if (headless) {
            report_.emit("print", json::object());
            return;
        }
        // Prints the selected page when it has the keyboard, and otherwise the interface itself.
        PageTab* tab = c.selectedTab();
        (tab && c.pageHasFocus() ? *tab->web : c.ui()).print();
    } else if (name == "find") {
        c.find();
    } else if (name == "reload") {
        c.reloadPage();
    } else if (name == "zoom-in") {
        // The first argument is a step and the second asks for a reset, so Actual Size passes 0
        // and true.
        c.zoom(0.1, false);
    } else if (name == "zoom-out") {
        c.zoom(-0.1, false);
    } else if (name == "zoom-reset") {
        c.zoom(0, true);
    } else if (name == "back") {
        c.goBack();
    } else if (name == "forward") {
        c.goForward();
    } else if (name == "quit") {
        requestQuit();
    } else if (name.rfind("edit-", 0) == 0) {
        // Cuts off the five characters of "edit-", so "edit-select-all" arrives as "select-all".
        editCommand(name.substr(5));
    } else if (name == "hide" || name == "hide-others" || name == "show-all" || name == "bring-all-to-front") {
        windowCommand(name);
    } else if (name == "minimize" && window) {
        gtk_window_minimize(window->window());
    } else if (name == "zoom-window" && window) {
        if (gtk_window_is_maximized(window->window()))
            gtk_window_unmaximize(window->window());
        else
            gtk_window_maximize(window->window());
    } else if (name == "full-screen" && window) {
        if (gtk_window_is_fullscreen(window->window()))
            gtk_window_unfullscreen(window->window());
        else
            gtk_window_fullscreen(window->window());
    }
}

namespace {

// Finds the item with this label in the menu model (submenus and sections included).
bool find_item(GMenuModel* model, const std::string& label, std::string* action, GVariant** target)
{
    // Searches depth first and stops at the first match. On success the target is null or a new
    // reference that the caller must release. The label must match exactly, including the ellipsis
    // character in "Settings…".
    for (int i = 0; model && i < g_menu_model_get_n_items(model); ++i) {
        char* text = nullptr;
        if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &text) && label == text) {
            g_free(text);
            char* name = nullptr;
            // A title such as "File" matches a label but has no action, so it counts as not found.
            if (!g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &name))
                return false;
            *action = name;
            g_free(name);
            *target = g_menu_model_get_item_attribute_value(model, i, G_MENU_ATTRIBUTE_TARGET, nullptr);
            return true;
        }
        g_free(text);
        // Rows are reached through links: the bar leads to submenus, and those lead to sections
        // that hold the rows. Each link is a new reference, released before the result is
        // returned.
        for (const char* link : { G_MENU_LINK_SUBMENU, G_MENU_LINK_SECTION }) {
            GMenuModel* inner = g_menu_model_get_item_link(model, i, link);
            bool found = inner && find_item(inner, label, action, target);
            if (inner)
                g_object_unref(inner);
            if (found)
                return true;
        }
    }
    return false;
}

// The shown label with this text in the widget tree (the menus that opened from it included).
GtkWidget* find_label(GtkWidget* widget, const std::string& text)
{
    // An unmapped widget is not on screen, nor is what it contains, so the items of a closed menu
    // are not found.
    if (!gtk_widget_get_mapped(widget))
        return nullptr;
    if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget)))
        return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        if (GtkWidget* found = find_label(child, text))
            return found;
    return nullptr;
}

// Where a shown title or item of the window's menu bar lies for a pointer: the middle of it on
// its own surface, and whether that surface is a popup (an open menu) rather than the window.
json locate_label(GtkWidget* window, const std::string& text)
{
    GtkWidget* found = nullptr;
    // Just the menu bar is searched, so a label elsewhere in the window with the same text cannot
    // be taken for a menu title.
    for (GtkWidget* child = gtk_widget_get_first_child(window); child && !found;
         child = gtk_widget_get_next_sibling(child))
        if (GTK_IS_POPOVER_MENU_BAR(child))
            found = find_label(child, text);
    // A menu that just opened has not laid out its items yet.
    if (!found || gtk_widget_get_width(found) <= 0 || gtk_widget_get_height(found) <= 0)
        return false;
    // The nearest widget with a surface of its own: the popover for an item in an open menu, the
    // window for a title in the bar.
    GtkNative* native = gtk_widget_get_native(found);
    graphene_point_t middle
        = GRAPHENE_POINT_INIT(float(gtk_widget_get_width(found)) / 2, float(gtk_widget_get_height(found)) / 2);
    graphene_point_t at;
    if (!native || !gtk_widget_compute_point(found, GTK_WIDGET(native), &middle, &at))
        return false;
    // The surface can be larger than its widget, for instance by a shadow, and the offset accounts
    // for that. A middle at (130, 40) in the widget with an offset of (12, 12) gives x 142 and y
    // 52.
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(native, &dx, &dy);
    return { { "x", int(at.x + dx) }, { "y", int(at.y + dy) }, { "popup", !GTK_IS_WINDOW(native) } };
}

} // namespace

void DesktopApp::editCommand(const std::string& name)
{
    // The command goes to what has the keyboard in the application's active window: a page or
    // the interface does its own editing; a text field has it as actions of its text widget.
    GtkWindow* active = gtk_application_get_active_window(application_);
    auto* main = controller_ ? dynamic_cast<DesktopWindow*>(controller_->window()) : nullptr;
    GtkWidget* focus = main && active == main->window() ? main->focused_widget()
        : active                                        ? gtk_root_get_focus(GTK_ROOT(active))
                                                        : nullptr;
    // The focused widget can lie inside a web view, so the search climbs through its parents. The
    // first web view found takes the command, and the text actions below are then left out.
    for (GtkWidget* widget = focus; widget; widget = gtk_widget_get_parent(widget)) {
        if (!WEBKIT_IS_WEB_VIEW(widget))
            continue;
        static const std::pair<const char*, const char*> kPage[]
            = { { "undo", WEBKIT_EDITING_COMMAND_UNDO }, { "redo", WEBKIT_EDITING_COMMAND_REDO },
                  { "cut", WEBKIT_EDITING_COMMAND_CUT }, { "copy", WEBKIT_EDITING_COMMAND_COPY },
                  { "paste", WEBKIT_EDITING_COMMAND_PASTE }, { "select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL } };
        for (const auto& [command, editing] : kPage)
            if (name == command)
                webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(widget), editing);
        return;
    }
    static const std::pair<const char*, const char*> kText[]
        = { { "undo", "text.undo" }, { "redo", "text.redo" }, { "cut", "clipboard.cut" }, { "copy", "clipboard.copy" },
              { "paste", "clipboard.paste" }, { "select-all", "selection.select-all" } };
    // Works by action name, so it needs no knowledge of the widget's type. A focused widget for
    // which the action is not available is left unchanged.
    for (const auto& [command, action] : kText)
        if (focus && name == command)
            gtk_widget_activate_action(focus, action, nullptr);
}

void DesktopApp::windowCommand(const std::string& name)
{
    // Every window of the process is the application's, the about window and dialogs included.
    GtkWindow* active = gtk_application_get_active_window(application_);
    // The application's own answer covers the windows registered with it, so the full list is
    // searched too for one that has the keyboard, such as a dialog. GTK keeps its toplevel windows
    // alive, so the pointer stays usable after this reference is released.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        if (gtk_window_is_active(window))
            active = window;
        g_object_unref(window);
    }
    // Collected first, because minimising or presenting windows while walking GTK's own list could
    // change it.
    std::vector<GtkWindow*> windows;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        // A closed about window is kept hidden; it stays so.
        if (gtk_widget_get_visible(GTK_WIDGET(window)))
            windows.push_back(window);
        g_object_unref(window);
    }
    GtkWindow* main = nullptr;
    if (auto* shown = controller_ ? dynamic_cast<DesktopWindow*>(controller_->window()) : nullptr)
        main = shown->window();
    // "hide" minimises each visible window, while "hide-others" takes just the independent ones.
    // With the main window active and the about window open, "hide-others" minimises the about
    // window alone.
    for (GtkWindow* window : windows) {
        // The window manager minimises a dialog together with the window it belongs to, so
        // hiding the others leaves those alone, and never touches the window the person works in.
        bool other = window != active && window != main && !gtk_window_get_transient_for(window);
        if (name == "hide" || (name == "hide-others" && other))
            gtk_window_minimize(window);
        else if ((name == "show-all" || name == "bring-all-to-front") && window != active)
            gtk_window_present(window);
    }
    // The active window comes last, so it keeps the keyboard.
    if ((name == "show-all" || name == "bring-all-to-front") && active)
        gtk_window_present(active);
}

// Answers a test command by the first key it finds, in the order "list", "locate", "title" and
// "accel". The result is false when nothing matches or nothing was run.
json DesktopApp::menuCommand(const json& command)
{
    if (command.value("list", false)) {
        bool first = true;
        return describe_menu(gtk_application_get_menubar(application_), &first);
    }
    // Only the application's own actions ("app.…") are bound in the menu and to keys.
    auto activate = [this](const std::string& detailed, GVariant* target) {
        // The action group knows its actions without the prefix, so four characters are skipped:
        // "app.quit" runs "quit".
        if (detailed.rfind("app.", 0) != 0)
            return false;
        g_action_group_activate_action(G_ACTION_GROUP(application_), detailed.c_str() + 4, target);
        return true;
    };
    if (auto label = command.find("locate"); label != command.end() && label->is_string()) {
        auto* window = controller_ ? dynamic_cast<DesktopWindow*>(controller_->window()) : nullptr;
        return window ? locate_label(GTK_WIDGET(window->window()), label->get<std::string>()) : json(false);
    }
    // Runs the item with this title through its action, as a click would, and returns the action's
    // name with its target if that is a string.
    if (auto title = command.find("title"); title != command.end() && title->is_string()) {
        std::string action;
        GVariant* target = nullptr;
        if (!find_item(gtk_application_get_menubar(application_), title->get<std::string>(), &action, &target))
            return false;
        json result = { { "action", action } };
        if (target && g_variant_is_of_type(target, G_VARIANT_TYPE_STRING))
            result["target"] = g_variant_get_string(target, nullptr);
        bool done = activate(action, target);
        if (target)
            g_variant_unref(target);
        return done ? result : json(false);
    }
    if (auto accel = command.find("accel"); accel != command.end() && accel->is_string()) {
        // Gives the detailed names bound to the key: "<Primary>t" yields app.shortcut::newTab. A
        // shown-only key such as "<Primary>c" has no binding here and so answers false.
        char** bound = gtk_application_get_actions_for_accel(application_, accel->get<std::string>().c_str());
        json actions = json::array();
        for (char** name = bound; name && *name; ++name)
            actions.push_back(*name);
        g_strfreev(bound);
        if (actions.empty())
            return false;
        // A key runs the first action bound to it, as the window's shortcuts would.
        char* name = nullptr;
        GVariant* target = nullptr;
        // Splits the detailed name again, so app.shortcut::newTab becomes the name app.shortcut
        // and the target "newTab". Both results belong to this method and are released below.
        if (!g_action_parse_detailed_name(actions[0].get<std::string>().c_str(), &name, &target, nullptr))
            return false;
        bool done = activate(name, target);
        g_free(name);
        if (target)
            g_variant_unref(target);
        return done ? json { { "actions", actions } } : json(false);
    }
    return false;
}

// Shows the recent downloads in a popover under the window's downloads button. Headless runs
// report their number instead. The list is built afresh each time and does not follow later
// progress while it is open.
void DesktopApp::showDownloads()
{
    if (!policy_)
        return;
    if (settings_.headless()) {
        report_.emit("downloads", { { "count", policy_->downloads().size() } });
        return;
    }
    auto* window = dynamic_cast<DesktopWindow*>(controller_->window());
    if (!window)
        return;
    GtkWidget* popover = gtk_popover_new();
    GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    for (int side : { 0, 1, 2, 3 }) {
        if (side == 0)
            gtk_widget_set_margin_top(list, 14);
        if (side == 1)
            gtk_widget_set_margin_bottom(list, 14);
        if (side == 2)
            gtk_widget_set_margin_start(list, 14);
        if (side == 3)
            gtk_widget_set_margin_end(list, 14);
    }
    const auto& order = policy_->downloadOrder();
    if (order.empty())
        gtk_box_append(GTK_BOX(list), gtk_label_new("No downloads yet"));
    // Takes the first 20 ids in the policy's order. An id without a record is skipped but still
    // uses up one of the 20 places.
    for (std::size_t i = 0; i < order.size() && i < 20; ++i) {
        auto it = policy_->downloads().find(order[i]);
        if (it == policy_->downloads().end())
            continue;
        const BrowserDownload& entry = it->second;
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        GtkWidget* labels = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        std::string name
            = entry.path ? std::filesystem::path(*entry.path).filename().string() : std::string("Download");
        GtkWidget* title = gtk_label_new(name.c_str());
        gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_max_width_chars(GTK_LABEL(title), 32);
        gtk_widget_set_halign(title, GTK_ALIGN_START);
        GtkWidget* state = gtk_label_new(entry.state.c_str());
        gtk_widget_add_css_class(state, "dim-label");
        gtk_widget_set_halign(state, GTK_ALIGN_START);
        gtk_box_append(GTK_BOX(labels), title);
        gtk_box_append(GTK_BOX(labels), state);
        gtk_widget_set_hexpand(labels, TRUE);
        GtkWidget* reveal = gtk_button_new_with_label("Reveal");
        // A file can be revealed once its download has finished and its path is known; until then
        // the button is greyed out.
        gtk_widget_set_sensitive(reveal, entry.state == kFinished && entry.path);
        // The button keeps its own copy of the path, freed together with it, so a click does not
        // depend on the policy's record still being there.
        g_object_set_data_full(G_OBJECT(reveal), "vindo-path", g_strdup(entry.path.value_or("").c_str()), g_free);
        g_signal_connect(reveal, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer) {
            reveal_file(static_cast<const char*>(g_object_get_data(G_OBJECT(button), "vindo-path")));
        }),
            nullptr);
        gtk_box_append(GTK_BOX(row), labels);
        gtk_box_append(GTK_BOX(row), reveal);
        gtk_box_append(GTK_BOX(list), row);
    }
    // The list grows with its rows up to a height of 440 and scrolls vertically beyond that.
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 440);
    gtk_widget_set_size_request(scroller, 320, -1);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
    gtk_popover_set_child(GTK_POPOVER(popover), scroller);
    // The popover is attached to the button by hand, so it must also be detached by hand when it
    // closes, or closed popovers would pile up on the button.
    gtk_widget_set_parent(popover, window->downloadsButton());
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover* popover, gpointer) {
        // Put off to an idle call because the popover is still sending its "closed" signal, and
        // detaching it can destroy it.
        g_idle_add_once([](gpointer popover) { gtk_widget_unparent(GTK_WIDGET(popover)); }, popover);
    }),
        nullptr);
    gtk_popover_popup(GTK_POPOVER(popover));
}

} // namespace vindo::browser
