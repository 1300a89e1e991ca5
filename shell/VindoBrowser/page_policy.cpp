/*
 * Answers the questions web views and downloads put to the shell by asking the browser controller
 * which tab or interface view is calling, then replying through the passed callback or return
 * value. Addresses are sorted by origin and scheme: some load in place, some become messages to
 * the interface, some go to another application through one shared gate. A download is entered in
 * a map when it starts, given a path, then marked finished or failed. Page icons run through a
 * chain of asynchronous steps, from script to fetch to PNG, and the steps after a wait recheck
 * that the policy and the tab still stand.
 */
#include "VindoBrowser/page_policy.hpp"

#include <algorithm>
#include <filesystem>

#include "BrowserCore/browser_rules.hpp"
#include "LauncherCore/files.hpp"

namespace vindo::browser {

using namespace browser_core;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Takes the first link whose rel list contains the word icon, else /favicon.ico at the page's
// origin. Both come out as absolute addresses. On a page such as about:blank the second form
// throws, so the script yields no address.
constexpr const char* kDiscoveryScript
    = "document.querySelector('link[rel~=icon]')?.href || new URL('/favicon.ico', location.href).href";

// The narrowest of the three scheme lists: what may be handed to the interface as a link or
// fetched as an icon.
bool is_link_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https";
}

// Takes its argument by value because it lowers the case in place. "file" is absent on purpose:
// decideNavigation settles it earlier, by the tab's own file access.
bool is_page_scheme(std::string scheme)
{
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
}

bool is_popup_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "blob" || scheme == "data";
}

std::string scheme_of(const Url& url)
{
    return url.has_scheme() ? std::string(url.scheme()) : std::string();
}

