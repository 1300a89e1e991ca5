/*
 * Implements the browser's platform interface over one GtkApplication, and holds the helpers that
 * open addresses and register the default browser. Alerts go through the shared panels object,
 * with the GTK window behind the given one as parent. A notification carries its tag as the target
 * of an application action; a click activates that action, which passes the tag to the callback
 * set with setNotificationClicked. Registering as default browser writes a desktop entry first and
 * then runs the desktop's setting tool, which refers to the entry by file name.
 */
#include "VindoBrowser/desktop_platform.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gio/gio.h>

#include "LauncherCore/files.hpp"
#include "VindoBrowser/desktop_store.hpp"
#include "VindoBrowser/desktop_web_view.hpp"
#include "VindoBrowser/desktop_window.hpp"

namespace vindo::browser {

using namespace browser_core;

namespace {

// A missing parameter, or one that is not a string, is passed on as an empty tag.
void notification_action(GSimpleAction*, GVariant* parameter, gpointer self)
{
    const char* tag = parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)
        ? g_variant_get_string(parameter, nullptr)
        : "";
    static_cast<DesktopPlatform*>(self)->notification_clicked(tag);
}

} // namespace

DesktopPlatform::DesktopPlatform(GtkApplication* application)
    : application_(application)
    , queue_(std::make_shared<GlibMainQueue>())
{
    GSimpleAction* action = g_simple_action_new("notification-clicked", G_VARIANT_TYPE_STRING);
    // The handler gets a plain pointer to this object, which is why the destructor takes the
    // action out of the application.
    g_signal_connect(action, "activate", G_CALLBACK(notification_action), this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    // The action map keeps its own reference.
    g_object_unref(action);
}

DesktopPlatform::~DesktopPlatform()
{
    g_action_map_remove_action(G_ACTION_MAP(application_), "notification-clicked");
}

// Persistent and shared stores are remembered by weak pointers: callers asking while one is in use
// get the same object, and it goes with its last user. An ephemeral store is new on each call.
std::shared_ptr<DataStore> DesktopPlatform::dataStore(DataStoreKind kind, const std::string& identifier)
{
    switch (kind) {
    case DataStoreKind::persistent: {
        // An unknown identifier creates an empty entry here, whose lock gives null, so a store is
        // made and recorded below.
        if (auto known = persistent_[identifier].lock())
            return known;
        auto made = std::make_shared<DesktopDataStore>(kind, identifier);
        persistent_[identifier] = made;
        return made;
    }
    case DataStoreKind::shared: {
        // There is one shared store for the platform, whatever identifier was passed.
        if (auto known = shared_.lock())
            return known;
        auto made = std::make_shared<DesktopDataStore>(kind, "");
        shared_ = made;
        return made;
    }
    case DataStoreKind::ephemeral:
        break;
    }
    return std::make_shared<DesktopDataStore>(DataStoreKind::ephemeral, "");
}

std::unique_ptr<WebView> DesktopPlatform::makeWebView(const WebViewConfiguration& configuration)
{
    // Copied because the caller's configuration is const and a missing store has to be filled in.
    WebViewConfiguration settled = configuration;
    if (!settled.store)
        settled.store = dataStore(DataStoreKind::ephemeral);
    return std::make_unique<DesktopWebView>(settled, DesktopWebView::pending_related());
}

std::unique_ptr<Window> DesktopPlatform::makeWindow(const WindowOptions& options)
{
    return std::make_unique<DesktopWindow>(application_, options);
}

void DesktopPlatform::showAlert(Window* window, const std::string& message, const std::string& informative)
{
    // The empty completion is accepted by choose, which then has nothing to run after the button.
    showChoice(window, message, informative, { "OK" }, {});
}

void DesktopPlatform::showChoice(Window* window, const std::string& message, const std::string& informative,
    std::vector<std::string> buttons, std::function<void(int)> completion)
{
    // No owner is passed, so these panels stay modal and dismiss reaches them only when given a
    // null owner.
    panels_.choose(parent_of(window), message, informative, std::move(buttons), std::move(completion));
}

GtkWindow* DesktopPlatform::parent_of(Window* window)
{
    // Gives null for a null window as well as for another kind of window; the dialog then has no
    // parent.
    auto* desktop = dynamic_cast<DesktopWindow*>(window);
    return desktop ? desktop->window() : nullptr;
}

void DesktopPlatform::postNotification(const Notification& notification)
{
    GNotification* posted = g_notification_new(notification.title.c_str());
    g_notification_set_body(posted, notification.body.c_str());
    // The "s" target matches the string type the action was registered with, and "app." names the
    // application's action group.
    g_notification_set_default_action_and_target(posted, "app.notification-clicked", "s", notification.tag.c_str());
    // The tag names the notification, so a newer one with the same tag replaces the older.
    std::string id = notification.tag.empty() ? std::string() : "tag-" + notification.tag;
    // The tag "mail" gives the id "tag-mail". An empty tag gives a null id, so that notification
    // replaces no earlier one.
    g_application_send_notification(G_APPLICATION(application_), id.empty() ? nullptr : id.c_str(), posted);
    g_object_unref(posted);
}

void DesktopPlatform::setNotificationClicked(std::function<void(const std::string&)> clicked)
{
    clicked_ = std::move(clicked);
}

void DesktopPlatform::notification_clicked(const std::string& tag)
{
    // A click that comes before a callback is set is dropped.
    if (clicked_)
        clicked_(tag);
}

bool open_with_desktop(const std::string& uri, GError** error)
{
    bool opened = false;
    launcher::with_user_file_mask([&] { opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error); });
    return opened;
}

