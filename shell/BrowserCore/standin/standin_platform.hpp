#pragma once
// An in-memory backing of the platform interface. It draws nothing and loads nothing from the
// network: its "web" is a table of outcomes that the test sets up, its interface web view keeps
// every message the shell hands to the interface, and its window keeps the state a user would
// see. Scenario tests drive it through the browser controller and the headless test control;
// loads, script results and snapshots complete later on the main queue, as a real engine's do.
#include "BrowserCore/platform.hpp"
#include "LauncherCore/portable_loop.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vindo::browser_core::standin {

class Platform;

// What loading an address gives.
struct PageOutcome {
    std::string title;
    std::optional<LoadError> error; // the load fails with it
    std::optional<std::string> redirect; // the page ends up at this address instead
    bool stays = false; // the load never finishes (until stopped)
};

class DataStore final : public browser_core::DataStore {
public:
    DataStore(DataStoreKind kind, std::string identifier)
        : kind_(kind)
        , identifier_(std::move(identifier))
    {
    }
    DataStoreKind kind() const override { return kind_; }
    std::string identifier() const override { return identifier_; }
    std::vector<std::string> dataFolders() const override { return {}; }

private:
    DataStoreKind kind_;
    std::string identifier_;
};

class WebView final : public browser_core::WebView {
public:
    WebView(Platform& platform, WebViewConfiguration configuration);
    ~WebView() override;

    const WebViewConfiguration& configuration() const override { return configuration_; }
    void setDelegate(WebViewDelegate* delegate) override { delegate_ = delegate; }
    void loadRequest(const std::string& url, Seconds timeout) override;
    void loadFile(const std::string& fileURL, const std::string& readAccessURL) override;
    void reload() override;
    void stopLoading() override;
    void goBack() override;
    void goForward() override;
    std::optional<std::string> url() const override { return url_; }
    std::string title() const override { return title_; }
    bool isLoading() const override { return loading_; }
    bool canGoBack() const override { return index_ > 0; }
    bool canGoForward() const override { return index_ + 1 < history_.size(); }
    double estimatedProgress() const override { return progress_; }
    void evaluateScript(const std::string& script, std::function<void(ScriptResult)> completion) override;
    void removeMessageHandler() override { handlerRemoved_ = true; }
    bool sharesMessageHandlers(const browser_core::WebView& other) const override;
    double pageZoom() const override { return zoom_; }
    void setPageZoom(double zoom) override { zoom_ = zoom; }
    void find(const std::string& text, bool backwards, std::function<void(bool)> completion) override;
    void snapshot(std::optional<double> width, std::function<void(Snapshot)> completion) override;
    void print() override { ++prints; }
    void setHidden(bool hidden) override { hidden_ = hidden; }
    bool isHidden() const override { return hidden_; }

    // --- what a test does as the page or the engine
    // The page posts a script message (only a page with a handler can).
    void post(const nlohmann::json& body, bool mainFrame, std::optional<std::string> frameURL);
    // The page posts from its main frame with its own address as the frame's URL.
    void postFromPage(const nlohmann::json& body) { post(body, true, url_); }
    void crash();
    // The page moves by itself (a link inside it, a script), without a new load started by the shell.
    void navigateInPage(const std::string& url);

    // --- what a test reads
    // Messages the shell handed to the interface through its receive function, in order.
    std::vector<nlohmann::json> received;
    std::vector<std::string> scripts; // every script evaluated, in order
    std::vector<std::string> loads; // every address a load was started for (file loads too)
    int reloads = 0;
    std::optional<std::string> fileReadAccess;
    int prints = 0;
    std::string pageText; // what find searches
    // Answers scripts other than the receive call; nothing: the script's value is null.
    std::function<std::optional<ScriptResult>(const std::string& script)> scriptAnswer;

private:
    void startLoad(const std::string& url, bool pushHistory);
    void finishLoad(std::uint64_t generation, std::string url, bool pushHistory);
    void changed(std::initializer_list<WebViewProperty> properties);

    Platform& platform_;
    WebViewConfiguration configuration_;
    WebViewDelegate* delegate_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::optional<std::string> url_;
    std::string title_;
    bool loading_ = false;
    double progress_ = 0;
    std::vector<std::string> history_;
    std::size_t index_ = 0;
    std::uint64_t generation_ = 0;
    double zoom_ = 1;
    bool hidden_ = false;
    bool handlerRemoved_ = false;
};

class Window final : public browser_core::Window {
public:
    Window(Platform& platform, WindowOptions options);
    ~Window() override;

    void setDelegate(WindowDelegate* delegate) override { delegate_ = delegate; }
    void setInterfaceView(browser_core::WebView& ui) override { ui_ = &ui; }
    void setTitle(const std::string& title) override { title_ = title; }
    std::string title() const override { return title_; }
    void show() override { visible_ = true; }
    void close() override;
    bool isVisible() const override { return visible_; }
    bool isOnScreen() const override { return visible_ && !options_.headless; }
    bool isKeyWindow() const override { return visible_ || options_.headless; }

