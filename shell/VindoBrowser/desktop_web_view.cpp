/*
 * Wraps one WebKit web view as the shell's browser view. The constructor builds the widget with
 * its settings and scripts and connects the engine's signals; small free functions turn each
 * signal into a call of an on_ method, which translates engine types into the shell's own and
 * passes them to the delegate. Page state and load events go straight to the delegate, while
 * decisions such as navigations, new windows, dialogs and uploads go through policy_target(),
 * which may put a process-wide policy in its place. Asynchronous results check a shared alive
 * flag, or capture nothing of the view, so that an answer may arrive after the view is destroyed.
 */
#include "VindoBrowser/desktop_web_view.hpp"

#include <algorithm>
#include <cstdio>

#include <libsoup/soup.h>

#include "LauncherCore/files.hpp"
#include "VindoBrowser/desktop_download.hpp"
#include "VindoBrowser/desktop_store.hpp"

namespace vindo::browser {

using namespace browser_core;

namespace {

// The widget carries a bare pointer to its wrapper under this key. The constructor sets it and the
// destructor clears it, so from_widget() gives null once the wrapper is gone, even if the engine
// still holds the widget.
constexpr const char* kOwnerKey = "vindo-owner";

// Main world, every frame: the standard posting call, relayed to the top window. Whatever a
// frame posts arrives there as a window message whose source tells the frame apart.
std::string main_world_shim(const std::string& handler)
{
    // Dumping the name as JSON yields a quoted and escaped JavaScript string literal, so a quote
    // or backslash in the name cannot break the script it is pasted into.
    nlohmann::json name = handler;
    // An existing window.webkit object is kept and gains one more handler; one is made only where
    // there is none. The frozen object keeps a page from replacing its postMessage, and the
    // envelope key vindoShellRelay is what the relay in the bridge's world looks for.
    return "(() => {\n"
           "  const name = "
        + name.dump()
        + ";\n"
          "  const post = (body) => { window.top.postMessage({ vindoShellRelay: { name, body } }, '*'); };\n"
          "  let webkit = window.webkit;\n"
          "  if (!webkit || typeof webkit !== 'object') {\n"
          "    webkit = {};\n"
          "    try { Object.defineProperty(window, 'webkit', { value: webkit, configurable: true }); } catch (e) { "
          "return; }\n"
          "  }\n"
          "  if (!webkit.messageHandlers) webkit.messageHandlers = {};\n"
          "  webkit.messageHandlers[name] = Object.freeze({ postMessage: post });\n"
          "})();\n";
}

// The bridge's own world, top frame only: it sees the relayed messages with their true source
// and address, which page scripts cannot forge, and hands them to the handler as JSON text.
std::string bridge_world_relay(const std::string& handler)
{
    // Escaped the same way as in the shim. Both scripts must carry the same name, as the relay
    // drops messages whose name differs.
    nlohmann::json name = handler;
    // Only a message whose source is the top window itself counts as the main frame and gets an
    // address; for a sub-frame the url is null. A body that JSON cannot express, such as a cyclic
    // object, still arrives, but as null. The result is one string, which is what
    // on_script_message() expects to parse.
    return "(() => {\n"
           "  const name = "
        + name.dump()
        + ";\n"
          "  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[name];\n"
          "  if (!handler) return;\n"
          "  window.addEventListener('message', (event) => {\n"
          "    const data = event.data;\n"
          "    if (!data || typeof data !== 'object' || !data.vindoShellRelay) return;\n"
          "    const relay = data.vindoShellRelay;\n"
          "    if (relay.name !== name) return;\n"
          "    const mainFrame = event.source === window;\n"
          "    let text;\n"
          "    try { text = JSON.stringify({ mainFrame, url: mainFrame ? location.href : null, body: relay.body }); }\n"
          "    catch (e) { text = JSON.stringify({ mainFrame, url: null, body: null }); }\n"
          "    handler.postMessage(text);\n"
          "  }, true);\n"
          "})();\n";
}

// Links of other schemes. The engine does not say which frame a navigation starts in, so a guard
// in its own world runs in every frame of a page. In a sub-frame it keeps such a link from
// navigating and names it to the shell, which refuses it. In the top frame it names the link or
// form the user follows there by hand, and only an address named so may go to another application: any
// other navigation to such a scheme (a frame's script, or a script aiming at a frame) is refused.
// Page scripts cannot reach this world to forge or silence it.
constexpr const char* kFrameLinkWorld = "vindo-frame-links";
// The guard script below spells this name out in its own text, so the two must change together. If
// they differ, the script finds no handler and returns before it listens to anything.
constexpr const char* kFrameLinkHandler = "vindoFrameLink";
// Addresses are resolved against the document's base, so a relative link takes the page's scheme
// and is left alone. A mailto: link clicked in a sub-frame is stopped and posted with main false;
// the same link clicked by hand in the top frame goes on navigating and is posted with main true.
// The listeners run in the capture phase, ahead of handlers on the link itself. A submit button's
// formaction takes precedence over the form's action.
constexpr const char* kFrameLinkGuard = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vindoFrameLink;
  if (!handler) return;
  const main = window === window.top;
  const pageSchemes = ['http:', 'https:', 'about:', 'data:', 'blob:', 'file:', 'javascript:'];
  const check = (event, address) => {
    let url;
    try { url = new URL(address, document.baseURI); } catch (e) { return; }
    if (pageSchemes.includes(url.protocol)) return;
    // In the top frame only the user's own click or submit counts: a script's a.click() or
    // requestSubmit() is not the user's.
    if (main && !event.isTrusted) return;
    if (!main) event.preventDefault();
    handler.postMessage({ main, url: url.href });
  };
  const follow = (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href], area[href]') : null;
    if (link) check(event, link.getAttribute('href'));
  };
  window.addEventListener('click', follow, true);
  window.addEventListener('auxclick', follow, true);
  window.addEventListener('submit', (event) => {
    const form = event.target;
    if (form instanceof HTMLFormElement) check(event, (event.submitter && event.submitter.getAttribute('formaction')) || form.getAttribute('action') || '');
  }, true);
})();
)JS";