bool DesktopPlatform::openExternally(const std::string& url)
{
    GError* error = nullptr;
    bool opened = open_with_desktop(url, &error);
    // GLib sets the error when the launch fails, and it is this function's to free.
    if (error) {
        std::fprintf(stderr, "browser: no handler opened an address: %s\n", error->message);
        g_error_free(error);
    }
    return opened;
}

void DesktopPlatform::terminate()
{
    // onTerminate is looked up when the task runs, not when it is posted. The task uses this
    // object, which must still exist then.
    queue_->post([this] {
        if (onTerminate)
            onTerminate();
        else
            g_application_quit(G_APPLICATION(application_));
    });
}

std::optional<std::string> DesktopPlatform::engineVersion() const
{
    // There is no system browser whose version the user agent could name; the shell's default
    // stands.
    return std::nullopt;
}

std::string desktop_exec_argument(const std::string& argument)
{
    // A plain path stays as it is: the desktop's own setting tool reads the program's path from
    // the entry without undoing quotes, so quoting a path that needs none makes it refuse.
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // "/opt/app/run" stays plain, "/opt/my app/run" is quoted, and an empty argument becomes a
    // pair of quotes so that it still counts as one.
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
    std::string out;
    // Two layers of escaping are written in one pass, the Exec line's quoting and the key file's
    // own. So a$b comes out quoted, with two backslashes before the dollar sign, and a single
    // backslash becomes four. A percent sign is doubled with or without quotes.
    for (char c : argument) {
        if (c == '%') {
            out += "%%"; // a lone % would start a field code
        } else if (quote && (c == '"' || c == '`' || c == '$')) {
            out += "\\\\"; // the quoting's backslash, itself escaped for the key file
            out += c;
        } else if (c == '\n') {
            out += "\\n"; // the key file's escape; quotes keep the line break in the argument
        } else if (c == '\\') {
            out += "\\\\\\\\"; // escaped for the quoting, then both for the key file
        } else {
            out += c;
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

std::optional<std::string> make_default_browser(const std::string& executable)
{
    std::filesystem::path folder = std::filesystem::path(g_get_user_data_dir()) / "applications";
    std::error_code ec;
    // A folder that already exists is no error.
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return "The applications folder could not be made: " + ec.message();
    std::filesystem::path entry = folder / "vindo-browser.desktop";
    {
        // The inner block closes the file, and so writes it out, before the setting tool looks for
        // it. Truncating replaces the entry of an earlier run, along with its program path.
        std::ofstream out(entry, std::ios::trunc);
        // The %u is added outside the escaped argument, so it remains a field code for the address
        // to open.
        out << "[Desktop Entry]\nType=Application\nName=Vindo Browser\nExec=" << desktop_exec_argument(executable)
            << " %u\nTerminal=false\nCategories=Network;WebBrowser;\n"
               "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n";
        if (!out)
            return std::string("The desktop entry could not be written");
    }
    // Must name the same file as the entry written above.
    const char* argv[] = { "xdg-settings", "set", "default-web-browser", "vindo-browser.desktop", nullptr };
    GError* error = nullptr;
    int status = 0;
    char* err_text = nullptr;
    // Waits for the tool to finish. A false result means it could not be started; a tool that ran
    // and failed is caught by the status check below.
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, &err_text,
            &status, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return "The default browser could not be set: " + message;
    }
    std::string detail = err_text ? err_text : "";
    g_free(err_text);
    // status is a wait status rather than a plain exit code, so GLib has to interpret it.
    if (!g_spawn_check_wait_status(status, nullptr)) {
        // Trims the line end of the tool's error output, so it fits into a one-line message.
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
            detail.pop_back();
        return "The default browser could not be set" + (detail.empty() ? std::string(".") : ": " + detail);
    }
    return std::nullopt;
}

} // namespace vindo::browser
