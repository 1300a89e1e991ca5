/*
 * Plays web views, a window and data stores from memory, all tied to one Platform and its loop. A
 * load asks the delegate in startLoad, posts itself to the loop and ends in finishLoad, which
 * looks the address up in the platform's table and updates history, address and title before
 * telling the delegate. Script, find and snapshot results are posted too, so a test sees none of
 * them until it runs the loop. Views and windows register with the platform when built and leave
 * it when destroyed, so the platform must outlive them.
 */
#include "BrowserCore/standin/standin_platform.hpp"

#include "BrowserCore/address_presentation.hpp"

#include <unicode/unistr.h>

#include <algorithm>

namespace vindo::browser_core::standin {

using json = nlohmann::json;

namespace {

constexpr std::string_view kReceivePrefix = "window.vindoShell?.receive(";

std::string withFragment(const std::string& url, const std::string& fragment)
{
    auto hash = url.find('#');
    return (hash == std::string::npos ? url : url.substr(0, hash)) + "#" + fragment;
}

} // namespace

const std::string& tinyPNG()
{
    // Built on the first call and kept until the process ends, so callers may hold the reference.
    static const std::string png = [] {
        const unsigned char bytes[]
            = { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
                  0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
                  0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
                  0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82 };
        // The length is passed explicitly because the data holds zero bytes, which would end a
        // plain C string early.
        return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }();
    return png;
}

// ---------------------------------------------------------------------------------------------

WebView::WebView(Platform& platform, WebViewConfiguration configuration)
    : platform_(platform)
    , configuration_(std::move(configuration))
{
    platform_.views_.push_back(this);
}

WebView::~WebView()
{
    auto& views = platform_.views_;
    views.erase(std::remove(views.begin(), views.end(), this), views.end());
}

// Reports the properties in the order given. The delegate is looked at again for each one, so a
// delegate that detaches during a callback gets no further calls.
void WebView::changed(std::initializer_list<WebViewProperty> properties)
{
    for (auto property : properties)
        if (delegate_)
            delegate_->propertyChanged(*this, property);
}

void WebView::loadRequest(const std::string& url, Seconds)
{
    loads.push_back(url);
    startLoad(url, true);
}

void WebView::loadFile(const std::string& fileURL, const std::string& readAccessURL)
{
    loads.push_back(fileURL);
    fileReadAccess = readAccessURL;
    startLoad(fileURL, true);
}

void WebView::reload()
{
    // The count rises even when no page has been loaded yet and there is nothing to load again.
    ++reloads;
    if (url_)
        startLoad(*url_, false);
}

void WebView::stopLoading()
{
    if (!loading_)
        return;
    // The new generation makes the finishLoad already waiting in the loop return without effect.
    // The state is settled before the delegate hears of it, so it sees a view that is no longer
    // loading.
    ++generation_;
    loading_ = false;
    changed({ WebViewProperty::loading });
    // An engine reports a stopped load as a cancelled one.
    if (delegate_)
        delegate_->loadFailed(*this, LoadError { kURLErrorDomain, -999, parseUrl(url_.value_or("")), {} }, false);
}

void WebView::goBack()
{
    if (!canGoBack())
        return;
    // The index moves before the load starts, because finishLoad writes the final address into the
    // entry at the index when it does not push history.
    --index_;
    startLoad(history_[index_], false);
}

void WebView::goForward()
{
    if (!canGoForward())
        return;
    ++index_;
    startLoad(history_[index_], false);
}

// Asks the delegate first and begins the load only when the answer is allow. The delegate may
// answer later, so the address is copied into the callbacks: reload, goBack and goForward pass
// references to members that can change meanwhile.
void WebView::startLoad(const std::string& url, bool pushHistory)
{
    std::weak_ptr<int> alive = alive_;
    auto proceed = [this, alive, url, pushHistory](NavigationPolicy policy) {
        // The token is tested first, since after the view's destruction its members must not be
        // touched. A refused navigation returns before the generation changes, so a load already
        // under way goes on.
        if (alive.expired() || policy != NavigationPolicy::allow)
            return;
        // Each permitted load takes its own number. If a second one starts before the first has
        // finished, the first carries the older number and finishLoad drops it.
        auto generation = ++generation_;
        loading_ = true;
        progress_ = 0.1;
        if (delegate_)
            delegate_->loadStarted(*this);
        changed({ WebViewProperty::loading, WebViewProperty::estimatedProgress });
        platform_.loop().post([this, alive, generation, url, pushHistory] {
            if (!alive.expired())
                finishLoad(generation, url, pushHistory);
        });
    };
    if (!delegate_)
        return proceed(NavigationPolicy::allow);
    NavigationAction action;
    action.url = url;
    action.type = pushHistory ? NavigationType::other : NavigationType::reload;
    delegate_->decideNavigation(*this, action, proceed);
}

// Completes a load from the platform's table, unless a newer load or stopLoading has overtaken it.
void WebView::finishLoad(std::uint64_t generation, std::string url, bool pushHistory)
{
    if (generation != generation_ || !loading_)
        return;
    auto outcome = platform_.outcomeFor(url);
    // The view stays in its loading state with its old address and history until stopLoading or
    // another load ends the wait.
    if (outcome.stays)
        return;
    // A failed load leaves address, title and history as they were. The requested address is
    // filled in as the failing one when the table's error names none.
    if (outcome.error) {
        loading_ = false;
        progress_ = 1;
        auto error = *outcome.error;
        if (!error.failingURL)
            error.failingURL = parseUrl(url);
        changed({ WebViewProperty::loading, WebViewProperty::estimatedProgress });
        if (delegate_)
            delegate_->loadFailed(*this, error, false);
        return;
    }
    // A redirect is not looked up in the table again: the title comes from the entry of the
    // requested address, while history and the view's address take the target.
    std::string final = outcome.redirect.value_or(url);
    if (pushHistory) {
        // Entries ahead of the current one are dropped: with a, b, c and index 0, loading d leaves
        // a, d and index 1. An empty history is skipped because its index is also 0, and resizing
        // to 1 would add a blank entry.
        if (!history_.empty())
            history_.resize(index_ + 1);
        history_.push_back(final);
        index_ = history_.size() - 1;
    } else if (index_ < history_.size()) {
        // Reload, back and forward overwrite their entry in place, so the entries ahead stay
        // reachable.
        history_[index_] = final;
    }
    url_ = final;
    title_ = outcome.title;
    progress_ = 1;
    loading_ = false;
    // The new state is complete before the first callback. The delegate then hears commit,
    // property changes and finish in that order.
    if (delegate_)
        delegate_->loadCommitted(*this);
    changed({ WebViewProperty::url, WebViewProperty::title, WebViewProperty::canGoBack, WebViewProperty::canGoForward,
        WebViewProperty::estimatedProgress, WebViewProperty::loading });
    if (delegate_)
        delegate_->loadFinished(*this);
}

// Adds a history entry and drops the ones ahead, as a pushed load does, but sends no load
// callbacks and leaves a running load's generation alone.
void WebView::navigateInPage(const std::string& url)
{
    if (!history_.empty())
        history_.resize(index_ + 1);
    history_.push_back(url);
    index_ = history_.size() - 1;
    url_ = url;
    changed({ WebViewProperty::url, WebViewProperty::canGoBack, WebViewProperty::canGoForward });
}

// Records the script and works out its effect at once; just the completion waits for the loop. In
// the result a bare string means an error, while a value, even a text, is held as JSON.
void WebView::evaluateScript(const std::string& script, std::function<void(ScriptResult)> completion)
{
    scripts.push_back(script);
    ScriptResult result = json(nullptr);
    bool bridge = !configuration_.messageHandler.empty();
    if (bridge && script.size() > kReceivePrefix.size() && script.compare(0, kReceivePrefix.size(), kReceivePrefix) == 0
        && script.back() == ')') {
        // The interface's receive function: it gets the message as a plain object.
        auto message = json::parse(
            script.substr(kReceivePrefix.size(), script.size() - kReceivePrefix.size() - 1), nullptr, false);
        if (message.is_discarded())
            result = std::string("SyntaxError: Unexpected token");
        else
            received.push_back(std::move(message));
    } else if (auto answer = scriptAnswer ? scriptAnswer(script) : std::nullopt) {
        result = *answer;
    } else if (script == "location.hash = '/browser'; location.href" && url_) {
        // Changes the address only: no history entry is added and no property change is reported.
        // Without a loaded page this branch is passed over and the result stays null.
        url_ = withFragment(*url_, "/browser");
        result = json(*url_);
    } else if (script == "location.hash = '/browser/settings'" && url_) {
        url_ = withFragment(*url_, "/browser/settings");
        result = json("/browser/settings");
    }
    if (!completion)
        return;
    // If the view is destroyed before the loop runs, the completion is never called, so callers
    // cannot count on an answer.
    std::weak_ptr<int> alive = alive_;
    platform_.loop().post([alive, completion = std::move(completion), result = std::move(result)] {
        if (!alive.expired())
            completion(result);
    });
}

bool WebView::sharesMessageHandlers(const browser_core::WebView& other) const
{
    // Views made with the same handler share one set of handlers, as one content controller.
    const auto& mine = configuration_.messageHandler;
    return !mine.empty() && mine == other.configuration().messageHandler;
}

void WebView::find(const std::string& text, bool, std::function<void(bool)> completion)
{
    // The search is case-sensitive and uses the page text as it is now, not when the answer is
    // delivered. An empty text is ruled out because a string search for it would succeed.
    bool found = !text.empty() && pageText.find(text) != std::string::npos;
    std::weak_ptr<int> alive = alive_;
    platform_.loop().post([alive, completion = std::move(completion), found] {
        if (!alive.expired() && completion)
            completion(found);
    });
}

void WebView::snapshot(std::optional<double>, std::function<void(Snapshot)> completion)
{
    std::weak_ptr<int> alive = alive_;
    platform_.loop().post([alive, completion = std::move(completion)] {
        if (!alive.expired() && completion)
            completion(Snapshot { tinyPNG(), std::nullopt });
    });
}

void WebView::post(const json& body, bool mainFrame, std::optional<std::string> frameURL)
{
    // A page without a handler has nothing to post to.
    if (configuration_.messageHandler.empty() || handlerRemoved_ || !delegate_)
        return;
    // Delivered directly, not through the loop, so the delegate has handled the message by the
    // time this returns.
    delegate_->scriptMessage(*this, ScriptMessage { body, mainFrame, std::move(frameURL) });
}

void WebView::crash()
{
    if (delegate_)
        delegate_->contentProcessTerminated(*this);
}

// ---------------------------------------------------------------------------------------------

Window::Window(Platform& platform, WindowOptions options)
    : platform_(platform)
    , options_(std::move(options))
    , title_(options_.title)
    , width_(options_.width)
    , height_(options_.height)
    , divider_(options_.divider)
{
    // The window built last is the one the platform hands out.
    platform_.window_ = this;
}

Window::~Window()
{
    // A newer window may have taken the place already, and then the older one must not clear it.
    if (platform_.window_ == this)
        platform_.window_ = nullptr;
}

// Tells the delegate once for a shown window, as a second call finds it hidden and returns. A
// headless window may never have been shown, so there each call is reported.
void Window::close()
{
    if (!visible_ && !options_.headless)
        return;
    // Cleared before the delegate is told, so a close made from its callback on a shown window
    // returns at once.
    visible_ = false;
    if (delegate_)
        delegate_->windowWillClose();
}

void Window::userClose()
{
    close();
}

void Window::showPageText(const std::string& text)
{
    pageText_ = text;
    pageView_ = nullptr;
    errorVisible_ = false;
    // The page and the retry button are gone from view, so focus cannot stay on them. Focus
    // elsewhere, such as in the address field, is kept.
    if (focus_ == Focus::page || focus_ == Focus::retry)
        focus_ = Focus::none;
}

void Window::showPageView(browser_core::WebView& page)
{
    pageText_.reset();
    pageView_ = &page;
    errorVisible_ = false;
}

void Window::showErrorPage(const ErrorPageTexts& texts)
{
    // The page text or page view underneath is kept, so hiding the error page brings it back.
    errorVisible_ = true;
    errorTexts_ = texts;
}

void Window::setAddress(const std::string& fullURL)
{
    fullURL_ = fullURL;
}

AddressState Window::address() const
{
    // While editing, the field shows what was typed; otherwise it shows the presentation of the
    // full address. The full address is returned in both cases.
    return { fullURL_, editing_ ? editorText_ : AddressPresentation::of(fullURL_).text, editing_ };
}

void Window::focusAddress()
{
    // The editor starts with the whole address, scheme included, all of it selected.
    if (!editing_)
        editorText_ = fullURL_;
    editing_ = true;
    focus_ = Focus::address;
}

void Window::leaveAddress()
{
    // The typed text is left behind, but focusAddress replaces it with the full address when the
    // next edit begins.
    editing_ = false;
}

void Window::setFocus(Focus focus)
{
    // The address field has its own path, since focusing it must also start the editor. Moving
    // focus from it to anything else ends editing first.
    if (focus == Focus::address)
        return focusAddress();
    if (focus_ == Focus::address)
        leaveAddress();
    focus_ = focus;
}

// Puts the address in the field, selects it all and, given a replacement, edits one range of it.
// Gives nothing without a field editor and the text "range" when the range does not fit.
std::optional<std::variant<AddressEdit, std::string>> Window::editAddress(const std::string& url,
    const std::optional<std::string>& replacement, std::optional<long long> location, std::optional<long long> length)
{
    setAddress(url);
    if (!hasFieldEditor)
        return std::nullopt;
    focusAddress();
    // focusAddress keeps the text of an edit already open, so the given address is written in here
    // to start from it either way.
    editorText_ = fullURL_;
    AddressEdit edit;
    edit.before = editorText_;
    edit.focused = editing_;
    edit.isKeyWindow = isKeyWindow();
    // Positions and lengths count UTF-16 units, not bytes, so the text is converted first. A
    // character outside the basic plane counts as two.
    auto text = icu::UnicodeString::fromUTF8(editorText_);
    long long total = text.length();
    edit.selectionLocation = 0;
    edit.selectionLength = static_cast<std::size_t>(total);
    if (replacement) {
        // A missing location means the end of the text and a missing length means nothing is
        // removed, so a bare replacement is appended.
        long long at = location.value_or(total);
        long long count = length.value_or(0);
        // The length is compared with what remains after the location, as adding the two could
        // overflow for huge inputs.
        if (at < 0 || count < 0 || at > total || count > total - at)
            return std::variant<AddressEdit, std::string>(std::string("range"));
        auto inserted = icu::UnicodeString::fromUTF8(*replacement);
        text.replace(static_cast<int32_t>(at), static_cast<int32_t>(count), inserted);
        editorText_.clear();
        text.toUTF8String(editorText_);
        edit.selectionLocation = static_cast<std::size_t>(at + inserted.length());
        edit.selectionLength = 0;
    }
    edit.after = editorText_;
    return edit;
}

void Window::submitAddressText(const std::string& text)
{
    // Focus comes first because starting an edit fills the editor with the full address, which the
    // submitted text then replaces. Editing stays on until focus moves elsewhere.
    focusAddress();
    editorText_ = text;
    if (delegate_)
        delegate_->addressSubmitted(text);
}

WindowMetrics Window::metrics() const
{
    // A width of 1360 with the divider at 400 gives a page width of 959 and an address width of
    // 802. Narrow windows stop at zero instead of going negative.
    double page = std::max(0.0, width_ - divider_ - 1);
    return { 38, page, std::max(0.0, page - 12 - 5 * 26 - 5 * 3) };
}

void Window::setContentSize(double width, double height)
{
    width_ = width;
    height_ = height;
}

void Window::setDivider(double uiWidth)
{
    divider_ = uiWidth;
    // The delegate is told of widths set by the program too, not just of a user's drag.
    if (delegate_)
        delegate_->dividerMoved(uiWidth);
}

void Window::snapshot(bool, std::optional<double>, std::function<void(Snapshot)> completion)
{
    // The outcome is fixed now, so changing failSnapshot before the loop runs does not affect this
    // picture. A failure set without a text gives neither image nor error.
    Snapshot picture;
    if (failSnapshot)
        picture.error = *failSnapshot;
    else
        picture.png = tinyPNG();
    platform_.loop().post([completion = std::move(completion), picture] {
        if (completion)
            completion(picture);
    });
}

void Window::pressRetry()
{
    if (delegate_)
        delegate_->retryPressed();
}

void Window::pressToolbar(ToolbarAction action)
{
    if (delegate_)
        delegate_->toolbarAction(action);
}

// ---------------------------------------------------------------------------------------------

Platform::Platform()
    : loop_(launcher::PortableLoop::ClockKind::virtual_clock)
{
}

Platform::~Platform() = default;

std::shared_ptr<browser_core::DataStore> Platform::dataStore(DataStoreKind kind, const std::string& identifier)
{
    // Asking again for the same persistent identifier returns the same store, while each ephemeral
    // request makes a new one. The platform keeps a share in all of them, so they outlive the
    // views using them.
    if (kind != DataStoreKind::ephemeral) {
        for (const auto& store : stores)
            if (store->kind() == kind && store->identifier() == identifier)
                return store;
    }
    auto store = std::make_shared<DataStore>(kind, kind == DataStoreKind::persistent ? identifier : std::string());
    stores.push_back(store);
    return store;
}

std::unique_ptr<browser_core::WebView> Platform::makeWebView(const WebViewConfiguration& configuration)
{
    return std::make_unique<WebView>(*this, configuration);
}

std::unique_ptr<browser_core::Window> Platform::makeWindow(const WindowOptions& options)
{
    return std::make_unique<Window>(*this, options);
}

PageOutcome Platform::outcomeFor(const std::string& url) const
{
    // The whole address has to match, fragment included. An address that differs by one character
    // gets the default page.
    auto it = pages.find(url);
    if (it != pages.end())
        return it->second;
    return PageOutcome { url, std::nullopt, std::nullopt, false };
}

std::vector<WebView*> Platform::webViews() const
{
    return views_;
}

WebView* Platform::interfaceView() const
{
    // Views are kept in the order they were built, so this finds the oldest one configured with a
    // handler, even if that handler has since been removed.
    for (auto* view : views_)
        if (!view->configuration().messageHandler.empty())
            return view;
    return nullptr;
}

} // namespace vindo::browser_core::standin