// How long an address the top frame's guard named may wait for its navigation.
constexpr gint64 kUserStartedLifetimeUs = 3 * G_USEC_PER_SEC;

// Tells whether an address stays within the browser's own schemes. The list must match pageSchemes
// in the guard script: a scheme missing there but present here would be named for nothing, and one
// present there but missing here would never be named, so judge_source() would refuse it.
bool is_page_scheme_text(const std::string& url)
{
    // Text without a colon has no scheme to hand elsewhere and counts as a page address; this
    // covers the empty string too.
    auto colon = url.find(':');
    if (colon == std::string::npos)
        return true;
    // Schemes compare without regard to case: "MailTo:x" is cut to "MailTo", lowered to "mailto",
    // found in no entry and so gives false, while "HTTPS:x" gives true.
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = char(g_ascii_tolower(c));
    for (const char* page : { "http", "https", "about", "data", "blob", "file", "javascript" })
        if (scheme == page)
            return true;
    return false;
}

// Shared by all views and not owned. Whoever sets it must keep it alive, or set it back to null,
// for as long as any view may ask for a decision.
WebViewDelegate* g_policy = nullptr;
// Called at the start of each view's destructor; may be empty.
std::function<void(const WebView&)> g_view_gone;

// What the next "create" makes: the opener whose relations a new web view takes.
WebKitWebView* g_pending_related = nullptr;

// This and the following functions are the C side of the signals. The last argument is the wrapper
// given to g_signal_connect(), and the destructor disconnects by that same pointer, so none of
// them runs with a wrapper that is gone.
void notify_title(GObject*, GParamSpec*, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_property(WebViewProperty::title);
}
void notify_uri(GObject*, GParamSpec*, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_property(WebViewProperty::url);
}
void notify_loading(GObject*, GParamSpec*, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_property(WebViewProperty::loading);
}
void notify_progress(GObject*, GParamSpec*, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_property(WebViewProperty::estimatedProgress);
}
// The engine reports one change of the history list, but it can alter both directions at once:
// following a link after going back gives a way back and takes the way forward. Both properties
// are therefore announced.
void history_changed(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_property(WebViewProperty::canGoBack);
    static_cast<DesktopWebView*>(self)->on_property(WebViewProperty::canGoForward);
}
// The returned value tells the engine whether the decision was taken over. TRUE stops its default
// handling, also when the answer comes later.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self)
{
    return static_cast<DesktopWebView*>(self)->on_decide_policy(decision, type);
}
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_load_changed(event);
}
gboolean load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer self)
{
    return static_cast<DesktopWebView*>(self)->on_load_failed(uri, error);
}
void process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_process_terminated();
}
// Returning null tells the engine that no window is opened.
GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer self)
{
    return static_cast<DesktopWebView*>(self)->on_create(action);
}
void close_view(WebKitWebView*, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_close();
}
gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self)
{
    return static_cast<DesktopWebView*>(self)->on_script_dialog(dialog);
}
gboolean file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self)
{
    return static_cast<DesktopWebView*>(self)->on_file_chooser(request);
}
gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self)
{
    return static_cast<DesktopWebView*>(self)->on_permission(request);
}
void script_message(WebKitUserContentManager*, JSCValue* value, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_script_message(value);
}
// Messages from the guard script come here, on a handler name and world apart from the bridge's,
// so a page link is never mistaken for a bridge message.
void frame_link_message(WebKitUserContentManager*, JSCValue* value, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_frame_link(value);
}
// The match count is dropped, since callers of find() learn only whether there was a match.
void found_text(WebKitFindController*, guint, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_find_result(true);
}
void failed_to_find(WebKitFindController*, gpointer self)
{
    static_cast<DesktopWebView*>(self)->on_find_result(false);
}

// Kinds the engine may add later, as well as its own "other", fall to NavigationType::other.
NavigationType navigation_type(WebKitNavigationType type)
{
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
        return NavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
        return NavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
        return NavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
        return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
        return NavigationType::formResubmitted;
    default:
        return NavigationType::other;
    }
}

// Copies what the engine tells of a navigation into the shell's form; a missing request or address
// gives an empty url. The source frame set here is a first guess from the user gesture, which
// judge_source() may replace, so callers run that next.
NavigationAction navigation_action(WebKitNavigationAction* action, bool new_window)
{
    NavigationAction out;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    out.url = uri ? uri : "";
    out.type = navigation_type(webkit_navigation_action_get_navigation_type(action));
    out.userGesture = webkit_navigation_action_is_user_gesture(action);
    // The engine does not say which frame a navigation starts in. A navigation the user made by
    // hand counts as the page's own; one that script or a frame started without a gesture does
    // not, so the shell never hands such an address to another application on its own.
    out.sourceMainFrame = out.userGesture;
    // A new window has no target frame yet, which the empty value says. Any other navigation is
    // reported as aimed at the main frame.
    out.targetMainFrame = new_window ? std::nullopt : std::optional<bool>(true);
    out.shouldDownload = false;
    return out;
}

} // namespace

