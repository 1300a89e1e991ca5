#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "BrowserCore/platform.hpp"
#include "VindoBrowser/desktop_panels.hpp"
#include "VindoBrowser/glib_main_queue.hpp"

namespace vindo::browser {

class DesktopDataStore;

// The platform interface on GTK 4 and WebKitGTK: the application object, its main queue on the
// GLib main context, WebKit sessions and web views, the window, alerts and notifications.
class DesktopPlatform final : public browser_core::Platform {
public:
    // The application must outlive the platform; the platform registers the notification action.
    explicit DesktopPlatform(GtkApplication* application);
    ~DesktopPlatform() override;

    GtkApplication* application() const { return application_; }
    std::shared_ptr<GlibMainQueue> queue() const { return queue_; }
    // What terminate() asks for: the application's quit path (the default ends the loop at once).
    std::function<void()> onTerminate;

    browser_core::MainQueue& mainQueue() override { return *queue_; }
    std::shared_ptr<browser_core::DataStore> dataStore(
        browser_core::DataStoreKind kind, const std::string& identifier = {}) override;
    std::unique_ptr<browser_core::WebView> makeWebView(
        const browser_core::WebViewConfiguration& configuration) override;
    std::unique_ptr<browser_core::Window> makeWindow(const browser_core::WindowOptions& options) override;
    void showAlert(browser_core::Window* window, const std::string& message, const std::string& informative) override;
    // An alert with buttons; the completion gets the index of the chosen one (or -1 when the
    // alert was dismissed otherwise).
    void showChoice(browser_core::Window* window, const std::string& message, const std::string& informative,
        std::vector<std::string> buttons, std::function<void(int)> completion);
    // The panels shown over the window (alerts, prompts, file choosers).
    DesktopPanels& panels() { return panels_; }
    static GtkWindow* parent_of(browser_core::Window* window);
    void postNotification(const browser_core::Notification& notification) override;
    void setNotificationClicked(std::function<void(const std::string& tag)> clicked) override;
    bool openExternally(const std::string& url) override;
    void terminate() override;
    std::optional<std::string> engineVersion() const override;

    void notification_clicked(const std::string& tag);

private:
    GtkApplication* application_;
    std::shared_ptr<GlibMainQueue> queue_;
    std::map<std::string, std::weak_ptr<DesktopDataStore>> persistent_;
    std::weak_ptr<DesktopDataStore> shared_;
    std::function<void(const std::string&)> clicked_;
    DesktopPanels panels_;
};

// One argument of a desktop entry's Exec line as written in the entry file: as it is when plain,
// otherwise quoted with the entry format's escapes.
std::string desktop_exec_argument(const std::string& argument);

// Opens the address with the desktop's handler for it, which runs with the user's own file-mode
// mask rather than the application's private one. False when none opened it; `error` says why.
bool open_with_desktop(const std::string& uri, GError** error);

// Makes this application the system's default web browser: a desktop entry for it in the
// user's applications folder, then the desktop's own setting tool. The error text, or nothing.
std::optional<std::string> make_default_browser(const std::string& executable);

} // namespace vindo::browser
