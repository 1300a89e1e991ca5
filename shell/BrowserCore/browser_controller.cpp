/*
 * Runs one browser window: an interface web view beside pages held in tabs. Web views and the
 * window report to this controller as their delegate; it finds the tab a view belongs to, updates
 * the toolbar or failure page, and emits events. Commands act on the selected tab, and some turn
 * to the interface when there is none. Work that finishes later holds a lifetime token and looks
 * its tab up again, since either may be gone by then. The interface is loaded first, and terminal
 * tabs load once its login page has finished.
 */
#include "BrowserCore/browser_controller.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace vindo::browser_core {

using json = nlohmann::json;

namespace {

// The value of the last expression is the script's result, which loadFinished reports as the
// address of the interface.
const char* kShowBrowserScript = "location.hash = '/browser'; location.href";
const char* kTerminalFindScript = "window.vindoTerminal?.find()";
const char* kInterfaceFindScript
    = "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', code: 'KeyF', metaKey: true, bubbles: true, "
      "cancelable: true}))";
constexpr double kMinZoom = 0.5;
constexpr double kMaxZoom = 3;
// A page whose content process died is started again at most this many times in a row, and not
// at all when it died again before any of it arrived. A death after this long of running since
// the last restart starts a new row.
constexpr int kMaxCrashRestarts = 3;
constexpr Seconds kCrashQuietPeriod { 60 };

// 1, 2, 4 … seconds after the death, at most 16: never from inside the engine's own report of it,
// and a page (or the interface) that keeps dying starts its processes ever more rarely.
Seconds crashRestartDelay(int streak)
{
    // The lower bound gives a streak of 0 the same second as a streak of 1; from a streak of 5 on,
    // 2^4 = 16 is the ceiling.
    return Seconds(std::min(16.0, std::pow(2.0, std::max(0, streak - 1))));
}

} // namespace

std::string pageApplicationName(const std::optional<std::string>& engineVersion)
{
    // An empty version counts as a missing one. With "17.4" the result is "Version/17.4
    // Safari/605.1.15".
    return "Version/" + (engineVersion && !engineVersion->empty() ? *engineVersion : std::string("18.0"))
        + " Safari/605.1.15";
}

PageTab::PageTab(std::string id_, Url url_, std::unique_ptr<WebView> web_)
    : id(std::move(id_))
    , url(std::move(url_))
    , web(std::move(web_))
{
}

PageTab::~PageTab()
{
    cancelFavicon();
}

void PageTab::cancelFavicon()
{
    // The task is moved out before it is cancelled and the field is cleared afterwards, so the tab
    // holds no task once this returns.
    if (auto task = std::move(faviconTask))
        task->cancel();
    faviconTask.reset();
}

// The order matters: the stores come before the interface view that uses one, and the window
// before showMessage, which writes to it.
BrowserController::BrowserController(
    Platform& platform, BrowserSettings settings, BrowserPreferences& preferences, const Report& report)
    : platform_(platform)
    , settings_(std::move(settings))
    , preferences_(preferences)
    , report_(report)
{
    const bool headless = settings_.headless();
    // The interface's cookies and storage stay apart from those of ordinary pages.
    if (headless) {
        // Two separate ephemeral stores, so that a headless run keeps the interface and the pages
        // apart as well.
        uiStore_ = platform_.dataStore(DataStoreKind::ephemeral);
        pageStore_ = platform_.dataStore(DataStoreKind::ephemeral);
    } else {
        uiStore_ = platform_.dataStore(DataStoreKind::persistent, preferences_.uiStoreID());
        pageStore_ = platform_.dataStore(DataStoreKind::shared);
    }

    WebViewConfiguration configuration;
    configuration.store = uiStore_;
    configuration.throttleWhenHidden = !headless;
    configuration.messageHandler = kBridgeHandler;
    configuration.inspectable = true;
    ui_ = platform_.makeWebView(configuration);

    WindowOptions options;
    options.headless = headless;
    options.title = kWindowTitle;
    // A headless run does not use the saved frame, and frameChanged does not write one then
    // either.
    if (!headless)
        options.savedFrame = preferences_.string(kWindowFrameKey);
    options.divider = preferences_.number(kDividerKey).value_or(kDefaultDivider);
    window_ = platform_.makeWindow(options);

    window_->setDelegate(this);
    window_->setInterfaceView(*ui_);
    ui_->setDelegate(this);
    showMessage(kNoTabText);
    scheduleFaviconSweep();
}

// The delegates are cleared before the members are destroyed, so that no web view or window calls
// back into a controller that is partly gone.
BrowserController::~BrowserController()
{
    platform_.mainQueue().cancel(iconTimer_);
    for (auto& [id, tab] : tabs_)
        tab->web->setDelegate(nullptr);
    if (ui_)
        ui_->setDelegate(nullptr);
    if (window_)
        window_->setDelegate(nullptr);
}