// Builds the view in a fixed order: settings, widget, scripts, then signals. A related view is
// made inside the opener's on_create(), shares the opener's session and so does not use the
// configuration's store. A view has either the message bridge or the frame link guard, depending
// on whether the configuration names a message handler.
DesktopWebView::DesktopWebView(const WebViewConfiguration& configuration, WebKitWebView* related)
    : configuration_(configuration)
    , cancellable_(g_cancellable_new())
{
    // Each view makes its own content manager, so scripts and handlers added below reach this view
    // alone. The reference is held until the destructor, which still needs it to disconnect and
    // unregister.
    content_ = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, configuration_.inspectable);
    webkit_settings_set_enable_fullscreen(settings, configuration_.elementFullscreen);
    webkit_settings_set_javascript_can_open_windows_automatically(
        settings, configuration_.scriptsOpenWindowsWithoutGesture);
    if (!configuration_.applicationNameForUserAgent.empty()) {
        // The engine writes "name/version"; the application name's last word is split there.
        const std::string& name = configuration_.applicationNameForUserAgent;
        // The split is at the last slash, so "Some App/2.1" becomes name "Some App" and version
        // "2.1", and a name that holds a slash itself keeps it. Without any slash the whole text
        // is the name and the version is empty.
        auto slash = name.rfind('/');
        if (slash != std::string::npos)
            webkit_settings_set_user_agent_with_application_details(
                settings, name.substr(0, slash).c_str(), name.substr(slash + 1).c_str());
        else
            webkit_settings_set_user_agent_with_application_details(settings, name.c_str(), "");
    }

    // A store of another class, or no store, gives null here, and the view is then created without
    // a session of the shell's choosing.
    auto* store = dynamic_cast<DesktopDataStore*>(configuration_.store.get());
    if (related) {
        // The session is left out on purpose: it comes from the related view, which the engine
        // requires for a window opened by a page.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
            content_, "settings", settings, nullptr));
    } else {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session",
            store ? store->session() : nullptr, "user-content-manager", content_, "settings", settings, nullptr));
    }
    // The view holds its own reference to the settings, so the one from their creation is given
    // back.
    g_object_unref(settings);
    // A new widget starts with a floating reference. Sinking it makes this object an owner, so
    // taking the widget out of its parent does not destroy it; the destructor gives the reference
    // back.
    g_object_ref_sink(view_);
    g_object_set_data(G_OBJECT(view_), kOwnerKey, this);

    if (!configuration_.messageHandler.empty()) {
        const std::string& name = configuration_.messageHandler;
        // The handler is registered in the bridge's world and not in the page's, so page scripts
        // do not find it there and have to go through the shim. The result is kept because
        // removeMessageHandler() may unregister only what was registered.
        handler_registered_
            = webkit_user_content_manager_register_script_message_handler(content_, name.c_str(), kBridgeWorld);
        // The part after "::" is the signal's detail and limits the callback to messages of this
        // one handler.
        std::string signal = "script-message-received::" + name;
        g_signal_connect(content_, signal.c_str(), G_CALLBACK(script_message), this);
        // The relay runs in the top frame alone, as that is where each frame's shim posts. Both
        // scripts start with the document, so the listener and the posting call exist before the
        // page's own scripts run.
        WebKitUserScript* relay
            = webkit_user_script_new_for_world(bridge_world_relay(name).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
        WebKitUserScript* shim = webkit_user_script_new(main_world_shim(name).c_str(),
            WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, relay);
        webkit_user_content_manager_add_script(content_, shim);
        webkit_user_script_unref(relay);
        webkit_user_script_unref(shim);
    } else if (webkit_user_content_manager_register_script_message_handler(
                   content_, kFrameLinkHandler, kFrameLinkWorld)) {
        std::string signal = std::string("script-message-received::") + kFrameLinkHandler;
        g_signal_connect(content_, signal.c_str(), G_CALLBACK(frame_link_message), this);
        // Unlike the bridge relay this goes into every frame, because a click is seen only inside
        // the document where it happens.
        WebKitUserScript* guard
            = webkit_user_script_new_for_world(kFrameLinkGuard, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFrameLinkWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, guard);
        webkit_user_script_unref(guard);
        // Set only when the handler could be registered. Without the guard no address would ever
        // be named, and judge_source() would then refuse every link to another application.
        guarded_ = true;
    }

    g_signal_connect(view_, "notify::title", G_CALLBACK(notify_title), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(notify_uri), this);
    g_signal_connect(view_, "notify::is-loading", G_CALLBACK(notify_loading), this);
    g_signal_connect(view_, "notify::estimated-load-progress", G_CALLBACK(notify_progress), this);
    g_signal_connect(webkit_web_view_get_back_forward_list(view_), "changed", G_CALLBACK(history_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(process_terminated), this);
    g_signal_connect(view_, "create", G_CALLBACK(create_view), this);
    g_signal_connect(view_, "close", G_CALLBACK(close_view), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(script_dialog), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(file_chooser), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(permission), this);
    // The find controller and the history list are objects of their own, so the destructor has to
    // disconnect from each of them separately.
    WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
    g_signal_connect(finder, "found-text", G_CALLBACK(found_text), this);
    g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(failed_to_find), this);
}