// Three bytes become four characters of six bits each, and a short tail is padded with "=": "Man"
// gives "TWFu", "Ma" gives "TWE=", "M" gives "TQ==". Empty input gives an empty string.
std::string base64(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact output length, with the group count rounded up: 4 bytes make (4 + 2) / 3 = 2
    // groups, so 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char matter: where char is signed, a byte above 127 would be
        // sign-extended and spill ones over the other bytes of the group.
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    // One byte left: its 8 bits fill one character and the top of a second. For "M" (77), n >> 18
    // is 19, "T", and the next six bits are 16, "Q".
    if (i + 1 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

} // namespace

// Only picks a path and creates nothing, so the caller must pass the paths already promised to
// other downloads in `taken`. `name` must be a bare file name: an absolute one would replace the
// folder when joined.
std::string unique_download_path(
    const std::string& folder, const std::string& name, const std::vector<std::string>& taken)
{
    fs::path base(folder);
    auto free = [&](const fs::path& candidate) {
        // A name that cannot be looked at counts as taken.
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // taken and is not written through.
        return fs::symlink_status(candidate, ec).type() == fs::file_type::not_found
            && std::find(taken.begin(), taken.end(), candidate.string()) == taken.end();
    };
    fs::path first = base / name;
    if (free(first))
        return first.string();
    // The extension is the text after the last "."; a name whose only "." leads has none.
    std::string stem = name, extension;
    // Only the last dot splits: "report.pdf" is followed by "report 1.pdf", "archive.tar.gz" by
    // "archive.tar 1.gz", and ".profile" by ".profile 1".
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    for (unsigned long n = 1;; ++n) {
        std::string candidate = stem + " " + std::to_string(n) + (extension.empty() ? "" : "." + extension);
        if (free(base / candidate))
            return (base / candidate).string();
    }
}

PagePolicy::PagePolicy(BrowserController& controller, PolicyHooks hooks)
    : controller_(controller)
    , hooks_(std::move(hooks))
{
}

PagePolicy::~PagePolicy()
{
    // Downloads are shared and may outlive the policy; with the delegate cleared they cannot call
    // back into a destroyed object.
    for (auto& [key, entry] : downloads_)
        entry.download->setDelegate(nullptr);
}

// Panels need both a window to sit on and someone to answer them. Where this is false, the callers
// must still answer the page themselves.
bool PagePolicy::sheetsAllowed() const
{
    return !controller_.settings().headless() && controller_.window();
}

// --- navigation

void PagePolicy::decideNavigation(
    WebView& web, const NavigationAction& action, std::function<void(NavigationPolicy)> decide)
{
    auto parsed = parseUrl(action.url);
    // An address that does not parse or is relative is refused. From here on each path calls
    // `decide` exactly once, which a new branch must keep up.
    if (action.url.empty() || !parsed || !parsed->has_scheme()) {
        decide(NavigationPolicy::cancel);
        return;
    }
    const Url& url = *parsed;
    const auto& base = controller_.base();
    PageTab* tab = controller_.tabFor(web);
    // Notes the address on the tab only for its main frame. A subframe (false) or a navigation
    // with no target frame (no value) leaves navigationURL alone.
    auto record = [&] {
        if (action.targetMainFrame == std::optional<bool>(true) && tab)
            tab->navigationURL = url;
    };
    std::string scheme = scheme_of(url);

    // The interface's own view never leaves the origin of `base`: a foreign web address becomes a
    // message to the interface and the navigation itself is cancelled.
    if (&web == &controller_.ui()) {
        if (!base) {
            decide(NavigationPolicy::cancel);
            return;
        }
        if (sameOrigin(url, *base)) {
            decide(action.shouldDownload ? NavigationPolicy::download : NavigationPolicy::allow);
            return;
        }
        if (is_link_scheme(scheme)) {
            controller_.postToUI({ { "type", "link.external" }, { "url", std::string(url.buffer()) } });
        } else if (action.type == NavigationType::linkActivated) {
            // Other schemes, such as mailto, count only when a link was clicked, and still have to
            // pass the gesture check in openExternally.
            openExternally(url, action);
        }
        decide(NavigationPolicy::cancel);
        return;
    }

    // A terminal tab is held to the same origin as the interface. Foreign web links go to the
    // interface to open; other schemes are dropped without reaching openExternally.
    if (tab && tab->isTerminal()) {
        if (base && sameOrigin(url, *base)) {
            record();
            decide(NavigationPolicy::allow);
            return;
        }
        if (is_link_scheme(scheme))
            controller_.postToUI({ { "type", "link.external" }, { "url", std::string(url.buffer()) } });
        decide(NavigationPolicy::cancel);
        return;
    }

    // Must come before the scheme checks below: a file address is no page scheme, so it would
    // otherwise fall through to openExternally. A view without a tab has no file access at all.
    if (scheme == "file") {
        if (tab && tab->fileAccess.allows(url)) {
            record();
            decide(NavigationPolicy::allow);
        } else {
            decide(NavigationPolicy::cancel);
        }
        return;
    }
    if (is_page_scheme(scheme)) {
        // A download leaves the tab on its present page, so the address is not recorded.
        if (action.shouldDownload) {
            decide(NavigationPolicy::download);
            return;
        }
        record();
        decide(NavigationPolicy::allow);
        return;
    }
    // What remains, mailto for example, is offered to another application, and the tab stays where
    // it is.
    openExternally(url, action);
    decide(NavigationPolicy::cancel);
}

void PagePolicy::openExternally(const Url& url, const NavigationAction& action)
{
    std::string text(url.buffer());
    // Only what the user asked for by hand leaves the shell: a page cannot open the mail program
    // or any other handler on its own, from script or a frame, without a gesture.
    bool may = allowsExternalOpen(action.sourceMainFrame, action.targetMainFrame) && action.userGesture;
    // A refused attempt is reported instead of being dropped silently.
    if (!may) {
        controller_.report().emit(
            "external.blocked", { { "url", text }, { "sourceIsMainFrame", action.sourceMainFrame } });
        return;
    }
    // A headless run reports the address it would have opened and starts no other application.
    if (controller_.settings().headless()) {
        controller_.report().emit("workspace.open", { { "url", text } });
        return;
    }
    controller_.platform().openExternally(text);
}

void PagePolicy::decideResponse(
    WebView&, const NavigationResponse& response, std::function<void(NavigationPolicy)> decide)
{
    // Content the engine cannot display turns into a download instead of a failed page.
    decide(response.canShowMIMEType ? NavigationPolicy::allow : NavigationPolicy::download);
}

WebView* PagePolicy::createWebView(
    WebView& web, const WebViewConfiguration& configuration, const NavigationAction& action)
{
    // A request for a new window may carry no address, as with window.open(); `hasURL` keeps that
    // case apart. Returning nullptr below means that no web view is handed back to the page.
    auto parsed = action.url.empty() ? std::nullopt : parseUrl(action.url);
    bool hasURL = parsed && parsed->has_scheme();
    std::string scheme = hasURL ? scheme_of(*parsed) : std::string();
    if (&web == &controller_.ui()) {
        const auto& base = controller_.base();
        // The interface gets no popups: a foreign web address is passed on as a link message, and
        // anything else, its own origin included, is ignored.
        if (!hasURL || !is_link_scheme(scheme) || !base || sameOrigin(*parsed, *base))
            return nullptr;
        controller_.postToUI({ { "type", "link.external" }, { "url", std::string(parsed->buffer()) } });
        return nullptr;
    }
    PageTab* opener = controller_.tabFor(web);
    if (opener && opener->isTerminal()) {
        if (hasURL && is_link_scheme(scheme))
            controller_.postToUI({ { "type", "link.external" }, { "url", std::string(parsed->buffer()) } });
        return nullptr;
    }
    if (hasURL && !is_popup_scheme(scheme)) {
        // File addresses are dropped here and not passed to another application; the remaining
        // foreign schemes go through the gesture check.
        if (scheme != "file")
            openExternally(*parsed, action);
        return nullptr;
    }
    if (!opener)
        return nullptr;
    // Copied before openTab changes the set of tabs, so the message below does not depend on the
    // opener still being there.
    std::string openerID = opener->id;
    // The literal always parses, so it is dereferenced without a check.
    Url url = hasURL ? *parsed : *parseUrl("about:blank");
    std::string id = makeUUID();
    PageTab* tab = controller_.openTab(id, url, true, configuration);
    if (!tab)
        return nullptr;
    // Sent only once the tab exists, so the interface never hears of a tab that failed to open.
    // The address is read back from the tab itself.
    controller_.postToUI({ { "type", "tab.created" }, { "tabId", id }, { "openerTabId", openerID },
        { "url", std::string(tab->url.buffer()) } });
    // The tab keeps ownership of the view; the caller gets a plain pointer.
    return tab->web.get();
}

void PagePolicy::closeRequested(WebView& web)
{
    PageTab* tab = controller_.tabFor(web);
    if (!tab)
        return;
    // Copied first, because closeTab may destroy the tab and its id is still needed for the
    // message.
    std::string id = tab->id;
    controller_.closeTab(id);
    controller_.postToUI({ { "type", "tab.closedByPage" }, { "tabId", id } });
}

// --- dialogs, uploads, capture

void PagePolicy::runDialog(WebView& web, const ScriptDialog& dialog, std::function<void(DialogAnswer)> answer)
{
    // The title names the host of the frame that asked; this text stands in when its address has
    // no host.
    std::string title = "This page says";
    if (auto url = parseUrl(dialog.frameURL); url)
        if (auto host = hostOf(*url))
            title = *host;
    // With nobody to ask, the answer is given at once so that the page's script does not wait: an
    // alert counts as acknowledged, a confirm or prompt as cancelled.
    if (!sheetsAllowed() || !hooks_.choose) {
        switch (dialog.kind) {
        case DialogKind::alert:
            controller_.report().emit("dialog", { { "kind", "alert" }, { "message", dialog.message } });
            answer({ true, std::nullopt });
            break;
        case DialogKind::confirm:
            controller_.report().emit("dialog", { { "kind", "confirm" } });
            answer({ false, std::nullopt });
            break;
        case DialogKind::prompt:
            controller_.report().emit("dialog", { { "kind", "prompt" } });
            answer({ false, std::nullopt });
            break;
        }
        return;
    }
    switch (dialog.kind) {
    case DialogKind::alert:
        hooks_.choose(web, title, dialog.message, { "OK" }, [answer](int) { answer({ true, std::nullopt }); });
        break;
    case DialogKind::confirm:
        // The index follows the button list: 0 is "OK", and any other value counts as a refusal.
        hooks_.choose(web, title, dialog.message, { "OK", "Cancel" }, [answer](int chosen) {
            answer({ chosen == 0, std::nullopt });
        });
        break;
    case DialogKind::prompt:
        if (!hooks_.prompt) {
            answer({ false, std::nullopt });
            break;
        }
        hooks_.prompt(web, title, dialog.message, dialog.defaultText, [answer](std::optional<std::string> text) {
            // An empty text still counts as accepted; only a missing value means the prompt was
            // cancelled.
            answer({ text.has_value(), std::move(text) });
        });
        break;
    }
}

void PagePolicy::runUploadPanel(
    WebView& web, const UploadRequest& request, std::function<void(std::optional<std::vector<std::string>>)> chosen)
{
    // Without a panel the page is told that the choice was cancelled, and the report notes that it
    // asked.
    if (!sheetsAllowed() || !hooks_.chooseFiles) {
        controller_.report().emit("upload.panel", json::object());
        chosen(std::nullopt);
        return;
    }
    hooks_.chooseFiles(web, request.allowsMultiple, request.allowsDirectories, std::move(chosen));
}

void PagePolicy::decideMediaCapture(
    WebView&, const std::string&, CaptureKind, std::function<void(PermissionDecision)> decide)
{
    // No one can answer a permission question in a headless run, so it is denied; otherwise the
    // user is asked.
    decide(controller_.settings().headless() ? PermissionDecision::deny : PermissionDecision::prompt);
}

// --- downloads

void PagePolicy::downloadStarted(WebView&, std::shared_ptr<Download> download)
{
    // The raw address serves as the key. The entry holds a share of the download, so the address
    // stays valid and cannot be reused while the entry exists.
    const Download* key = download.get();
    downloads_[key] = BrowserDownload { download, std::nullopt, kDownloading };
    // Newest first.
    order_.insert(order_.begin(), key);
    // Set after the entry is in place, so the delegate calls can find it.
    download->setDelegate(this);
}

namespace {

// A download to the desktop's Downloads folder is the user's file like any other saved there: it
// and a Downloads folder made for it follow the user's own mask. One kept in the private data
// folder (headless runs) stays private.
bool follows_user_mask(const BrowserSettings& settings)
{
    fs::path data = settings.dataHome().lexically_normal();
    // A path ending in "/" has an empty last element. For "/u/data/" that element would not match
    // "Downloads" in "/u/data/Downloads", and the folder would wrongly seem to lie outside.
    if (!data.has_filename())
        data = data.parent_path();
    fs::path folder = settings.downloadsFolder().lexically_normal();
    // Compares whole path elements, so "/u/data2" is not inside "/u/data". Stopping before the end
    // of `data` means the folder lies elsewhere. The test is on the text alone and does not
    // resolve links.
    return std::mismatch(data.begin(), data.end(), folder.begin(), folder.end()).first != data.end();
}

} // namespace

void PagePolicy::decideDestination(
    Download& download, const std::string& suggested, std::function<void(std::optional<std::string>)> decide)
{
    fs::path folder = controller_.settings().downloadsFolder();
    std::error_code ec;
    // The process's own mask is private, so the user's mask is applied explicitly: a mask of 022
    // gives a new folder 0755.
    if (follows_user_mask(controller_.settings()))
        ec = launcher::create_folders(folder, 0777 & ~launcher::user_file_mask());
    else
        fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        decide(std::nullopt);
        return;
    }
    // Paths promised earlier in this run count even if their files do not exist yet, so two
    // downloads of "a.zip" started together get different names.
    std::vector<std::string> taken;
    for (const auto& [key, entry] : downloads_)
        if (entry.path)
            taken.push_back(*entry.path);
    std::string path = unique_download_path(folder.string(), fileName(suggested), taken);
    // Stored before `decide` runs, so a delegate call made from inside it already finds the path.
    if (auto it = downloads_.find(&download); it != downloads_.end())
        it->second.path = path;
    decide(path);
    if (hooks_.downloadsChanged)
        hooks_.downloadsChanged();
}

