#pragma once
// The one seam between the shell's decisions and a desktop toolkit. Everything the browser
// controller needs of windows, web views, data stores, alerts, notifications and downloads goes
// through these classes; nothing here names a toolkit. A backing (the real desktop one, or the
// in-memory stand-in the tests drive) implements Platform, Window, WebView, DataStore and Download.
//
// Thread rule: every call, in both directions, happens on the main queue. A backing that gets
// events on another thread posts them to the main queue first.
//
// Ownership: the controller owns the windows and web views it makes (unique_ptr) and keeps data
// stores and downloads shared. Delegates are held weakly: a backing never calls a delegate after
// it was replaced or cleared with nullptr, and never calls one from inside a destructor.
#include "BrowserCore/navigation_failure.hpp"
#include "LauncherCore/main_queue.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vindo::browser_core {

using MainQueue = launcher::MainQueue;
using Seconds = launcher::Seconds;

class WebView;
class Download;

// ---------------------------------------------------------------------------------------------
// Data stores: where a web view keeps cookies, storage and caches.

enum class DataStoreKind {
    persistent, // on disk, named by an identifier (the interface's own store)
    shared, // the platform's default on-disk store (ordinary pages when not headless)
    ephemeral, // memory only, gone with the process (everything when headless)
};

class DataStore {
public:
    virtual ~DataStore() = default;
    virtual DataStoreKind kind() const = 0;
    // The identifier a persistent store was made with; empty for the other kinds.
    virtual std::string identifier() const = 0;
    // Folders on disk that hold this store's data (cookies, storage, caches); empty when
    // ephemeral. The service is told to keep agents out of them.
    virtual std::vector<std::string> dataFolders() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Web views.

// What a web view was made with. The stand-in records it; the real backing maps each setting.
struct WebViewConfiguration {
    std::shared_ptr<DataStore> store;
    // False: a hidden web view is neither suspended nor throttled (headless runs need this).
    bool throttleWhenHidden = true;
    // Appended to the engine's own user agent.
    std::string applicationNameForUserAgent;
    bool elementFullscreen = false;
    bool scriptsOpenWindowsWithoutGesture = false;
    // The script-message handler the page may post to; empty: no handler at all, so the page
    // cannot post to the shell. Only the interface's web view ever gets one.
    std::string messageHandler;
    bool inspectable = true;
    bool backForwardGestures = false;
    bool magnification = false;
};

// The observable state of a web view; the delegate hears of every change.
enum class WebViewProperty { title, url, loading, canGoBack, canGoForward, estimatedProgress };

// A message a page posted to the handler named in its configuration, with the facts about the
// frame that posted it. A backing that cannot tell the frame must report mainFrame = false.
struct ScriptMessage {
    nlohmann::json body;
    bool mainFrame = false;
    // The frame's request URL (what it loaded), when it has one; the bridge's origin rule uses it.
    std::optional<std::string> frameURL;
};

// The value of an evaluated script (null when it has none), or the error's description.
using ScriptResult = std::variant<nlohmann::json, std::string>;
inline bool scriptFailed(const ScriptResult& result)
{
    return std::holds_alternative<std::string>(result);
}

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

struct NavigationAction {
    std::string url; // the request's URL as text; it may not parse
    NavigationType type = NavigationType::other;
    bool sourceMainFrame = true;
    // The frame the navigation targets: true for the main frame, false for a sub-frame, nothing
    // for a new window.
    std::optional<bool> targetMainFrame = true;
    bool userGesture = false;
    // The engine or the user (a modifier) asked for the target to be saved, not shown.
    bool shouldDownload = false;
};

enum class NavigationPolicy { allow, cancel, download };

struct NavigationResponse {
    std::string url;
    bool mainFrame = true;
    std::optional<int> httpStatus; // nothing: not an HTTP response
    std::string mimeType;
    bool canShowMIMEType = true;
    bool attachment = false; // Content-Disposition says attachment
    std::optional<std::string> suggestedFilename;
};

enum class DialogKind { alert, confirm, prompt };
struct ScriptDialog {
    DialogKind kind = DialogKind::alert;
    std::string message;
    std::string defaultText; // prompt only
    std::string frameURL;
};
struct DialogAnswer {
    bool accepted = false;
    std::optional<std::string> text; // prompt only; nothing when cancelled
};

struct UploadRequest {
    bool allowsMultiple = false;
    bool allowsDirectories = false;
};

enum class CaptureKind { camera, microphone, cameraAndMicrophone };
enum class PermissionDecision { prompt, grant, deny };

// A PNG image, or why there is none.
struct Snapshot {
    std::optional<std::string> png;
    std::optional<std::string> error; // nothing with no png: the engine gave neither
};

// What a web view tells its owner. Every method has a harmless default so an owner overrides
// only what it uses. Completion callbacks must be called exactly once; a backing whose web view
// dies first calls them with the refusing answer (cancel, no files, deny, not accepted).
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;

