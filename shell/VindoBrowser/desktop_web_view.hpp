#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <webkit/webkit.h>

#include "BrowserCore/platform.hpp"

namespace vindo::browser {

class DesktopDataStore;

// The isolated script world in which the bridge's handler lives. Pages cannot reach it: their
// scripts run in the main world, and a relay in this world hands on only what the top frame
// posts, saying which frame posted it.
inline constexpr const char* kBridgeWorld = "vindo-bridge";

// A WebKit web view behind the platform interface.
class DesktopWebView final : public browser_core::WebView {
public:
    // related: the opener, for a web view a page asked for as a new window.
    DesktopWebView(const browser_core::WebViewConfiguration& configuration, WebKitWebView* related);
    ~DesktopWebView() override;
    DesktopWebView(const DesktopWebView&) = delete;
    DesktopWebView& operator=(const DesktopWebView&) = delete;

    static DesktopWebView* from_widget(WebKitWebView* view);
    // The opener while a page's new-window request is being answered, else nullptr.
    static WebKitWebView* pending_related();
    // Who answers the policy questions of every web view (navigation, responses, new windows,
    // closing, dialogs, uploads, capture, downloads); nullptr: each view's own delegate. Only a
    // view that has a delegate is answered by it; the others get the refusing answers.
    static void set_policy(browser_core::WebViewDelegate* policy);
    // Told of every web view as it goes, before anything of it is torn down.
    static void set_view_gone(std::function<void(const browser_core::WebView&)> gone);
    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    WebKitWebView* view() const { return view_; }
    void announce_download(WebKitDownload* download);
    // A snapshot as a texture, for the window's picture.
    void texture_snapshot(std::function<void(GdkTexture*, std::string error)> completion);

    const browser_core::WebViewConfiguration& configuration() const override { return configuration_; }
    void setDelegate(browser_core::WebViewDelegate* delegate) override { delegate_ = delegate; }

    void loadRequest(const std::string& url, browser_core::Seconds timeout) override;
    void loadFile(const std::string& fileURL, const std::string& readAccessURL) override;
    void reload() override;
    void stopLoading() override;
    void goBack() override;
    void goForward() override;

    std::optional<std::string> url() const override;
    std::string title() const override;
    bool isLoading() const override;
    bool canGoBack() const override;
    bool canGoForward() const override;
    double estimatedProgress() const override;

    void evaluateScript(const std::string& script, std::function<void(browser_core::ScriptResult)> completion) override;
    void removeMessageHandler() override;
    bool sharesMessageHandlers(const browser_core::WebView& other) const override;

    double pageZoom() const override;
    void setPageZoom(double zoom) override;
    void find(const std::string& text, bool backwards, std::function<void(bool)> completion) override;
    void snapshot(std::optional<double> width, std::function<void(browser_core::Snapshot)> completion) override;
    void print() override;

    void setHidden(bool hidden) override;
    bool isHidden() const override;

    // Signal handlers (public so the C callbacks can reach them).
    void on_property(browser_core::WebViewProperty property);
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_load_changed(WebKitLoadEvent event);
    gboolean on_load_failed(const char* uri, GError* error);
    void on_process_terminated();
    GtkWidget* on_create(WebKitNavigationAction* action);
    void on_close();
    gboolean on_script_dialog(WebKitScriptDialog* dialog);
    gboolean on_file_chooser(WebKitFileChooserRequest* request);
    gboolean on_permission(WebKitPermissionRequest* request);
    void on_script_message(JSCValue* value);
    void on_frame_link(JSCValue* value);
    void on_find_result(bool found);

private:
    browser_core::WebViewDelegate* policy_target() const;
    // Whether a navigation to another scheme comes from the top frame: only when the top frame's
    // guard named its address just before.
    void judge_source(browser_core::NavigationAction& action);

    browser_core::WebViewConfiguration configuration_;
    browser_core::WebViewDelegate* delegate_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    bool handler_registered_ = false;
    bool guarded_ = false;
    struct UserStarted {
        std::string url;
        gint64 at = 0;
    };
    std::deque<UserStarted> user_started_;
    bool load_failed_ = false;
    bool committed_ = false;
    // The address the shell last asked for while none of it has arrived yet.
    std::string uncommitted_;
    std::string find_text_;
    std::function<void(bool)> find_completion_;
    // Cancels the engine's pending answers when the view goes; completions check it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    GCancellable* cancellable_ = nullptr;
};

} // namespace vindo::browser
