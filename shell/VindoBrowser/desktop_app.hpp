#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include "BrowserCore/browser_controller.hpp"
#include "BrowserCore/shell_settings.hpp"
#include "BrowserCore/test_control.hpp"
#include "LauncherCore/instance_lock.hpp"
#include "LauncherCore/service_supervisor.hpp"
#include "VindoBrowser/desktop_platform.hpp"
#include "VindoBrowser/page_policy.hpp"

namespace vindo::browser {

inline constexpr const char* kFatalNoHome = "Headless mode requires an explicit scratch home";
inline constexpr const char* kBlocked = "This data folder is already in use";
inline constexpr const char* kBlockedAlert = "Vindo Browser is already using this data folder.";
inline constexpr const char* kRestarting = "Restarting the local service\u2026 ";
inline constexpr const char* kAppName = "Vindo Browser";
inline constexpr const char* kUpdatesFromPackages
    = "Vindo Browser is updated with the rest of your system: updates come from the system's packages.";

// The application's name on the session bus: one per data folder, however the folder is spelt.
std::string application_id(const browser_core::BrowserSettings& settings);

// The application: the launch sequence (report, preferences, controller, menu, test channel or
// window, data-folder lock, service supervisor), every change of the service's state, links from
// other applications, the menu's actions and the quit path that stops the service before the
// lock is released.
class DesktopApp {
public:
    DesktopApp(GtkApplication* application, browser_core::BrowserSettings settings);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    void launch();
    // A later start on the same data folder: the window comes back.
    void reopen();
    void openExternalURLs(const std::vector<std::string>& urls);
    // Every request to end the application comes here; the loop ends once the service stopped.
    void requestQuit();
    // The part of quitting after the dialogs are gone: the tabs close and the service stops.
    void stopForQuit();
    void sendShortcut(const std::string& name);
    void menuAction(const std::string& name);
    // "undo", "redo", "cut", "copy", "paste" or "select-all" for what has the keyboard.
    void editCommand(const std::string& name);
    // "hide", "hide-others", "show-all" or "bring-all-to-front" over the application's windows.
    void windowCommand(const std::string& name);
    // The test control's "menu": an item by its title, a key by its accelerator text, or (with
    // "list") the whole menu.
    nlohmann::json menuCommand(const nlohmann::json& command);

private:
    void serviceStateChanged(const launcher::ServiceState& state);
    void loginLinkReceived(const launcher::LoginResult& result, const std::string& base);
    void showAlert(const std::string& text, bool retry);
    void requestNotification(const nlohmann::json& fields);
    void confirmMakeDefault();
    void finishTermination();
    void installMenu();
    void showDownloads();
    std::weak_ptr<int> lifetime() const { return alive_; }

    GtkApplication* application_;
    browser_core::BrowserSettings settings_;
    browser_core::Report report_;
    // The platform lives as long as the process: the test channel's reader thread may still
    // post to its main queue while the application ends.
    DesktopPlatform* platform_;
    std::unique_ptr<browser_core::BrowserPreferences> preferences_;
    std::unique_ptr<browser_core::BrowserController> controller_;
    std::unique_ptr<PagePolicy> policy_;
    SoupSession* icons_ = nullptr;
    std::shared_ptr<launcher::ServiceSupervisor> supervisor_;
    std::optional<launcher::InstanceLock> lock_;
    std::shared_ptr<browser_core::TestControl> control_;
    std::vector<std::string> externalURLs_;
    // The service's failure or restart text while the page area may still show it.
    std::optional<std::string> serviceText_;
    GtkWindow* about_ = nullptr;
    bool quitting_ = false;
    bool held_ = false;
    guint signal_sources_[3] = {};
    int signals_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace vindo::browser