// The order matters. Observers are told first, while the object is still whole; then pending
// callbacks are cut off through the alive flag and the delegate; then the signals are
// disconnected, so that stopping and closing the widget cannot call back into a half-destroyed
// object. The references are given back last.
DesktopWebView::~DesktopWebView()
{
    if (g_view_gone)
        g_view_gone(*this);
    *alive_ = false;
    delegate_ = nullptr;
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(view_), this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    // Does nothing if the owner has already removed the handler, so calling it here again is
    // harmless.
    removeMessageHandler();
    g_object_set_data(G_OBJECT(view_), kOwnerKey, nullptr);
    webkit_web_view_stop_loading(view_);
    // The parent holds a reference of its own, so the widget must be taken out or it would stay on
    // screen without a wrapper. A box keeps track of its children and needs its own removal call;
    // for other parents the widget is unparented directly.
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) {
        if (GTK_IS_BOX(parent))
            gtk_box_remove(GTK_BOX(parent), GTK_WIDGET(view_));
        else
            gtk_widget_unparent(GTK_WIDGET(view_));
    }
    // The "close" handler is already disconnected, so this does not lead back to on_close().
    webkit_web_view_try_close(view_);
    g_object_unref(view_);
    g_object_unref(content_);
}

// Gives the wrapper of a widget, or null for a null widget, for one not made by this class and for
// one whose wrapper is destroyed. Callers must handle null.
DesktopWebView* DesktopWebView::from_widget(WebKitWebView* view)
{
    return view ? static_cast<DesktopWebView*>(g_object_get_data(G_OBJECT(view), kOwnerKey)) : nullptr;
}

// Reached from the session's download signal by way of from_widget(). The shared wrapper lets the
// delegate keep the download beyond this call; with no delegate nobody could choose where it goes,
// so it is cancelled.
void DesktopWebView::announce_download(WebKitDownload* download)
{
    auto wrapped = std::make_shared<DesktopDownload>(download);
    if (delegate_)
        policy_target()->downloadStarted(*this, wrapped);
    else
        wrapped->cancel();
}

void DesktopWebView::loadRequest(const std::string& url, Seconds)
{
    // The engine keeps its own network time-outs; a request carries none of its own here.
    uncommitted_ = url;
    // The address was noted before this call, so that reload() can ask for it again if the load
    // stops early. It is cleared once a load commits.
    webkit_web_view_load_uri(view_, url.c_str());
}

void DesktopWebView::loadFile(const std::string& fileURL, const std::string&)
{
    // The engine confines a file page to its own document unless file access is widened, which
    // the shell never does; the tab's own list of granted files rules the rest.
    uncommitted_ = fileURL;
    webkit_web_view_load_uri(view_, fileURL.c_str());
}

void DesktopWebView::reload()
{
    // The engine reloads only what it showed: an address stopped before any of it arrived
    // would not be asked for again.
    if (!uncommitted_.empty()) {
        // If page A is shown and a load of B is stopped before it commits, this asks for B again,
        // whereas the engine's own reload would bring back A.
        webkit_web_view_load_uri(view_, uncommitted_.c_str());
        return;
    }
    webkit_web_view_reload(view_);
}

void DesktopWebView::stopLoading()
{
    webkit_web_view_stop_loading(view_);
}
void DesktopWebView::goBack()
{
    webkit_web_view_go_back(view_);
}
void DesktopWebView::goForward()
{
    webkit_web_view_go_forward(view_);
}

// The engine gives null or an empty string while nothing is loaded; both become an empty optional,
// so callers test one case.
std::optional<std::string> DesktopWebView::url() const
{
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !*uri)
        return std::nullopt;
    return std::string(uri);
}

std::string DesktopWebView::title() const
{
    const char* title = webkit_web_view_get_title(view_);
    return title ? title : "";
}

bool DesktopWebView::isLoading() const
{
    return webkit_web_view_is_loading(view_);
}
bool DesktopWebView::canGoBack() const
{
    return webkit_web_view_can_go_back(view_);
}
bool DesktopWebView::canGoForward() const
{
    return webkit_web_view_can_go_forward(view_);
}
double DesktopWebView::estimatedProgress() const
{
    return webkit_web_view_get_estimated_load_progress(view_);
}

namespace {

// Travels through the engine as a bare pointer: evaluateScript() allocates it and script_done()
// frees it. The weak pointer lets the callback find out whether the view still exists without
// keeping anything of it alive.
struct ScriptCall {
    std::weak_ptr<bool> alive;
    std::function<void(ScriptResult)> completion;
};

void script_done(GObject* source, GAsyncResult* result, gpointer data)
{
    // Taking ownership first means that each of the returns below frees the call.
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    // The finish call must run even when nobody waits for the result, since it hands over the
    // value or the error, which are then released here.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    auto alive = call->alive.lock();
    // The flag may be gone with the view or still be there but set to false by the destructor;
    // either way the completion must not run, as what it captured may depend on the view.
    if (!alive || !*alive || !call->completion) {
        if (error)
            g_error_free(error);
        if (value)
            g_object_unref(value);
        return;
    }
    // The second alternative of the result carries an error message, the first a JSON value.
    // Exactly one completion call is made for a view that is alive.
    if (error) {
        std::string message = error->message ? error->message : "The script failed";
        g_error_free(error);
        call->completion(ScriptResult(std::in_place_index<1>, message));
        return;
    }
    // Starts as JSON null, which is also the answer for undefined, for null and for a value that
    // has no JSON form. A script ending in "1 + 1" gives the number 2.
    nlohmann::json out = nullptr;
    if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
        char* text = jsc_value_to_json(value, 0);
        if (text) {
            // Parsing with exceptions turned off reports bad text as a discarded value, so no
            // exception can pass through the engine's C code.
            out = nlohmann::json::parse(text, nullptr, false);
            if (out.is_discarded())
                out = nullptr;
            g_free(text);
        }
    }
    if (value)
        g_object_unref(value);
    call->completion(ScriptResult(std::in_place_index<0>, std::move(out)));
}

} // namespace