    virtual void propertyChanged(WebView&, WebViewProperty) { }
    virtual void scriptMessage(WebView&, const ScriptMessage&) { }

    virtual void decideNavigation(WebView&, const NavigationAction&, std::function<void(NavigationPolicy)> decide)
    {
        decide(NavigationPolicy::allow);
    }
    virtual void decideResponse(WebView&, const NavigationResponse&, std::function<void(NavigationPolicy)> decide)
    {
        decide(NavigationPolicy::allow);
    }
    virtual void loadStarted(WebView&) { } // provisional navigation of the main frame began
    virtual void loadCommitted(WebView&) { } // the main frame's content began to arrive
    virtual void loadFinished(WebView&) { }
    // A failed main-frame load; committed tells whether it failed before or after content arrived.
    virtual void loadFailed(WebView&, const LoadError&, bool /*committed*/) { }
    virtual void contentProcessTerminated(WebView&) { }

    // A page opened a new window. Return a web view made with exactly this configuration (the
    // backing passes the opener's, with the engine's relations set) and owned by the delegate, or
    // nullptr to refuse. The backing loads the action into the returned view itself.
    virtual WebView* createWebView(WebView&, const WebViewConfiguration&, const NavigationAction&) { return nullptr; }
    virtual void closeRequested(WebView&) { }

    virtual void runDialog(WebView&, const ScriptDialog&, std::function<void(DialogAnswer)> answer) { answer({}); }
    virtual void runUploadPanel(
        WebView&, const UploadRequest&, std::function<void(std::optional<std::vector<std::string>>)> chosen)
    {
        chosen(std::nullopt);
    }
    virtual void decideMediaCapture(
        WebView&, const std::string& /*origin*/, CaptureKind, std::function<void(PermissionDecision)> decide)
    {
        decide(PermissionDecision::deny);
    }
    // A navigation or response became a download. The delegate keeps the object alive as long as
    // it cares and becomes its delegate.
    virtual void downloadStarted(WebView&, std::shared_ptr<Download>) { }
};

class WebView {
public:
    virtual ~WebView() = default;

    virtual const WebViewConfiguration& configuration() const = 0;
    virtual void setDelegate(WebViewDelegate* delegate) = 0;

    // Loads with the protocol's default cache policy and the given time-out.
    virtual void loadRequest(const std::string& url, Seconds timeout) = 0;
    // Loads a local file, granting the page read access to readAccessURL (a folder).
    virtual void loadFile(const std::string& fileURL, const std::string& readAccessURL) = 0;
    virtual void reload() = 0;
    virtual void stopLoading() = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;

    virtual std::optional<std::string> url() const = 0; // the current URL, absolute text
    virtual std::string title() const = 0; // "" when the page has none
    virtual bool isLoading() const = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    virtual double estimatedProgress() const = 0; // 0 to 1

    // Runs the script in the main frame of the page's own world. The completion (may be empty)
    // gets the value or the error; it runs later on the main queue, never inside this call.
    virtual void evaluateScript(const std::string& script, std::function<void(ScriptResult)> completion) = 0;
    // Removes the configuration's script-message handler; no message arrives afterwards.
    virtual void removeMessageHandler() = 0;
    // Whether this web view and the other share one set of script-message handlers (one user
    // content controller). Page tabs must never share the interface's.
    virtual bool sharesMessageHandlers(const WebView& other) const = 0;