void PagePolicy::finished(Download& download)
{
    std::string path;
    if (auto it = downloads_.find(&download); it != downloads_.end()) {
        it->second.state = kFinished;
        path = it->second.path.value_or("");
    } else {
        // A download that was never entered still reports the destination it knows itself.
        path = download.destination().value_or("");
    }
    // The mode is widened only once the file is complete, and only outside the private data
    // folder.
    if (!path.empty() && follows_user_mask(controller_.settings()))
        launcher::give_user_file_mode(path);
    controller_.report().emit("download.finished", { { "path", path } });
    if (hooks_.downloadsChanged)
        hooks_.downloadsChanged();
}

void PagePolicy::failed(Download& download, const LoadError& error)
{
    std::string message;
    // The error's own description is preferred; if it is missing, empty or not a string, the
    // reason is derived from domain and code.
    if (auto it = error.userInfo.find("NSLocalizedDescription"); it != error.userInfo.end() && it->is_string())
        message = it->get<std::string>();
    if (message.empty())
        message = failureReason(error.domain, error.code);
    if (auto it = downloads_.find(&download); it != downloads_.end())
        it->second.state = message;
    controller_.report().emit("download.failed", { { "message", message } });
    if (hooks_.downloadsChanged)
        hooks_.downloadsChanged();
}