// The script runs in the page's main world, and its length is passed along so the text need not be
// measured again. The answer comes later from the main loop; if the view is destroyed first, the
// completion is dropped without being called.
void DesktopWebView::evaluateScript(const std::string& script, std::function<void(ScriptResult)> completion)
{
    auto* call = new ScriptCall { alive_, std::move(completion) };
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, script_done, call);
}

// May be called any number of times: the flag is cleared first, and a view that never registered a
// bridge returns at once. That early return also keeps the guard script of a page view from being
// removed by the call below.
void DesktopWebView::removeMessageHandler()
{
    if (!handler_registered_)
        return;
    handler_registered_ = false;
    webkit_user_content_manager_unregister_script_message_handler(
        content_, configuration_.messageHandler.c_str(), kBridgeWorld);
    // In a view with a bridge the relay and the shim are the scripts added by the constructor, so
    // both go together with the handler.
    webkit_user_content_manager_remove_all_scripts(content_);
}

// Compares the content managers themselves and not the handler names: two views with equal names
// but separate managers do not share handlers. A view of another class gives false.
bool DesktopWebView::sharesMessageHandlers(const WebView& other) const
{
    auto* desktop = dynamic_cast<const DesktopWebView*>(&other);
    return desktop
        && webkit_web_view_get_user_content_manager(desktop->view_) == webkit_web_view_get_user_content_manager(view_);
}

double DesktopWebView::pageZoom() const
{
    return webkit_web_view_get_zoom_level(view_);
}
void DesktopWebView::setPageZoom(double zoom)
{
    webkit_web_view_set_zoom_level(view_, zoom);
}

// Starts a search or moves on in the current one. At most one completion waits at a time: a new
// call first answers the previous one with false. The result arrives through on_find_result(), fed
// by the two find signals.
void DesktopWebView::find(const std::string& text, bool backwards, std::function<void(bool)> completion)
{
    WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
    // The slot is emptied before the call, so a completion that starts another search from inside
    // does not find itself still waiting and get answered twice.
    if (find_completion_)
        std::exchange(find_completion_, {})(false);
    if (text.empty()) {
        // Empty text ends the search and removes its highlights. The remembered text is cleared as
        // well, so typing the same word afterwards starts afresh instead of stepping through a
        // search that has ended.
        webkit_find_controller_search_finish(finder);
        find_text_.clear();
        if (completion)
            g_idle_add_once(
                [](gpointer data) {
                    // The completion is called from the main loop, not from within find(), as with
                    // a real search. The heap copy made for that is freed here after its single
                    // use.
                    std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
                    (*done)(false);
                },
                new std::function<void(bool)>(std::move(completion)));
        return;
    }
    find_completion_ = std::move(completion);
    // The same text again steps to the next or previous match. Searching "cat" twice forwards, for
    // example, starts a search and then moves to the second match; changing it to "cats" starts
    // over.
    if (text == find_text_) {
        if (backwards)
            webkit_find_controller_search_previous(finder);
        else
            webkit_find_controller_search_next(finder);
        return;
    }
    find_text_ = text;
    guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    if (backwards)
        options |= WEBKIT_FIND_OPTIONS_BACKWARDS;
    // The largest count means that matches are not cut off at a limit.
    webkit_find_controller_search(finder, text.c_str(), options, G_MAXUINT);
}

// Results that come when nobody waits are ignored; otherwise the first result answers the waiting
// completion and empties the slot.
void DesktopWebView::on_find_result(bool found)
{
    if (find_completion_)
        std::exchange(find_completion_, {})(found);
}

namespace {

// Owned in the same way as ScriptCall: allocated by texture_snapshot() and freed by
// snapshot_done().
struct SnapshotCall {
    std::weak_ptr<bool> alive;
    std::function<void(GdkTexture*, std::string)> completion;
};

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    GError* error = nullptr;
    GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string message = error && error->message ? error->message : "";
    if (error)
        g_error_free(error);
    // As with scripts, the result is collected and released in any case, but passed on only while
    // the view is alive.
    auto alive = call->alive.lock();
    if (alive && *alive && call->completion)
        call->completion(texture, message);
    // The texture is only lent to the completion. One that wants to keep it after returning must
    // take its own reference.
    if (texture)
        g_object_unref(texture);
}

} // namespace

// Captures the visible part of the page, not its whole length. The completion receives either a
// texture and an empty message, or null and the engine's message.
void DesktopWebView::texture_snapshot(std::function<void(GdkTexture*, std::string)> completion)
{
    auto* call = new SnapshotCall { alive_, std::move(completion) };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_done, call);
}

// Builds on texture_snapshot() and encodes the texture as PNG. The requested width is not used, so
// the picture keeps the size the engine gave it.
void DesktopWebView::snapshot(std::optional<double>, std::function<void(Snapshot)> completion)
{
    texture_snapshot([completion = std::move(completion)](GdkTexture* texture, std::string error) {
        Snapshot out;
        if (texture) {
            GBytes* bytes = gdk_texture_save_to_png_bytes(texture);
            gsize size = 0;
            const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            // The bytes are copied with their length because PNG data contains zero bytes, at
            // which a plain C string would end. The copy also lets the buffer be released right
            // after.
            out.png = std::string(data, size);
            g_bytes_unref(bytes);
        } else if (!error.empty()) {
            out.error = error;
        }
        if (completion)
            completion(std::move(out));
    });
}

void DesktopWebView::print()
{
    WebKitPrintOperation* operation = webkit_print_operation_new(view_);
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view_));
    // A view that is not in a window has no root, and the dialog then opens without a parent.
    GtkWindow* parent = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    // A document printed to a file is saved for the user like a download.
    g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* printed, gpointer) {
        GtkPrintSettings* settings = webkit_print_operation_get_print_settings(printed);
        // The output address is present when the user printed to a file. For a printer it is
        // missing or is no file address, the conversion gives null and nothing is changed.
        const char* uri = settings ? gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI) : nullptr;
        if (char* file = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr) {
            launcher::give_user_file_mode(file);
            g_free(file);
        }
    }),
        nullptr);
    webkit_print_operation_run_dialog(operation, parent);
    g_object_unref(operation);
}