    virtual double pageZoom() const = 0;
    virtual void setPageZoom(double zoom) = 0;
    // Finds the text in the page, wrapping around; the completion tells whether it matched.
    virtual void find(const std::string& text, bool backwards, std::function<void(bool)> completion) = 0;
    // A picture of what the view shows after its next screen update, width in points (nothing:
    // the view's own width).
    virtual void snapshot(std::optional<double> width, std::function<void(Snapshot)> completion) = 0;
    virtual void print() = 0;

    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Downloads.

class DownloadDelegate {
public:
    virtual ~DownloadDelegate() = default;
    // Where to save the file; nothing cancels the download.
    virtual void decideDestination(
        Download&, const std::string& /*suggestedFilename*/, std::function<void(std::optional<std::string>)> decide)
    {
        decide(std::nullopt);
    }
    virtual void progressed(Download&, std::uint64_t /*received*/, std::optional<std::uint64_t> /*expected*/) { }
    virtual void finished(Download&) { }
    virtual void failed(Download&, const LoadError&) { }
};

class Download {
public:
    virtual ~Download() = default;
    virtual void setDelegate(DownloadDelegate* delegate) = 0;
    virtual std::string sourceURL() const = 0;
    virtual std::optional<std::string> destination() const = 0; // once decided
    virtual void cancel() = 0;
};

// ---------------------------------------------------------------------------------------------
// The window: the interface's web view beside the page column (toolbar, address bar, find bar
// and the page area that shows a status text, the selected tab's web view or the error page).

enum class ToolbarAction { back, forward, reloadOrStop, share, downloads };
enum class FindAction { next, previous, done };

struct ToolbarState {
    bool backEnabled = false;
    bool forwardEnabled = false;
    bool reloadEnabled = false;
    bool shareEnabled = false;
    bool loading = false; // the reload button shows Stop and the progress bar is drawn
    double progress = 0;
};

// The error page's texts: the heading, the failed host, the reason and the button's title.
struct ErrorPageTexts {
    std::string heading;
    std::string host;
    std::string reason;
    std::string retry;
};
inline constexpr const char* kErrorHeading = "Can't open this page";
inline constexpr const char* kRetryTitle = "Retry";

// Sizes the test control reports, in points.
struct WindowMetrics {
    double toolbarHeight = 0;
    double pageWidth = 0;
    double addressWidth = 0;
};

// The address field as the user sees it.
struct AddressState {
    std::string fullURL; // the address the controller set
    std::string text; // what the field shows, or its editor's text while editing
    bool editing = false;
};

// The result of editing the address field as typing would (the test control's "address.edit").
struct AddressEdit {
    std::string before;
    bool focused = false;
    bool isKeyWindow = false;
    std::string after;
    std::size_t selectionLocation = 0; // UTF-16 units
    std::size_t selectionLength = 0;
};

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual void windowWillClose() { }
    virtual void addressSubmitted(const std::string& /*text*/) { }
    virtual void retryPressed() { }
    virtual void toolbarAction(ToolbarAction) { }
    virtual void findAction(FindAction, const std::string& /*text*/) { }
    virtual void dividerMoved(double /*uiWidth*/) { }
    // The window moved or was resized; the text is the frame as the backing writes it.
    virtual void frameChanged(const std::string& /*frame*/) { }
};

struct WindowOptions {
    bool headless = false; // off every screen, borderless, never activated
    std::string title;
    double width = 1360;
    double height = 820;
    double minWidth = 700;
    double minHeight = 420;
    std::optional<std::string> savedFrame; // a frame text the backing wrote before
    double divider = 560; // width of the interface's pane
};

class Window {
public:
    virtual ~Window() = default;
    virtual void setDelegate(WindowDelegate* delegate) = 0;

    // The interface's web view goes into the left pane (once, before the window is shown).
    virtual void setInterfaceView(WebView& ui) = 0;

    virtual void setTitle(const std::string& title) = 0;
    virtual std::string title() const = 0;
    virtual void show() = 0;
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isOnScreen() const = 0;
    virtual bool isKeyWindow() const = 0;

