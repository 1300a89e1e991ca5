#pragma once
// The shell's answers to what web views ask (which navigations load, download, go to the
// interface or to another application; new windows; pages that close themselves; dialogs,
// uploads and capture requests), its downloads and the discovery of page icons. Toolkit-free:
// it acts through the browser controller and a few hooks the application fills in.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrowserCore/browser_controller.hpp"

namespace vindo::browser {

struct BrowserDownload {
    std::shared_ptr<browser_core::Download> download;
    std::optional<std::string> path;
    std::string state;
};

inline constexpr const char* kDownloading = "Downloading\u2026";
inline constexpr const char* kFinished = "Finished";

// Where a download of this name goes: the name, else "name 1.ext", "name 2.ext" and so on,
// skipping names on disk and names other downloads of this run already took.
std::string unique_download_path(
    const std::string& folder, const std::string& name, const std::vector<std::string>& taken);

struct PolicyHooks {
    // The page's panels on the window, each owned by the web view that asked (it goes with it).
    // An alert with buttons; the completion gets the chosen button's index.
    std::function<void(const browser_core::WebView& owner, const std::string& message, const std::string& informative,
        std::vector<std::string> buttons, std::function<void(int)> completion)>
        choose;
    // A prompt with a text field; nothing when cancelled.
    std::function<void(const browser_core::WebView& owner, const std::string& message, const std::string& informative,
        const std::string& text, std::function<void(std::optional<std::string>)> completion)>
        prompt;
    // The system's file chooser (folders instead of files when directories); file URLs, or
    // nothing when cancelled.
    std::function<void(const browser_core::WebView& owner, bool multiple, bool directories,
        std::function<void(std::optional<std::vector<std::string>>)> chosen)>
        chooseFiles;
    // Downloads an icon into the request (a transport of the favicon request).
    std::function<void(std::shared_ptr<browser_core::FaviconRequest> request)> fetch;
    // Redraws image bytes as a 32 by 32 PNG, away from the main thread; the completion runs on
    // the main thread, with nothing when the bytes are no image.
    std::function<void(std::string bytes, std::function<void(std::optional<std::string>)> done)> iconPNG;
    // The downloads changed (the list is rebuilt).
    std::function<void()> downloadsChanged;
};

class PagePolicy final : public browser_core::WebViewDelegate, public browser_core::DownloadDelegate {
public:
    PagePolicy(browser_core::BrowserController& controller, PolicyHooks hooks);
    ~PagePolicy() override;

    // Favicon discovery of one tab; the controller calls it after loads and every 3 seconds.
    void discoverFavicon(browser_core::PageTab& tab);

    const std::map<const browser_core::Download*, BrowserDownload>& downloads() const { return downloads_; }
    const std::vector<const browser_core::Download*>& downloadOrder() const { return order_; }

    // --- the questions web views ask
    void decideNavigation(browser_core::WebView& web, const browser_core::NavigationAction& action,
        std::function<void(browser_core::NavigationPolicy)> decide) override;
    void decideResponse(browser_core::WebView& web, const browser_core::NavigationResponse& response,
        std::function<void(browser_core::NavigationPolicy)> decide) override;
    browser_core::WebView* createWebView(browser_core::WebView& web,
        const browser_core::WebViewConfiguration& configuration, const browser_core::NavigationAction& action) override;
    void closeRequested(browser_core::WebView& web) override;
    void runDialog(browser_core::WebView& web, const browser_core::ScriptDialog& dialog,
        std::function<void(browser_core::DialogAnswer)> answer) override;
    void runUploadPanel(browser_core::WebView& web, const browser_core::UploadRequest& request,
        std::function<void(std::optional<std::vector<std::string>>)> chosen) override;
    void decideMediaCapture(browser_core::WebView& web, const std::string& origin, browser_core::CaptureKind kind,
        std::function<void(browser_core::PermissionDecision)> decide) override;
    void downloadStarted(browser_core::WebView& web, std::shared_ptr<browser_core::Download> download) override;

    // --- downloads
    void decideDestination(browser_core::Download& download, const std::string& suggested,
        std::function<void(std::optional<std::string>)> decide) override;
    void finished(browser_core::Download& download) override;
    void failed(browser_core::Download& download, const browser_core::LoadError& error) override;

private:
    void openExternally(const browser_core::Url& url, const browser_core::NavigationAction& action);
    // The tab when it is still the one open under its identifier and shows the same page.
    std::shared_ptr<browser_core::PageTab> sameTab(
        const std::weak_ptr<browser_core::PageTab>& weak, const std::optional<std::string>& pageURL) const;
    void fetchFavicon(const std::weak_ptr<browser_core::PageTab>& weak, const browser_core::ScriptResult& result,
        const std::optional<std::string>& pageURL);
    void faviconLoaded(const std::weak_ptr<browser_core::PageTab>& weak, const browser_core::FaviconResult& result,
        const browser_core::Url& iconURL, const std::optional<std::string>& pageURL);
    bool sheetsAllowed() const;

    browser_core::BrowserController& controller_;
    PolicyHooks hooks_;
    std::map<const browser_core::Download*, BrowserDownload> downloads_;
    std::vector<const browser_core::Download*> order_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace vindo::browser