// --- favicons

std::shared_ptr<PageTab> PagePolicy::sameTab(
    const std::weak_ptr<PageTab>& weak, const std::optional<std::string>& pageURL) const
{
    auto tab = weak.lock();
    // Comparing pointers as well as ids catches a closed tab that is still held elsewhere, and a
    // new tab opened under the same id.
    if (!tab || controller_.tabNamed(tab->id) != tab.get())
        return nullptr;
    if (tab->web->url() != pageURL)
        return nullptr;
    return tab;
}

void PagePolicy::discoverFavicon(PageTab& tab)
{
    // The parameter is a plain reference, so the owning pointer is looked up to make a weak one. A
    // tab the controller no longer holds is skipped.
    auto it = controller_.tabs().find(tab.id);
    if (it == controller_.tabs().end() || it->second.get() != &tab)
        return;
    std::weak_ptr<PageTab> weak = it->second;
    std::optional<std::string> pageURL = tab.web->url();
    // The token dies with the policy. The callback must test it before touching `this`, since the
    // script may answer after the policy is gone.
    std::weak_ptr<int> alive = alive_;
    tab.web->evaluateScript(kDiscoveryScript, [this, alive, weak, pageURL](ScriptResult result) {
        if (alive.lock())
            fetchFavicon(weak, result, pageURL);
    });
}