void BrowserController::loadUI(const Url& login, const Url& base)
{
    base_ = base;
    ready_ = false;
    // This makes the next finished load of the interface count as the login page, which
    // loadFinished answers by moving on to the browser view.
    loginPending_ = true;
    // The pending reload has to be cancelled before the record is reset, because the record holds
    // its only handle. Otherwise the old reload would still fire into the new load.
    platform_.mainQueue().cancel(uiCrashes_.reload);
    uiCrashes_ = {};
    ui_->loadRequest(std::string(login.buffer()), kLoadTimeout);
}

void BrowserController::showMessage(const std::string& text)
{
    // The selection goes first, so that updateToolbar already finds no selected tab.
    selectedID_.reset();
    window_->setFindBarVisible(false);
    window_->hideErrorPage();
    window_->showPageText(text);
    updateToolbar();
}

void BrowserController::shutdown()
{
    if (shutDown_)
        return;
    // Set before anything is closed: restarts and icon sweeps already in the queue check it and do
    // nothing.
    shutDown_ = true;
    // The ids are copied so that closing a tab may change tabs_ without upsetting the loop.
    std::vector<std::string> ids;
    for (const auto& [id, tab] : tabs_)
        ids.push_back(id);
    for (const auto& id : ids)
        closeTab(id);
    ui_->removeMessageHandler();
    ui_->stopLoading();
    platform_.mainQueue().cancel(iconTimer_);
    iconTimer_ = 0;
}

// --- load lifecycle of the web views

void BrowserController::propertyChanged(WebView& web, WebViewProperty)
{
    if (auto* tab = tabFor(web))
        tabUpdated(tab);
}

void BrowserController::scriptMessage(WebView& web, const ScriptMessage& message)
{
    receiveScriptMessage(web, message);
}

void BrowserController::loadStarted(WebView& web)
{
    auto* tab = tabFor(web);
    if (!tab)
        return;
    // A new load makes the last failure obsolete; the selected tab's display is refreshed at once.
    tab->failure.reset();
    if (selectedID_ == tab->id)
        showFailure();
}

void BrowserController::loadCommitted(WebView& web)
{
    // Notes that some of the page came in since the last restart. A tab that dies again without
    // this is not restarted by itself.
    if (auto* crashes = crashRecoveryOf(web))
        crashes->arrived = true;
}

void BrowserController::loadFinished(WebView& web)
{
    if (&web == ui_.get()) {
        // Only the first finish after loadUI takes this branch. Later ones, such as a reload after
        // a crash, just report the address.
        if (loginPending_ && base_) {
            loginPending_ = false;
            std::string fallback = std::string(base_->buffer()) + "/#/browser";
            auto alive = lifetime();
            ui_->evaluateScript(kShowBrowserScript, [this, alive, fallback](ScriptResult result) {
                if (alive.expired())
                    return;
                // An error or a result that is not a string falls back to the base address with
                // "/#/browser" added.
                auto* value = std::get_if<json>(&result);
                report_.emit(
                    "ui.loaded", { { "url", value && value->is_string() ? value->get<std::string>() : fallback } });
                // Terminal pages are pages of the interface: they can load now that it is signed in.
                std::vector<std::shared_ptr<PageTab>> terminals;
                // The tabs are collected as shared pointers first, since loading one may change
                // tabs_. The check by id before each load then leaves out a tab that was closed or
                // replaced meanwhile.
                for (const auto& [id, tab] : tabs_)
                    if (tab->isTerminal())
                        terminals.push_back(tab);
                for (const auto& tab : terminals)
                    if (tabNamed(tab->id) == tab.get())
                        loadInTab(*tab);
            });
        } else {
            report_.emit("ui.loaded", { { "url", ui_->url().value_or("") } });
        }
        return;
    }
    auto* tab = tabFor(web);
    if (!tab)
        return;
    if (!tab->isTerminal()) {
        // The zoom belongs to the host, not to the tab, so each finished load sets it again. A
        // host without a stored factor gets 1.0, which also undoes the zoom of the host before it.
        if (auto host = zoomHost(tab->url))
            web.setPageZoom(preferences_.number(zoomKey(*host)).value_or(1.0));
    }
    tabUpdated(tab);
    if (!tab->isTerminal() && discoverFavicon)
        discoverFavicon(*tab);
    report_.emit("page.loaded", { { "tabId", tab->id }, { "url", web.url().value_or("") } });
}

void BrowserController::loadFailed(WebView& web, const LoadError& error, bool)
{
    navigationFailed(web, error);
}

