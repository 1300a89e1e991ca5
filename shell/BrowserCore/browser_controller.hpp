#pragma once
// The controller of the shell's one window: the interface's web view and its bridge, the page
// tabs, the page area and the toolbar state. It decides everything and leaves drawing and web
// engines to the platform backing (BrowserCore/platform.hpp). Main queue only.
#include "BrowserCore/browser_rules.hpp"
#include "BrowserCore/favicon_request.hpp"
#include "BrowserCore/local_file_access.hpp"
#include "BrowserCore/navigation_failure.hpp"
#include "BrowserCore/platform.hpp"
#include "BrowserCore/shell_message.hpp"
#include "BrowserCore/shell_settings.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vindo::browser_core {

inline constexpr const char* kBridgeHandler = "vindoShell";
inline constexpr const char* kWindowTitle = "Vindo Browser";
inline constexpr const char* kNoTabText = "Select a tab to start browsing";
inline constexpr const char* kCredentialsRefused = "This address holds a user name or password";
inline constexpr const char* kCredentialsRefusedDetail
    = "Vindo Browser does not open addresses with a user name or password in them, and does not send them to a "
      "search engine. Sign in on the page itself.";
inline constexpr double kDefaultDivider = 560;
inline constexpr Seconds kLoadTimeout { 60 };
inline constexpr Seconds kFaviconSweepInterval { 3 };
inline constexpr std::size_t kMaxAwaitedTabs = 32;

// One page tab: its own web view, the address it shows, its icon, the local files granted to it
// and the failure of its last load.
// How a web view is brought back after its content process died. Every start of a content
// process is a moment in which the engine cannot survive that process dying; a page that keeps
// dying is therefore not started again and again.
struct CrashRecovery {
    // Crashes in a row, each soon after the restart before it.
    int streak = 0;
    // When the last automatic restart began.
    launcher::TimePoint restarted {};
    // Content has arrived since the last automatic restart (true until a first crash).
    bool arrived = true;
    MainQueue::TimerId reload = 0;
    // A tab not shown when its process died is started again when it is next shown: many pages
    // dying at once (memory running out) do not all start again at once.
    bool whenShown = false;
};

struct PageTab {
    std::string id;
    Url url;
    std::unique_ptr<WebView> web;
    std::optional<std::string> favicon; // "data:image/png;base64,…"
    std::optional<Url> faviconURL;
    std::shared_ptr<FaviconRequest> faviconTask;
    LocalFileAccess fileAccess;
    std::optional<Url> navigationURL;
    std::optional<NavigationFailure> failure;
    CrashRecovery crashes;

    PageTab(std::string id, Url url, std::unique_ptr<WebView> web);
    ~PageTab();
    PageTab(const PageTab&) = delete;
    PageTab& operator=(const PageTab&) = delete;

    bool isTerminal() const { return browser_core::isTerminal(url); }
    void cancelFavicon();
};

// The application name that the page tabs append to the engine's user agent.
std::string pageApplicationName(const std::optional<std::string>& engineVersion);

class BrowserController final : public WebViewDelegate, public WindowDelegate {
public:
    BrowserController(
        Platform& platform, BrowserSettings settings, BrowserPreferences& preferences, const Report& report);
    ~BrowserController() override;
    BrowserController(const BrowserController&) = delete;
    BrowserController& operator=(const BrowserController&) = delete;

    // --- the window
    void loadUI(const Url& login, const Url& base);
    void showMessage(const std::string& text);
    // Closes every tab, removes the bridge handler, stops the interface and the icon sweep.
    void shutdown();
    // The interface will have to say "ready" again before it gets messages (a restarting service).
    void markNotReady() { ready_ = false; }

    // --- the bridge
    void receiveScriptMessage(WebView& from, const ScriptMessage& message);
    void handleShellMessage(const ShellMessage& message);
    void postToUI(nlohmann::json message);
    void sendToUI(const nlohmann::json& message);
    nlohmann::json tabSummary(const PageTab& tab) const;
    nlohmann::json liveTabs() const;