void DesktopWebView::setHidden(bool hidden)
{
    gtk_widget_set_visible(GTK_WIDGET(view_), !hidden);
}
bool DesktopWebView::isHidden() const
{
    return !gtk_widget_get_visible(GTK_WIDGET(view_));
}

// Names only which property changed; the delegate reads the new value through the matching getter.
void DesktopWebView::on_property(WebViewProperty property)
{
    if (delegate_)
        delegate_->propertyChanged(*this, property);
}

// Handles three kinds of decision: new windows are let through to on_create(), navigations are
// judged before anything is requested, and the rest are responses, judged once their headers are
// known. The delegate may answer at once or later, so the method returns TRUE each time.
gboolean DesktopWebView::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Answered by "create": a new window is allowed to ask, the delegate then decides.
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The engine's reference may end when this handler returns, while the answer can come later.
    // This extra one keeps the decision usable until the answer, which gives it back.
    g_object_ref(decision);
    // The answer is passed on as a copyable function, so the flag is shared between its copies. A
    // second answer through any of them is ignored and cannot release the decision twice. Neither
    // capture refers to the view, so a late answer works without it.
    auto answered = std::make_shared<bool>(false);
    auto decide = [decision, answered](NavigationPolicy policy) {
        if (*answered)
            return;
        *answered = true;
        switch (policy) {
        case NavigationPolicy::allow:
            webkit_policy_decision_use(decision);
            break;
        case NavigationPolicy::cancel:
            webkit_policy_decision_ignore(decision);
            break;
        case NavigationPolicy::download:
            webkit_policy_decision_download(decision);
            break;
        }
        g_object_unref(decision);
    };
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        NavigationAction action
            = navigation_action(webkit_navigation_policy_decision_get_navigation_action(navigation), false);
        // Must come before the delegate is asked, as it settles whether a link to another
        // application counts as the page's own.
        judge_source(action);
        // Without a delegate nobody can approve a navigation, so it is refused.
        if (!delegate_) {
            decide(NavigationPolicy::cancel);
            return TRUE;
        }
        policy_target()->decideNavigation(*this, action, decide);
        return TRUE;
    }
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    NavigationResponse out;
    const char* uri = webkit_uri_response_get_uri(response);
    out.url = uri ? uri : "";
    out.mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
    // Zero means there was no HTTP status, as with a file page; the field then stays unset instead
    // of holding a false status.
    guint status = webkit_uri_response_get_status_code(response);
    if (status)
        out.httpStatus = int(status);
    const char* mime = webkit_uri_response_get_mime_type(response);
    out.mimeType = mime ? mime : "";
    out.canShowMIMEType = webkit_response_policy_decision_is_mime_type_supported(response_decision);
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        char* disposition = nullptr;
        if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
            // The type compares without regard to case, so "Attachment" counts, while "inline"
            // does not. The string belongs to this method and is freed next.
            out.attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
            g_free(disposition);
        }
    }
    if (const char* suggested = webkit_uri_response_get_suggested_filename(response))
        out.suggestedFilename = suggested;
    // With no delegate, what the engine can show is shown and the rest becomes a download, which
    // announce_download() then cancels for want of a delegate.
    if (!delegate_) {
        decide(out.canShowMIMEType ? NavigationPolicy::allow : NavigationPolicy::download);
        return TRUE;
    }
    policy_target()->decideResponse(*this, out, decide);
    return TRUE;
}

// Follows one load from start to end. Starting resets both flags, committing marks that content
// has arrived, and finishing is reported only if on_load_failed() has not already told the
// delegate of a failure.
void DesktopWebView::on_load_changed(WebKitLoadEvent event)
{
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        load_failed_ = false;
        committed_ = false;
        if (delegate_)
            delegate_->loadStarted(*this);
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    case WEBKIT_LOAD_COMMITTED:
        committed_ = true;
        // From here on the engine itself can reload the page, so reload() no longer needs the
        // noted address. A load that fails or stops earlier leaves the address in place for
        // another try.
        uncommitted_.clear();
        if (delegate_)
            delegate_->loadCommitted(*this);
        break;
    case WEBKIT_LOAD_FINISHED:
        // The engine ends a failed load with "finished" too; the failure was its end.
        if (load_failed_)
            break;
        if (delegate_)
            delegate_->loadFinished(*this);
        break;
    }
}

gboolean DesktopWebView::on_load_failed(const char* uri, GError* error)
{
    load_failed_ = true;
    // The committed flag tells the delegate whether the load broke off before any content replaced
    // the old page or partway through the new one.
    if (delegate_)
        delegate_->loadFailed(*this, load_error_of(error, uri ? uri : ""), committed_);
    // The shell shows its own error page; the engine's is never wanted.
    return TRUE;
}

void DesktopWebView::on_process_terminated()
{
    if (delegate_)
        delegate_->contentProcessTerminated(*this);
}