CrashRecovery* BrowserController::crashRecoveryOf(const WebView& web)
{
    if (&web == ui_.get())
        return &uiCrashes_;
    // The result points into the tab or the controller and is good only while that lives. It is
    // null for a view that belongs to neither.
    auto* tab = tabFor(web);
    return tab ? &tab->crashes : nullptr;
}

void BrowserController::contentProcessTerminated(WebView& web)
{
    if (&web == ui_.get())
        ready_ = false;
    // A web view of no tab is on its way out: nothing to bring back.
    auto* crashes = crashRecoveryOf(web);
    if (!crashes)
        return;
    auto& queue = platform_.mainQueue();
    // A restart still waiting is dropped and its handle zeroed, so that one view has at most one
    // restart in the queue.
    queue.cancel(std::exchange(crashes->reload, 0));
    // The time runs from the last restart. A page restarted at second 10 that dies at second 80
    // has run for 70, so its streak starts over and the next delay is one second.
    if (crashes->streak > 0 && queue.now() - crashes->restarted > kCrashQuietPeriod)
        crashes->streak = 0;
    ++crashes->streak;
    auto* tab = tabFor(web);
    // The streak already counts this death. Deaths 1 to 3 in a row can lead to restarts after 1, 2
    // and 4 seconds; the fourth shows the failure. The interface has no tab, so it skips this and
    // is restarted each time.
    if (tab && (!crashes->arrived || crashes->streak > kMaxCrashRestarts)) {
        // The tab shows that its page crashed, with the error page's Retry, and stays so until
        // the user asks for it again.
        LoadError error;
        error.domain = kWebKitErrorDomain;
        error.code = kWebContentProcessTerminated;
        navigationFailed(web, error);
        return;
    }
    // A page nobody is looking at is not restarted now; the flag keeps the restart owed to it.
    if (tab && selectedID_ != tab->id) {
        crashes->whenShown = true;
        return;
    }
    restartAfterCrash(web, *crashes);
}

void BrowserController::restartAfterCrash(WebView& web, CrashRecovery& crashes)
{
    crashes.whenShown = false;
    // Cleared so that the next death can tell whether the restarted page got as far as a commit.
    crashes.arrived = false;
    auto alive = lifetime();
    // A weak pointer, so that a waiting restart does not keep a closed tab alive.
    std::weak_ptr<PageTab> weak;
    if (auto* tab = tabFor(web))
        weak = tabs_.at(tab->id);
    bool interface = &web == ui_.get();
    crashes.reload
        = platform_.mainQueue().post_after(crashRestartDelay(crashes.streak), [this, alive, weak, interface] {
              if (alive.expired() || shutDown_)
                  return;
              auto tab = weak.lock();
              // A closed tab may still be held by someone else, so being alive is not enough: it
              // must also be the tab now listed under its id.
              if (!interface && (!tab || tabNamed(tab->id) != tab.get()))
                  return;
              // The record is looked up anew, because the one passed in may have gone with its tab
              // during the delay.
              CrashRecovery& crashes = interface ? uiCrashes_ : tab->crashes;
              crashes.reload = 0;
              // Taken when the reload starts, not when it was queued, so the delay does not count
              // towards the quiet period.
              crashes.restarted = platform_.mainQueue().now();
              (interface ? *ui_ : *tab->web).reload();
          });
}

// --- window events

void BrowserController::windowWillClose()
{
    if (onWindowClose)
        onWindowClose();
}

void BrowserController::toolbarAction(ToolbarAction action)
{
    switch (action) {
    case ToolbarAction::back:
        goBack();
        break;
    case ToolbarAction::forward:
        goForward();
        break;
    case ToolbarAction::reloadOrStop:
        reloadOrStop();
        break;
    case ToolbarAction::share: {
        auto* tab = selectedTab();
        if (settings_.headless() || !tab)
            break;
        if (auto url = tab->web->url())
            window_->showSharePicker(*url);
        break;
    }
    case ToolbarAction::downloads:
        // The download list belongs to the downloads module, which attaches its own handler.
        break;
    }
}

void BrowserController::findAction(FindAction action, const std::string&)
{
    switch (action) {
    case FindAction::next:
        findNext();
        break;
    case FindAction::previous:
        findPrevious();
        break;
    case FindAction::done:
        hideFind();
        break;
    }
}

void BrowserController::dividerMoved(double uiWidth)
{
    preferences_.set(uiWidth, kDividerKey);
}

void BrowserController::frameChanged(const std::string& frame)
{
    if (!settings_.headless())
        preferences_.set(frame, kWindowFrameKey);
}

// --- the icon sweep: finds icons that pages add or change after they finished loading

void BrowserController::scheduleFaviconSweep()
{
    // Each run queues the next one after its sweep, so sweeps do not overlap and iconTimer_ holds
    // the handle that shutdown and the destructor cancel.
    auto alive = lifetime();
    iconTimer_ = platform_.mainQueue().post_after(kFaviconSweepInterval, [this, alive] {
        if (alive.expired() || shutDown_)
            return;
        refreshFavicons();
        scheduleFaviconSweep();
    });
}