void PagePolicy::fetchFavicon(
    const std::weak_ptr<PageTab>& weak, const ScriptResult& result, const std::optional<std::string>& pageURL)
{
    auto tab = sameTab(weak, pageURL);
    if (!tab || scriptFailed(result))
        return;
    const json& value = std::get<json>(result);
    if (!value.is_string())
        return;
    auto url = parseUrl(value.get<std::string>());
    if (!url || !url->has_scheme() || !is_link_scheme(url->scheme()))
        return;
    // Repeated discovery of the same address stops here. The address stays set after a failed load
    // too, so a broken icon is not fetched again and again.
    if (tab->faviconURL && tab->faviconURL->buffer() == url->buffer())
        return;
    // The old download is stopped before the new address is set, and the tab is announced without
    // an icon, so the previous one does not linger during the fetch.
    tab->cancelFavicon();
    tab->faviconURL = *url;
    tab->favicon.reset();
    controller_.tabUpdated(tab.get());
    if (!hooks_.fetch)
        return;
    std::weak_ptr<int> alive = alive_;
    Url iconURL = *url;
    auto request = std::make_shared<FaviconRequest>(*url, [this, alive, weak, iconURL, pageURL](FaviconResult result) {
        if (alive.lock())
            faviconLoaded(weak, result, iconURL, pageURL);
    });
    // Stored before the transport starts, so that cancelFavicon can reach the request from the
    // beginning.
    tab->faviconTask = request;
    hooks_.fetch(request);
}

void PagePolicy::faviconLoaded(const std::weak_ptr<PageTab>& weak, const FaviconResult& result, const Url& iconURL,
    const std::optional<std::string>& pageURL)
{
    // Of the failures only an oversized icon is reported; the others simply leave the tab without
    // one.
    if (auto* error = std::get_if<FaviconError>(&result)) {
        if (auto* failure = std::get_if<FaviconFailure>(error); failure && *failure == FaviconFailure::tooLarge)
            controller_.report().emit("favicon.tooLarge", { { "url", std::string(iconURL.buffer()) } });
        return;
    }
    auto tab = sameTab(weak, pageURL);
    if (!tab || !hooks_.iconPNG)
        return;
    std::weak_ptr<int> alive = alive_;
    hooks_.iconPNG(
        std::get<std::string>(result), [this, alive, weak, iconURL, pageURL](std::optional<std::string> png) {
            // The token is tested before sameTab, which already needs a living policy.
            if (!png || !alive.lock())
                return;
            // The tab may have navigated or taken up another icon while the image was decoded.
            auto tab = sameTab(weak, pageURL);
            if (!tab || !tab->faviconURL || tab->faviconURL->buffer() != iconURL.buffer())
                return;
            // Kept as a data address, so the icon can be shown without another request.
            tab->favicon = "data:image/png;base64," + base64(*png);
            controller_.tabUpdated(tab.get());
        });
}

} // namespace vindo::browser
