// The shell's side of the page tabs: making a tab's web view, loading addresses into it,
// selecting it into the page area, closing it, telling the interface every change, and the
// error page in place of a tab whose load failed.
#include "BrowserCore/browser_controller.hpp"

namespace vindo::browser_core {

using json = nlohmann::json;

WebViewConfiguration BrowserController::pageConfiguration(bool terminal) const
{
    WebViewConfiguration configuration;
    // A terminal tab shows a page of the interface, so it needs the interface's sign-in.
    configuration.store = terminal ? uiStore_ : pageStore_;
    configuration.throttleWhenHidden = !settings_.headless();
    configuration.applicationNameForUserAgent = pageApplicationName(platform_.engineVersion());
    configuration.elementFullscreen = true;
    configuration.scriptsOpenWindowsWithoutGesture = true;
    configuration.inspectable = true;
    configuration.backForwardGestures = true;
    configuration.magnification = true;
    return configuration;
}

PageTab* BrowserController::openTab(
    const std::string& id, const Url& url, bool show, const std::optional<WebViewConfiguration>& configuration)
{
    // Callers open only identifiers that are not open; one that is would leak its web view.
    if (tabNamed(id))
        closeTab(id);
    WebViewConfiguration pageConfig = configuration ? *configuration : pageConfiguration(isTerminal(url));
    // A fresh set of script-message handlers with none in it: pages cannot post to the shell.
    pageConfig.messageHandler.clear();
    auto tab = std::make_shared<PageTab>(id, url, platform_.makeWebView(pageConfig));
    tabs_[id] = tab;
    tab->web->setDelegate(this);
    if (show)
        showTab(id);
    if (!configuration)
        loadInTab(*tab);
    report_.emit("tab.live", { { "tabId", id }, { "terminal", tab->isTerminal() } });
    return tab.get();
}

void BrowserController::showTab(const std::string& id)
{
    auto* tab = tabNamed(id);
    if (!tab)
        return;
    window_->setFindBarVisible(false);
    window_->hideErrorPage();
    selectedID_ = id;
    window_->showPageView(*tab->web);
    showFailure();
    updateToolbar();
    if (tab->crashes.whenShown)
        restartAfterCrash(*tab->web, tab->crashes);
}

void BrowserController::closeTab(const std::string& id)
{
    auto it = tabs_.find(id);
    if (it == tabs_.end())
        return;
    auto tab = it->second;
    tabs_.erase(it);
    tab->cancelFavicon();
    tab->web->stopLoading();
    tab->web->setDelegate(nullptr);
    if (selectedID_ == id)
        showMessage(kNoTabText);
    report_.emit("tab.dropped", { { "tabId", id }, { "liveCount", tabs_.size() } });
    // The close may come from inside one of the web view's own callbacks: let the view go once
    // that callback has returned.
    platform_.mainQueue().post([tab] {});
}

void BrowserController::navigateTab(const std::string& id, const Url& url)
{
    auto* tab = tabNamed(id);
    if (!tab)
        return;
    if (tab->isTerminal() == isTerminal(url)) {
        tab->url = url;
        loadInTab(*tab);
        return;
    }
    // Terminal and web pages live in different data stores, so the web view is replaced.
    bool selected = selectedID_ == id;
    closeTab(id);
    openTab(id, url, selected);
}

void BrowserController::loadInTab(PageTab& tab)
{
    platform_.mainQueue().cancel(tab.crashes.reload);
    tab.crashes = {};
    Url address;
    if (tab.isTerminal()) {
        // Loaded once the interface has finished its sign-in load.
        if (!base_)
            return;
        address = terminalPageURL(tab.url, tab.id, *base_);
    } else {
        address = tab.url;
    }
    tab.navigationURL = address;
    tab.failure.reset();
    if (selectedID_ == tab.id)
        showFailure();
    if (address.scheme() == "file") {
        tab.fileAccess.grant(address);
        Url folder = address;
        folder.remove_query();
        folder.remove_fragment();
        std::string path(folder.path());
        auto slash = path.rfind('/');
        folder.set_path(slash == std::string::npos ? "/" : path.substr(0, slash + 1));
        tab.web->loadFile(std::string(address.buffer()), std::string(folder.buffer()));
    } else {
        tab.web->loadRequest(std::string(address.buffer()), kLoadTimeout);
    }
}

void BrowserController::reloadTab(PageTab* tab)
{
    if (!tab)
        return;
    // Asked for by the user: the page may be started again after crashes as at first.
    platform_.mainQueue().cancel(tab->crashes.reload);
    tab->crashes = {};
    if (!tab->failure) {
        tab->web->reload();
        return;
    }
    // Retry the address that failed, not the page that was shown before the failure.
    if (!tab->isTerminal())
        tab->url = tab->failure->url;
    loadInTab(*tab);
}

void BrowserController::tabUpdated(PageTab* tab)
{
    if (!tab || tabNamed(tab->id) != tab)
        return;
    if (!tab->failure && !tab->isTerminal()) {
        if (auto current = tab->web->url()) {
            if (auto parsed = parseUrl(*current)) {
                if (parsed->buffer() != tab->url.buffer()) {
                    tab->cancelFavicon();
                    tab->favicon.reset();
                    tab->faviconURL.reset();
                }
                tab->url = *parsed;
            }
        }
    }
    json summary = tabSummary(*tab);
    summary["type"] = "tab.updated";
    postToUI(std::move(summary));
    if (selectedID_ == tab->id)
        updateToolbar();
}

void BrowserController::updateToolbar()
{
    auto* tab = selectedTab();
    ToolbarState state;
    if (tab) {
        state.backEnabled = tab->web->canGoBack();
        state.forwardEnabled = tab->web->canGoForward();
        state.reloadEnabled = true;
        state.shareEnabled = true;
        state.loading = tab->web->isLoading();
        state.progress = tab->web->estimatedProgress();
    }
    window_->setToolbar(state);
    window_->setAddress(tab ? tabSummary(*tab)["url"].get<std::string>() : std::string());
}

void BrowserController::showFailure()
{
    auto focus = window_->focus();
    bool pageHadFocus = pageHasFocus();
    bool retryHadFocus = focus == Window::Focus::retry;
    window_->hideErrorPage();
    auto* tab = selectedTab();
    if (tab)
        tab->web->setHidden(tab->failure.has_value());
    if (tab && tab->failure) {
        window_->setFindBarVisible(false);
        window_->showErrorPage({ kErrorHeading, tab->failure->hostText(), tab->failure->reason, kRetryTitle });
        if (pageHadFocus || retryHadFocus)
            window_->setFocus(Window::Focus::retry);
    } else if (retryHadFocus) {
        window_->setFocus(tab ? Window::Focus::page : Window::Focus::none);
    }
}

void BrowserController::navigationFailed(WebView& web, const LoadError& error)
{
    auto* tab = tabFor(web);
    if (!tab)
        return;
    const Url& attempted = tab->navigationURL ? *tab->navigationURL : tab->url;
    auto failure = NavigationFailure::from(error, attempted);
    if (!failure)
        return;
    tab->failure = *failure;
    tab->cancelFavicon();
    tabUpdated(tab);
    if (selectedID_ == tab->id)
        showFailure();
    report_.emit("navigation.failed",
        { { "tabId", tab->id }, { "url", std::string(failure->url.buffer()) }, { "reason", failure->reason } });
}

PageTab* BrowserController::selectedTab() const
{
    return selectedID_ ? tabNamed(*selectedID_) : nullptr;
}

PageTab* BrowserController::tabFor(const WebView& web) const
{
    for (const auto& [id, tab] : tabs_)
        if (tab->web.get() == &web)
            return tab.get();
    return nullptr;
}

PageTab* BrowserController::tabNamed(const std::string& id) const
{
    auto it = tabs_.find(id);
    return it == tabs_.end() ? nullptr : it->second.get();
}

} // namespace vindo::browser_core