void BrowserController::refreshFavicons()
{
    if (!discoverFavicon)
        return;
    // Looking for an icon may change tabs_, so the due tabs are held in a list and checked again
    // one by one. Tabs that are loading or show a failure wait for a later sweep.
    std::vector<std::shared_ptr<PageTab>> due;
    for (const auto& [id, tab] : tabs_)
        if (!tab->isTerminal() && !tab->web->isLoading() && !tab->failure)
            due.push_back(tab);
    for (const auto& tab : due)
        if (tabNamed(tab->id) == tab.get())
            discoverFavicon(*tab);
}

// --- page commands

void BrowserController::submitAddress(const std::string& text)
{
    auto url = urlForAddressInput(text);
    if (!url) {
        // Otherwise dropped quietly; this one the user is told about, since they may expect it
        // to sign them in.
        if (addressInputHoldsCredentials(text)) {
            report_.emit("address.refused", { { "reason", "credentials" } });
            if (!settings_.headless())
                platform_.showAlert(window_.get(), kCredentialsRefused, kCredentialsRefusedDetail);
        }
        return;
    }
    // While tabs are awaited, the address replaces the one kept for the latest of them, and the
    // selected tab stays where it is.
    if (!awaitedTabs_.empty()) {
        awaitedTabs_.back() = *url;
        return;
    }
    if (auto* tab = selectedTab()) {
        // The id is copied so that it stays valid even if the navigation replaces the tab it came
        // from.
        std::string id = tab->id;
        navigateTab(id, *url);
        window_->setFocus(Window::Focus::page);
    } else {
        // With no tab to load it in, the address is handed to the interface as an external link.
        postToUI({ { "type", "link.external" }, { "url", std::string(url->buffer()) } });
    }
}

bool BrowserController::pageHasFocus() const
{
    auto focus = window_->focus();
    // The find field belongs to the page, so asking to find again while typing in it stays with
    // the page.
    if (focus == Window::Focus::findField)
        return true;
    return focus == Window::Focus::page && selectedTab();
}

void BrowserController::find()
{
    auto* tab = selectedTab();
    if (tab && pageHasFocus()) {
        // A terminal page brings its own search, so the window's find bar stays out of it.
        if (tab->isTerminal()) {
            tab->web->evaluateScript(kTerminalFindScript, {});
        } else {
            window_->setFindBarVisible(true);
            window_->setFocus(Window::Focus::findField);
        }
        return;
    }
    // The interface gets an artificial Command-F key press and handles it as if it had been typed.
    ui_->evaluateScript(kInterfaceFindScript, {});
}

void BrowserController::find(bool backwards)
{
    auto* tab = selectedTab();
    if (!tab)
        return;
    auto alive = lifetime();
    // The answer may come after the controller is gone, hence the token check before window_ is
    // touched.
    tab->web->find(window_->findText(), backwards, [this, alive](bool found) {
        if (!alive.expired())
            window_->setFindResult(found);
    });
}

void BrowserController::findNext()
{
    find(false);
}
void BrowserController::findPrevious()
{
    find(true);
}
void BrowserController::hideFind()
{
    window_->setFindBarVisible(false);
}

void BrowserController::zoom(double step, bool reset)
{
    auto* tab = selectedTab();
    if (!tab || tab->isTerminal())
        return;
    auto host = zoomHost(tab->url);
    if (!host)
        return;
    // The step is added to the view's present zoom and the sum is held within the limits: 2.95 and
    // a step of 0.1 give 3, not 3.05.
    double factor = reset ? 1.0 : std::clamp(tab->web->pageZoom() + step, kMinZoom, kMaxZoom);
    // Steps of a tenth add up in binary; keep the stored factor as a user would read it.
    factor = std::round(factor * 1000) / 1000;
    // Stored under the host's key, where loadFinished reads it for the next page of that host.
    preferences_.set(factor, zoomKey(*host));
    tab->web->setPageZoom(factor);
}

void BrowserController::focusAddress()
{
    window_->focusAddress();
}

void BrowserController::goBack()
{
    if (auto* tab = selectedTab())
        tab->web->goBack();
}

void BrowserController::goForward()
{
    if (auto* tab = selectedTab())
        tab->web->goForward();
}

void BrowserController::reloadPage()
{
    reloadTab(selectedTab());
}

void BrowserController::reloadOrStop()
{
    auto* tab = selectedTab();
    if (!tab)
        return;
    // One button does both: it stops a load that is running and otherwise reloads the tab.
    if (tab->web->isLoading())
        tab->web->stopLoading();
    else
        reloadTab(tab);
}

} // namespace vindo::browser_core