    // The page area shows exactly one of: a status text, a tab's web view, that web view under the
    // error page. Showing a text or another web view takes away what was there.
    virtual void showPageText(const std::string& text) = 0;
    virtual void showPageView(WebView& page) = 0;
    virtual void showErrorPage(const ErrorPageTexts& texts) = 0; // over the page view
    virtual void hideErrorPage() = 0;
    virtual bool errorPageVisible() const = 0;
    virtual ErrorPageTexts errorPageTexts() const = 0; // the last texts shown
    virtual std::optional<std::string> pageText() const = 0; // the status text while one shows

    virtual void setToolbar(const ToolbarState& state) = 0;
    virtual ToolbarState toolbar() const = 0;
    // Shows the address unless the user is editing the field (the typed text then stays).
    virtual void setAddress(const std::string& fullURL) = 0;
    virtual AddressState address() const = 0;
    // The address field takes the keyboard focus and selects its text.
    virtual void focusAddress() = 0;
    // Puts the address in the field, focuses it and replaces the range (nothing: the end) with the
    // replacement as typed text. Nothing when the field has no editor; a bad range is an error.
    virtual std::optional<std::variant<AddressEdit, std::string>> editAddress(const std::string& url,
        const std::optional<std::string>& replacement, std::optional<long long> location,
        std::optional<long long> length)
        = 0;
    // Types the text into the address field and presses Return.
    virtual void submitAddressText(const std::string& text) = 0;

    virtual void setFindBarVisible(bool visible) = 0;
    virtual bool findBarVisible() const = 0;
    virtual std::string findText() const = 0;
    // The find field shows whether the last search matched (label colour) or not (red).
    virtual void setFindResult(bool found) = 0;

    // The platform's sharing picker for one address, next to the share button.
    virtual void showSharePicker(const std::string& url) = 0;

    // Keyboard focus: the selected page's view (or inside it), the interface's view, the address
    // field, the error page's button or the find field while it is being edited.
    enum class Focus { none, page, interface, address, retry, findField, other };
    virtual Focus focus() const = 0;
    virtual void setFocus(Focus focus) = 0;

    virtual WindowMetrics metrics() const = 0;
    virtual void setContentSize(double width, double height) = 0;
    virtual void setDivider(double uiWidth) = 0;
    virtual void setDarkAppearance(bool dark) = 0;
    // A PNG of the window (or only its toolbar), web views included, at the scale (nothing: the
    // screen's own). The test control writes it to a file.
    virtual void snapshot(bool toolbarOnly, std::optional<double> scale, std::function<void(Snapshot)> completion) = 0;
};

// ---------------------------------------------------------------------------------------------
// The application.

struct Notification {
    std::string title;
    std::string body;
    std::string tag;
};

class Platform {
public:
    virtual ~Platform() = default;

    // The main queue: tasks, delayed tasks (timers) and the clock.
    virtual MainQueue& mainQueue() = 0;

    // Persistent stores are named by an identifier (the same identifier gives the same data on the
    // next run); shared is the platform's default store; every ephemeral call gives a new store.
    virtual std::shared_ptr<DataStore> dataStore(DataStoreKind kind, const std::string& identifier = {}) = 0;
    virtual std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) = 0;
    virtual std::unique_ptr<Window> makeWindow(const WindowOptions& options) = 0;

    // An alert with the message text and the informative text, as a sheet on the window when one
    // is given.
    virtual void showAlert(Window* window, const std::string& message, const std::string& informative) = 0;
    virtual void postNotification(const Notification& notification) = 0;
    // Called with the tag when the user clicks a notification this application posted.
    virtual void setNotificationClicked(std::function<void(const std::string& tag)> clicked) = 0;
    // Hands an address of another scheme to the system's handler; false when none took it.
    virtual bool openExternally(const std::string& url) = 0;
    // Asks the application to end (through its normal quit path), after the current task.
    virtual void terminate() = 0;
    // The short version text of the system's browser engine, for the user agent; nothing when
    // unknown.
    virtual std::optional<std::string> engineVersion() const = 0;
};

} // namespace vindo::browser_core