    void showPageText(const std::string& text) override;
    void showPageView(browser_core::WebView& page) override;
    void showErrorPage(const ErrorPageTexts& texts) override;
    void hideErrorPage() override { errorVisible_ = false; }
    bool errorPageVisible() const override { return errorVisible_; }
    ErrorPageTexts errorPageTexts() const override { return errorTexts_; }
    std::optional<std::string> pageText() const override { return pageText_; }

    void setToolbar(const ToolbarState& state) override { toolbar_ = state; }
    ToolbarState toolbar() const override { return toolbar_; }
    void setAddress(const std::string& fullURL) override;
    AddressState address() const override;
    void focusAddress() override;
    std::optional<std::variant<AddressEdit, std::string>> editAddress(const std::string& url,
        const std::optional<std::string>& replacement, std::optional<long long> location,
        std::optional<long long> length) override;
    void submitAddressText(const std::string& text) override;

    void setFindBarVisible(bool visible) override { findVisible_ = visible; }
    bool findBarVisible() const override { return findVisible_; }
    std::string findText() const override { return findText_; }
    void setFindResult(bool found) override { lastFindFound = found; }
    void showSharePicker(const std::string& url) override { shared.push_back(url); }

    Focus focus() const override { return focus_; }
    void setFocus(Focus focus) override;

    WindowMetrics metrics() const override;
    void setContentSize(double width, double height) override;
    void setDivider(double uiWidth) override;
    void setDarkAppearance(bool dark) override { dark_ = dark; }
    void snapshot(bool toolbarOnly, std::optional<double> scale, std::function<void(Snapshot)> completion) override;

    // --- what a test does as the user
    void typeFindText(const std::string& text) { findText_ = text; }
    void pressRetry();
    void pressToolbar(ToolbarAction action);
    void userClose();
    // False: the address field has no field editor (editing it is refused).
    bool hasFieldEditor = true;
    // Makes the window's snapshot fail with this error (nothing: the engine gives no image).
    std::optional<std::optional<std::string>> failSnapshot;

    // --- what a test reads
    browser_core::WebView* pageView() const { return pageView_; }
    bool dark() const { return dark_; }
    double width() const { return width_; }
    double divider() const { return divider_; }
    std::optional<bool> lastFindFound;
    std::vector<std::string> shared;
    const WindowOptions& options() const { return options_; }

private:
    void leaveAddress();

    Platform& platform_;
    WindowOptions options_;
    WindowDelegate* delegate_ = nullptr;
    browser_core::WebView* ui_ = nullptr;
    std::string title_;
    bool visible_ = false;
    std::optional<std::string> pageText_;
    browser_core::WebView* pageView_ = nullptr;
    bool errorVisible_ = false;
    ErrorPageTexts errorTexts_;
    ToolbarState toolbar_;
    std::string fullURL_;
    bool editing_ = false;
    std::string editorText_;
    bool findVisible_ = false;
    std::string findText_;
    Focus focus_ = Focus::none;
    double width_;
    double height_;
    double divider_;
    bool dark_ = false;
};

class Platform final : public browser_core::Platform {
public:
    Platform();
    ~Platform() override;

    launcher::PortableLoop& loop() { return loop_; }
    MainQueue& mainQueue() override { return loop_; }
    std::shared_ptr<browser_core::DataStore> dataStore(DataStoreKind kind, const std::string& identifier) override;
    std::unique_ptr<browser_core::WebView> makeWebView(const WebViewConfiguration& configuration) override;
    std::unique_ptr<browser_core::Window> makeWindow(const WindowOptions& options) override;
    void showAlert(browser_core::Window*, const std::string& message, const std::string& informative) override
    {
        alerts.push_back({ message, informative });
    }
    void postNotification(const Notification& notification) override { notifications.push_back(notification); }
    void setNotificationClicked(std::function<void(const std::string&)> clicked) override
    {
        notificationClicked = std::move(clicked);
    }
    bool openExternally(const std::string& url) override
    {
        opened.push_back(url);
        return true;
    }
    void terminate() override { ++terminations; }
    std::optional<std::string> engineVersion() const override { return version; }

    // Runs what is due on the main queue (virtual clock: no time passes).
    void settle() { loop_.run_ready(); }
    // Moves the virtual clock, running what falls due.
    void advance(Seconds duration) { loop_.advance(duration); }

    // --- the "web": what loading each address gives; an address not in the table loads as a
    // page titled after it.
    std::map<std::string, PageOutcome> pages;
    PageOutcome outcomeFor(const std::string& url) const;

    // --- what a test reads
    std::vector<WebView*> webViews() const; // live ones, oldest first
    WebView* interfaceView() const; // the live one with the bridge handler
    Window* window() const { return window_; }
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<Notification> notifications;
    std::function<void(const std::string&)> notificationClicked;
    std::vector<std::string> opened;
    int terminations = 0;
    std::optional<std::string> version;
    std::vector<std::shared_ptr<DataStore>> stores;

private:
    friend class WebView;
    friend class Window;
    launcher::PortableLoop loop_;
    std::vector<WebView*> views_;
    Window* window_ = nullptr;
};

// A small valid PNG (one transparent pixel): what the stand-in's snapshots give.
const std::string& tinyPNG();

} // namespace vindo::browser_core::standin