// Called when a page asks for a new window. The delegate makes the view, or returns null to refuse
// it. The new view must be related to this one, which the delegate learns through
// pending_related() while createWebView() runs.
GtkWidget* DesktopWebView::on_create(WebKitNavigationAction* action)
{
    if (!delegate_)
        return nullptr;
    NavigationAction out = navigation_action(action, true);
    judge_source(out);
    // The earlier value is kept and put back afterwards, so a request nested inside another leaves
    // the outer one's opener in place, and outside of any request the pointer is null again.
    WebKitWebView* previous = std::exchange(g_pending_related, view_);
    WebView* made = policy_target()->createWebView(*this, configuration_, out);
    g_pending_related = previous;
    auto* desktop = dynamic_cast<DesktopWebView*>(made);
    if (!desktop)
        return nullptr;
    // The engine takes a reference of its own; the delegate keeps the view's owner.
    return GTK_WIDGET(g_object_ref(desktop->view_));
}

// Meaningful only during createWebView(); at other times it is null, and a view made then stands
// on its own.
WebKitWebView* DesktopWebView::pending_related()
{
    return g_pending_related;
}

void DesktopWebView::set_policy(WebViewDelegate* policy)
{
    g_policy = policy;
}

void DesktopWebView::set_view_gone(std::function<void(const WebView&)> gone)
{
    g_view_gone = std::move(gone);
}

// The shared policy replaces the delegate only for a view that has one. For a view without a
// delegate the result is null whatever the policy, so callers check the delegate before using it.
WebViewDelegate* DesktopWebView::policy_target() const
{
    return g_policy && delegate_ ? g_policy : delegate_;
}

void DesktopWebView::on_close()
{
    if (delegate_)
        policy_target()->closeRequested(*this);
}

// Hands alerts, confirmations and prompts to the shell and lets the page wait until the answer
// closes the dialog. Without a delegate FALSE leaves the dialog to the engine.
gboolean DesktopWebView::on_script_dialog(WebKitScriptDialog* dialog)
{
    ScriptDialog out;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        out.kind = DialogKind::alert;
        break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    // The question whether to leave a page also has just yes or no for an answer, so it is shown
    // as a confirmation.
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        out.kind = DialogKind::confirm;
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        out.kind = DialogKind::prompt;
        break;
    }
    const char* message = webkit_script_dialog_get_message(dialog);
    out.message = message ? message : "";
    // The default text may be asked for only on a prompt; the engine's call does not accept other
    // kinds of dialog.
    if (out.kind == DialogKind::prompt) {
        const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
        out.defaultText = text ? text : "";
    }
    out.frameURL = url().value_or("");
    if (!delegate_)
        return FALSE;
    // Taken only after the check for a delegate, as the answer is what gives this reference back.
    webkit_script_dialog_ref(dialog);
    auto answered = std::make_shared<bool>(false);
    // The engine drops its own reference to the dialog once this handler returns, and closing the
    // dialog clears that reference: a dialog answered before the handler returned is closed
    // from the main loop afterwards.
    auto inside = std::make_shared<bool>(true);
    // The kind and the widget are copied out so that the answer does not touch this object, which
    // may be destroyed while the dialog is open.
    DialogKind kind = out.kind;
    WebKitWebView* view = view_;
    policy_target()->runDialog(*this, out, [dialog, answered, inside, kind, view](DialogAnswer answer) {
        if (*answered)
            return;
        *answered = true;
        // The answer must be stored before the dialog is closed, since closing is what sends it to
        // the page. An alert has nothing to store, and a prompt that was dismissed gets no text.
        if (kind == DialogKind::confirm)
            webkit_script_dialog_confirm_set_confirmed(dialog, answer.accepted);
        else if (kind == DialogKind::prompt && answer.accepted && answer.text)
            webkit_script_dialog_prompt_set_text(dialog, answer.text->c_str());
        // An answer that comes after the handler returned closes the dialog directly. One given
        // from within runDialog() finds the flag still true and takes the deferred way below.
        if (!*inside) {
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
            return;
        }
        // Closing answers the page through its view, which is kept until then.
        struct Deferred {
            WebKitScriptDialog* dialog;
            WebKitWebView* view;
        };
        g_idle_add_once(
            [](gpointer data) {
                auto* deferred = static_cast<Deferred*>(data);
                webkit_script_dialog_close(deferred->dialog);
                webkit_script_dialog_unref(deferred->dialog);
                g_object_unref(deferred->view);
                delete deferred;
            },
            new Deferred { dialog, WEBKIT_WEB_VIEW(g_object_ref(view)) });
    });
    *inside = false;
    return TRUE;
}

gboolean DesktopWebView::on_file_chooser(WebKitFileChooserRequest* request)
{
    UploadRequest out;
    out.allowsMultiple = webkit_file_chooser_request_get_select_multiple(request);
    if (!delegate_) {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }
    // Held until the panel is answered, which may be long after this handler returned.
    g_object_ref(request);
    auto answered = std::make_shared<bool>(false);
    policy_target()->runUploadPanel(*this, out, [request, answered](std::optional<std::vector<std::string>> files) {
        if (*answered)
            return;
        *answered = true;
        // No list and an empty list both mean that nothing was chosen, and the request is
        // cancelled so the page's file field is not left waiting.
        if (files && !files->empty()) {
            std::vector<const char*> paths;
            std::vector<std::string> local;
            for (const auto& file : *files) {
                // The engine wants local paths, while the panel may give file addresses. Text that
                // is no file address converts to null and is passed on as it stands.
                char* path = g_filename_from_uri(file.c_str(), nullptr, nullptr);
                local.push_back(path ? path : file);
                g_free(path);
            }
            // The pointers are gathered only once all strings are in place: growing the vector
            // moves its strings, which would leave pointers taken earlier dangling.
            for (const auto& path : local)
                paths.push_back(path.c_str());
            // The engine reads the array up to a null entry. Two files thus make three entries.
            paths.push_back(nullptr);
            webkit_file_chooser_request_select_files(request, paths.data());
        } else {
            webkit_file_chooser_request_cancel(request);
        }
        g_object_unref(request);
    });
    return TRUE;
}