    // --- page tabs
    // With a configuration the web view is the engine's new window, which the engine loads itself.
    PageTab* openTab(const std::string& id, const Url& url, bool show,
        const std::optional<WebViewConfiguration>& configuration = std::nullopt);
    void showTab(const std::string& id);
    void closeTab(const std::string& id);
    void navigateTab(const std::string& id, const Url& url);
    void loadInTab(PageTab& tab);
    void reloadTab(PageTab* tab);
    void tabUpdated(PageTab* tab);
    void updateToolbar();
    void showFailure();
    void navigationFailed(WebView& web, const LoadError& error);
    PageTab* selectedTab() const;
    PageTab* tabFor(const WebView& web) const;
    PageTab* tabNamed(const std::string& id) const;
    WebViewConfiguration pageConfiguration(bool terminal) const;

    // --- page commands
    void submitAddress(const std::string& text);
    void find();
    bool pageHasFocus() const;
    void findNext();
    void findPrevious();
    void hideFind();
    void zoom(double step, bool reset);
    void focusAddress();
    void goBack();
    void goForward();
    void reloadPage();
    void reloadOrStop();

    // --- what the application sets
    std::function<void(const nlohmann::json& fields)> onNotify;
    std::function<void()> onWindowClose;
    // Favicon discovery of one tab (run after a finished load and by the sweep every 3 seconds).
    std::function<void(PageTab& tab)> discoverFavicon;

    // --- state, for the application and the test control
    Platform& platform() const { return platform_; }
    const BrowserSettings& settings() const { return settings_; }
    BrowserPreferences& preferences() const { return preferences_; }
    const Report& report() const { return report_; }
    Window* window() const { return window_.get(); }
    WebView& ui() const { return *ui_; }
    const std::map<std::string, std::shared_ptr<PageTab>>& tabs() const { return tabs_; }
    const std::optional<std::string>& selectedID() const { return selectedID_; }
    const std::optional<Url>& base() const { return base_; }
    bool ready() const { return ready_; }
    std::size_t pendingCount() const { return pending_.size(); }
    bool loginPending() const { return loginPending_; }
    DataStore& uiStore() const { return *uiStore_; }
    DataStore& pageStore() const { return *pageStore_; }

    // --- WebViewDelegate
    void propertyChanged(WebView& web, WebViewProperty property) override;
    void scriptMessage(WebView& web, const ScriptMessage& message) override;
    void loadStarted(WebView& web) override;
    void loadCommitted(WebView& web) override;
    void loadFinished(WebView& web) override;
    void loadFailed(WebView& web, const LoadError& error, bool committed) override;
    void contentProcessTerminated(WebView& web) override;

    // --- WindowDelegate
    void windowWillClose() override;
    void addressSubmitted(const std::string& text) override { submitAddress(text); }
    void retryPressed() override { reloadTab(selectedTab()); }
    void toolbarAction(ToolbarAction action) override;
    void findAction(FindAction action, const std::string& text) override;
    void dividerMoved(double uiWidth) override;
    void frameChanged(const std::string& frame) override;

private:
    void scheduleFaviconSweep();
    CrashRecovery* crashRecoveryOf(const WebView& web);
    void restartAfterCrash(WebView& web, CrashRecovery& crashes);
    void refreshFavicons();
    void find(bool backwards);
    // A token the deferred callbacks hold weakly: they do nothing once the controller is gone.
    std::weak_ptr<int> lifetime() const { return alive_; }

    Platform& platform_;
    BrowserSettings settings_;
    BrowserPreferences& preferences_;
    const Report& report_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    std::shared_ptr<DataStore> uiStore_;
    std::shared_ptr<DataStore> pageStore_;
    std::unique_ptr<WebView> ui_;
    CrashRecovery uiCrashes_;
    std::unique_ptr<Window> window_;

    std::map<std::string, std::shared_ptr<PageTab>> tabs_;
    std::optional<std::string> selectedID_;
    std::optional<Url> base_;
    bool ready_ = false;
    PendingMessages pending_;
    bool loginPending_ = false;
    // New tabs asked of the interface that have not come yet, oldest first, each with the address
    // submitted for it meanwhile (the tab selected now is not the one it was typed for). The
    // interface opens them in the order they were asked for.
    std::deque<std::optional<Url>> awaitedTabs_;
    MainQueue::TimerId iconTimer_ = 0;
    bool shutDown_ = false;
};

} // namespace vindo::browser_core