// Only requests for a camera or microphone are put to the policy; other permissions, such as
// location or notifications, are denied at once, as is everything when there is no delegate.
gboolean DesktopWebView::on_permission(WebKitPermissionRequest* request)
{
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || !delegate_) {
        webkit_permission_request_deny(request);
        return TRUE;
    }
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    CaptureKind kind = audio && video ? CaptureKind::cameraAndMicrophone
        : video                       ? CaptureKind::camera
                                      : CaptureKind::microphone;
    std::string origin;
    // The origin is the scheme, host and port of the address the view shows, without path or
    // query. It stays empty if there is no address or it cannot be parsed.
    if (auto current = url(); current) {
        if (auto parsed = parseUrl(*current); parsed && parsed->has_scheme())
            origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
    }
    // Kept for a later answer and given back by the first one, in the same way as for navigations
    // and file choosers.
    g_object_ref(request);
    auto answered = std::make_shared<bool>(false);
    policy_target()->decideMediaCapture(*this, origin, kind, [request, answered](PermissionDecision decision) {
        if (*answered)
            return;
        *answered = true;
        // The engine has no prompt of its own here; letting it ask means the user is asked by
        // the engine's default, which refuses. Only an explicit grant allows capture.
        if (decision == PermissionDecision::grant)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        g_object_unref(request);
    });
    return TRUE;
}

// Receives what the guard script names. A link from the top frame is only remembered, for
// judge_source() to match with the navigation that follows; one from a sub-frame is reported to
// the policy at once, because its navigation has been stopped and will not come.
void DesktopWebView::on_frame_link(JSCValue* value)
{
    if (!delegate_ || !jsc_value_is_object(value))
        return;
    JSCValue* main = jsc_value_object_get_property(value, "main");
    JSCValue* address = jsc_value_object_get_property(value, "url");
    // Anything but a real true counts as a sub-frame, so a malformed message cannot get an address
    // remembered as the user's.
    bool from_top = main && jsc_value_is_boolean(main) && jsc_value_to_boolean(main);
    std::string url;
    if (address && jsc_value_is_string(address)) {
        char* text = jsc_value_to_string(address);
        url = text ? text : "";
        g_free(text);
    }
    if (main)
        g_object_unref(main);
    if (address)
        g_object_unref(address);
    if (url.empty())
        return;
    if (from_top) {
        // The navigation itself follows; it may leave the browser once it comes.
        constexpr std::size_t kKept = 8;
        // At most eight addresses wait at once, and a ninth pushes out the oldest. The list so
        // stays short even if many clicks never lead to a navigation.
        if (user_started_.size() >= kKept)
            user_started_.pop_front();
        user_started_.push_back({ url, g_get_monotonic_time() });
        return;
    }
    // Described as a link activated in a sub-frame. The source is set to false by hand here, since
    // the gesture alone would make it look like the page's own.
    NavigationAction action;
    action.url = url;
    action.type = NavigationType::linkActivated;
    action.sourceMainFrame = false;
    action.targetMainFrame = false;
    action.userGesture = true;
    // The guard already kept the link from navigating; the policy refuses and reports it.
    policy_target()->decideNavigation(*this, action, [](NavigationPolicy) {});
}

// For a link to another application, replaces the guess made from the user gesture with what the
// guard has seen: the source counts as the main frame only if the same address was named shortly
// before. Addresses with page schemes keep the first guess.
void DesktopWebView::judge_source(NavigationAction& action)
{
    // Only the page tabs carry the guard; the interface's own links are judged as they come.
    if (!guarded_ || is_page_scheme_text(action.url))
        return;
    gint64 now = g_get_monotonic_time();
    // Old entries go before the search, so a stale one cannot match. The limit is three seconds:
    // an entry 2.9 seconds old still counts, one of 3.1 seconds is removed. The monotonic clock is
    // not affected when the system time is set.
    std::erase_if(user_started_, [&](const UserStarted& entry) { return now - entry.at > kUserStartedLifetimeUs; });
    auto seen = std::find_if(
        user_started_.begin(), user_started_.end(), [&](const UserStarted& entry) { return entry.url == action.url; });
    // This also overrides a true value: a navigation that carries a user gesture but was not named
    // is treated as not coming from the page itself.
    action.sourceMainFrame = seen != user_started_.end();
    // Each named address serves one navigation. After a single click on a mailto: link, a second
    // navigation to the same address finds no entry and is refused the main frame mark.
    if (seen != user_started_.end())
        user_started_.erase(seen);
}

// Takes the JSON text made by the bridge's relay apart. Text that does not parse, or is not an
// object, is dropped without a word to the delegate.
void DesktopWebView::on_script_message(JSCValue* value)
{
    if (!delegate_ || !jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    nlohmann::json relay = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (relay.is_discarded() || !relay.is_object())
        return;
    ScriptMessage message;
    auto main = relay.find("mainFrame");
    // A missing or non-boolean entry counts as a sub-frame, the less privileged reading.
    message.mainFrame = main != relay.end() && main->is_boolean() && main->get<bool>();
    // The relay sends null for sub-frames, so the address is left at its default for them and set
    // only for the main frame.
    if (auto it = relay.find("url"); it != relay.end() && it->is_string())
        message.frameURL = it->get<std::string>();
    if (auto it = relay.find("body"); it != relay.end())
        message.body = *it;
    // Goes to the view's own delegate and not through policy_target(), as a message is delivered
    // and not decided upon.
    delegate_->scriptMessage(*this, message);
}

} // namespace vindo::browser
