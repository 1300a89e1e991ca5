/*
 * Runs JSON command lines against the browser controller and answers each through the controller's
 * report. A reader thread does no more than split the input into lines and post them to the main
 * queue, where handleLine parses them and run picks the command. Replies repeat the command's id,
 * because evaluation, panels and shots answer later and may finish out of order. Work that
 * outlives a call holds a weak pointer to the object, so it must be owned by a shared pointer
 * before the reader starts.
 */
#include "BrowserCore/test_control.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>

namespace vindo::browser_core {

using json = nlohmann::json;

namespace {

// Used when a shot names no size or gives something that is not a number.
constexpr double kDefaultShotWidth = 1360;
constexpr double kDefaultShotHeight = 820;

// This and the helpers below treat a field of the wrong type like a missing one, so a badly formed
// command falls back to defaults or is refused and does not throw.
std::optional<std::string> stringField(const json& command, const char* key)
{
    auto it = command.find(key);
    if (it == command.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A number written with a fraction does not count, even a whole one: 3 is accepted and 3.0 is not.
std::optional<long long> integerField(const json& command, const char* key)
{
    auto it = command.find(key);
    if (it == command.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<long long>();
}

// Takes whole and fractional numbers alike. Range checks are left to the caller.
std::optional<double> numberField(const json& command, const char* key)
{
    auto it = command.find(key);
    if (it == command.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::optional<bool> boolField(const json& command, const char* key)
{
    auto it = command.find(key);
    if (it == command.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

bool writeFile(const std::string& path, const std::string& bytes)
{
    // An empty path stands for a command that named none, and nothing is written.
    if (path.empty())
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the check makes a failed write, such as on a full disk, show up here and not
    // be lost when the stream closes.
    return static_cast<bool>(out.flush());
}

} // namespace

TestControl::TestControl(BrowserController& controller, TestControlHooks hooks)
    : controller_(&controller)
    , hooks_(std::move(hooks))
{
}

TestControl::~TestControl()
{
    // A reader blocked on an input that never ends cannot be joined; it only touches the main
    // queue, which lives as long as the process.
    if (reader_.joinable())
        reader_.detach();
}

// Does nothing if a reader already exists, since assigning over a joinable thread would end the
// process.
void TestControl::startReader(int fd)
{
    if (!controller_ || reader_.joinable())
        return;
    // The queue is fetched here on the calling thread, so the reader never has to touch the
    // controller.
    MainQueue& queue = controller_->platform().mainQueue();
    std::weak_ptr<TestControl> weak = weak_from_this();
    reader_ = std::thread([fd, &queue, weak] {
        std::string buffer;
        char chunk[4096];
        auto hand_on = [&](std::string line) {
            // The weak pointer is locked on the main queue, not in the reader. A line that arrives
            // after the object is gone is dropped.
            queue.post([weak, line = std::move(line)] {
                if (auto self = weak.lock())
                    self->handleLine(line);
            });
        };
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            // A signal can interrupt the read without any input being lost, so it is tried again.
            // End of input and other errors both end the loop.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // One read may hold several lines or end in the middle of one. After {"a":1}, a
            // newline and {"b, the first line is handed on and the rest waits in the buffer for
            // the next read.
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                hand_on(buffer.substr(0, end));
                buffer.erase(0, end + 1);
            }
        }
        // A last line without a newline still counts as a command. It is posted before the request
        // to terminate.
        if (!buffer.empty())
            hand_on(std::move(buffer));
        // Closing the driving program's pipe ends the application (and so stops the service).
        queue.post([weak] {
            if (auto self = weak.lock())
                self->terminate();
        });
    });
}

// Blocks until the input has ended. Lines already posted may still be waiting in the main queue
// when this returns.
void TestControl::joinReader()
{
    if (reader_.joinable())
        reader_.join();
}

void TestControl::handleLine(std::string_view line)
{
    auto command = json::parse(line, nullptr, false);
    // Text that is not a JSON object is ignored without a reply, as it carries no id to answer to.
    if (command.is_discarded() || !command.is_object())
        return;
    run(command);
}

// Results and errors use the same event, so the driving program tells them apart by the key:
// "result" here, "error" in replyError.
void TestControl::reply(const json& id, const json& result) const
{
    if (controller_)
        controller_->report().emit("reply", { { "id", id }, { "result", result } });
}

void TestControl::replyError(const json& id, const std::string& error) const
{
    if (controller_)
        controller_->report().emit("reply", { { "id", id }, { "error", error } });
}

void TestControl::terminate()
{
    // A hook takes the place of the platform's own termination; the two are not both called.
    if (hooks_.terminate)
        hooks_.terminate();
    else if (controller_)
        controller_->platform().terminate();
}

// Carries out one command. Commands that finish at once reply before returning, while "eval",
// "panel.answer" and "shot" reply from a callback.
void TestControl::run(const json& command)
{
    // Outside a headless run or a test-driven shown window, commands are dropped without a reply,
    // so ordinary use cannot be steered this way.
    if (!controller_ || !(controller_->settings().headless() || hooks_.drivesShownWindow))
        return;
    auto& c = *controller_;
    // The id may be any JSON value and is returned unchanged. The key is tested first because
    // reading a missing key from a constant object is undefined.
    json id = command.contains("id") ? command["id"] : json(nullptr);
    auto cmd = stringField(command, "cmd");
    if (!cmd)
        return reply(id, false);

    if (*cmd == "status")
        return reply(id, status());
    if (*cmd == "eval") {
        WebView* target = &c.ui();
        // The script runs in the interface view unless the command names a tab that exists.
        if (auto tabID = stringField(command, "tabId"))
            if (auto* tab = c.tabNamed(*tabID))
                target = tab->web.get();
        std::string script = stringField(command, "js").value_or("null");
        // The answer comes after this call has returned, and the object may be gone by then.
        std::weak_ptr<TestControl> weak = weak_from_this();
        target->evaluateScript(script, [weak, id](ScriptResult result) {
            auto self = weak.lock();
            if (!self)
                return;
            // A plain string in the result is an error message. A script whose value is a text
            // delivers it as JSON and so takes the other branch.
            if (auto* error = std::get_if<std::string>(&result))
                self->replyError(id, *error);
            else
                self->reply(id, std::get<json>(result));
        });
        return;
    }
    if (*cmd == "message") {
        auto it = command.find("message");
        auto message = it == command.end() ? std::nullopt : ShellMessage::parse(*it);
        if (!message)
            return reply(id, false);
        c.handleShellMessage(*message);
        return reply(id, true);
    }
    if (*cmd == "external") {
        auto text = stringField(command, "url");
        // The address is checked before the hook sees it. The reply true means that it parsed, and
        // is sent whether or not a hook is set.
        if (!text || !parseUrl(*text))
            return reply(id, false);
        if (hooks_.openExternal)
            hooks_.openExternal(*text);
        return reply(id, true);
    }
    if (*cmd == "action")
        return action(id, command);
    if (*cmd == "address.edit")
        return addressEdit(id, command);
    if (*cmd == "navigation.fail")
        return navigationFail(id, command);
    if (*cmd == "shot")
        return shot(id, command);
    if (*cmd == "retry") {
        if (hooks_.retryService)
            hooks_.retryService();
        return reply(id, true);
    }
    if (*cmd == "panel")
        return reply(id, hooks_.panel ? hooks_.panel() : json(nullptr));
    if (*cmd == "panel.answer") {
        if (!hooks_.answerPanel)
            return reply(id, false);
        std::weak_ptr<TestControl> weak = weak_from_this();
        // The hook gets the whole command and picks out its own fields. The reply waits until it
        // reports whether the panel was answered.
        hooks_.answerPanel(command, [weak, id](bool answered) {
            if (auto self = weak.lock())
                self->reply(id, answered);
        });
        return;
    }
    if (*cmd == "menu")
        return reply(id, hooks_.menu ? hooks_.menu(command) : json(false));
    if (*cmd == "quit") {
        // The reply goes out first and termination is posted for later, so the driving program
        // gets its answer before the application begins to end.
        reply(id, true);
        std::weak_ptr<TestControl> weak = weak_from_this();
        c.platform().mainQueue().post([weak] {
            if (auto self = weak.lock())
                self->terminate();
        });
        return;
    }
    // An unknown command gets the same answer as one without a name, so the driving program is not
    // left waiting.
    reply(id, false);
}

// Collects one picture of the controller, window and service for a reply. It needs a live
// controller with a window, as both are used without a test.
json TestControl::status() const
{
    auto& c = *controller_;
    auto& window = *c.window();
    auto* selected = c.selectedTab();
    bool handlersInPages = false;
    json failures = json::array();
    // One pass over the tabs gathers the failed ones and checks whether a page shares the
    // interface's message handlers. One such page is enough to set the flag.
    for (const auto& [tabID, tab] : c.tabs()) {
        if (tab->web->sharesMessageHandlers(c.ui()))
            handlersInPages = true;
        if (tab->failure)
            failures.push_back({ { "tabId", tabID }, { "url", std::string(tab->failure->url.buffer()) },
                { "host", tab->failure->hostText() }, { "reason", tab->failure->reason } });
    }
    auto texts = window.errorPageTexts();
    auto metrics = window.metrics();
    auto toolbar = window.toolbar();
    auto address = window.address();
    // Stays null both when there is no hook and when the hook reports no running process.
    json pid = nullptr;
    if (hooks_.servicePid)
        if (auto value = hooks_.servicePid())
            pid = *value;
    // Without a selected tab the zoom is 1 and terminal is false. The error texts are given even
    // while the error page is hidden, so they must be read together with errorVisible.
    return {
        { "state", hooks_.serviceState ? hooks_.serviceState() : std::string("blocked") },
        { "servicePid", pid },
        { "uiURL", c.ui().url().value_or("") },
        { "live", c.liveTabs() },
        { "selected", c.selectedID() ? json(*c.selectedID()) : json(nullptr) },
        { "visibleWindows", window.isVisible() ? 1 : 0 },
        { "onScreenWindows", window.isOnScreen() ? 1 : 0 },
        { "handlersInPages", handlersInPages },
        { "zoom", selected ? selected->web->pageZoom() : 1.0 },
        { "findVisible", window.findBarVisible() },
        { "pageHasFocus", c.pageHasFocus() },
        { "terminal", selected ? selected->isTerminal() : false },
        { "failures", failures },
        { "errorVisible", window.errorPageVisible() },
        { "error",
            { { "heading", texts.heading }, { "host", texts.host }, { "reason", texts.reason },
                { "retry", texts.retry } } },
        { "toolbarHeight", metrics.toolbarHeight },
        { "pageWidth", metrics.pageWidth },
        { "addressWidth", metrics.addressWidth },
        { "progressVisible", toolbar.loading },
        { "progress", toolbar.progress },
        { "address", { { "url", address.fullURL }, { "text", address.text }, { "editing", address.editing } } },
        { "pageText", window.pageText() ? json(*window.pageText()) : json(nullptr) },
    };
}

// Performs a named user action through the controller or window. Names not handled here are passed
// on as shortcuts, so the reply is true for any name.
void TestControl::action(const json& id, const json& command)
{
    auto& c = *controller_;
    auto& window = *c.window();
    std::string name = stringField(command, "name").value_or("");
    // Focus moves to the page only if a tab is selected; otherwise it stays where it is.
    auto focusPage = [&] {
        if (c.selectedTab())
            window.setFocus(Window::Focus::page);
    };
    if (name == "back") {
        c.goBack();
    } else if (name == "forward") {
        c.goForward();
    } else if (name == "reload") {
        c.reloadPage();
    } else if (name == "retryPage") {
        c.retryPressed();
    } else if (name == "zoomIn") {
        c.zoom(0.1, false);
    } else if (name == "zoomReset") {
        c.zoom(0, true);
    } else if (name == "find") {
        // Focus is placed before find is called, so "find" starts from the page and "findUI" from
        // the interface.
        focusPage();
        c.find();
    } else if (name == "findUI") {
        window.setFocus(Window::Focus::interface);
        c.find();
    } else if (name == "settings") {
        c.ui().evaluateScript("location.hash = '/browser/settings'", {});
    } else if (name == "address") {
        c.focusAddress();
    } else if (name == "page") {
        focusPage();
    } else if (name == "addressSubmit") {
        // The text is submitted into a focused field, the same state a user's typing would leave.
        c.focusAddress();
        window.submitAddressText(stringField(command, "text").value_or(""));
    } else if (hooks_.sendShortcut) {
        // With a hook the shortcut goes through it. Without one it is posted straight to the
        // interface as a message.
        hooks_.sendShortcut(name);
    } else {
        c.postToUI({ { "type", "shortcut" }, { "name", name } });
    }
    reply(id, true);
}

// Edits the address field and replies with the text before and after, the focus state and the
// resulting selection.
void TestControl::addressEdit(const json& id, const json& command)
{
    auto& c = *controller_;
    auto& window = *c.window();
    // Moving focus to the page first closes an edit still open in the field, so this one starts
    // afresh.
    if (c.selectedTab())
        window.setFocus(Window::Focus::page);
    std::optional<long long> location, length;
    auto replacement = stringField(command, "replacement");
    if (replacement) {
        location = integerField(command, "location");
        length = integerField(command, "length");
    }
    auto edit = window.editAddress(stringField(command, "url").value_or(""), replacement, location, length);
    // Two refusals are kept apart: a missing field editor is an error reply, while a range outside
    // the text is a plain false.
    if (!edit)
        return replyError(id, kNoFieldEditor);
    if (std::holds_alternative<std::string>(*edit))
        return reply(id, false);
    const auto& done = std::get<AddressEdit>(*edit);
    reply(id,
        { { "before", done.before }, { "focused", done.focused }, { "isKeyWindow", done.isKeyWindow },
            { "after", done.after },
            { "selection", { { "location", done.selectionLocation }, { "length", done.selectionLength } } } });
}

// Hands the controller a made-up load error for a tab, without starting a load. The tab must exist
// and the address must parse, otherwise the reply is false and nothing changes.
void TestControl::navigationFail(const json& id, const json& command)
{
    auto& c = *controller_;
    auto tabID = stringField(command, "tabId");
    auto text = stringField(command, "url");
    auto* tab = tabID ? c.tabNamed(*tabID) : nullptr;
    auto url = text ? parseUrl(*text) : std::nullopt;
    if (!tab || !url)
        return reply(id, false);
    LoadError error;
    // A command can name just the tab and the address, as domain and code have defaults.
    error.domain = stringField(command, "domain").value_or(kURLErrorDomain);
    error.code = static_cast<long>(integerField(command, "code").value_or(-1003));
    error.failingURL = *url;
    c.navigationFailed(*tab->web, error);
    reply(id, true);
}

// Arranges the window as the command asks, then takes the picture after a delay and replies
// whether the file was written.
void TestControl::shot(const json& id, const json& command)
{
    auto& c = *controller_;
    auto& window = *c.window();
    double width = numberField(command, "width").value_or(kDefaultShotWidth);
    double height = numberField(command, "height").value_or(kDefaultShotHeight);
    auto scale = numberField(command, "scale");
    // Everything is checked before the window is touched, so a refused shot changes nothing. The
    // finite test is needed because NaN fails all the comparisons and would slip through.
    if (!std::isfinite(width) || width < 320 || width > 4096 || !std::isfinite(height) || height < 240 || height > 2160
        || (scale && *scale != 1 && *scale != 2))
        return reply(id, false);
    window.setContentSize(width, height);
    if (auto divider = numberField(command, "divider"); divider && std::isfinite(*divider))
        window.setDivider(std::min(std::max(260.0, *divider), width - 321));
    // A missing theme or one other than "dark" turns the dark appearance off, so the setting does
    // not carry over from an earlier shot.
    window.setDarkAppearance(stringField(command, "theme") == std::optional<std::string>("dark"));
    if (c.selectedTab())
        window.setFocus(Window::Focus::page);
    // The preview address is set before the field may be focused, because an edit starts with the
    // address the window holds at that moment.
    if (auto preview = stringField(command, "previewURL"))
        window.setAddress(*preview);
    if (stringField(command, "focus") == std::optional<std::string>("address"))
        c.focusAddress();

    std::string path = stringField(command, "path").value_or("");
    bool toolbarOnly = boolField(command, "toolbarOnly").value_or(false);
    std::weak_ptr<TestControl> weak = weak_from_this();
    // The picture is taken in a later turn of the queue, not right after the changes. On a virtual
    // clock the reply comes once the clock has been moved past the delay.
    c.platform().mainQueue().post_after(Seconds(kShotDelaySeconds), [weak, id, path, toolbarOnly, scale] {
        auto self = weak.lock();
        // The controller is tested again because it can go away during the wait; then no reply is
        // sent.
        if (!self || !self->controller_)
            return;
        self->snapshot(path, toolbarOnly, scale, [weak, id](bool written) {
            if (auto self = weak.lock())
                self->reply(id, written);
        });
    });
}

void TestControl::snapshot(
    const std::string& path, bool toolbarOnly, std::optional<double> scale, std::function<void(bool)> completion)
{
    auto& c = *controller_;
    // Pictures are taken in headless runs only. In a shown window driven by a test the command is
    // accepted but answers false.
    if (!c.settings().headless() || !c.window())
        return completion(false);
    std::weak_ptr<TestControl> weak = weak_from_this();
    c.window()->snapshot(toolbarOnly, scale, [weak, path, toolbarOnly, completion](Snapshot picture) {
        auto self = weak.lock();
        if (!self || !self->controller_)
            return;
        auto& c = *self->controller_;
        bool written = false;
        // Without image data the reason is reported as its own event, and the completion still
        // runs with false.
        if (picture.png) {
            written = writeFile(path, *picture.png);
        } else {
            c.report().emit("shot.failed", { { "message", picture.error.value_or(kNoImageMessage) } });
        }
        // The toolbar's state is read when the picture arrives and is reported before the reply,
        // whether or not the file could be written.
        if (toolbarOnly) {
            auto* window = c.window();
            auto address = window->address();
            c.report().emit("toolbar.shot",
                { { "height", window->metrics().toolbarHeight }, { "focused", address.editing },
                    { "fieldEditor", address.editing }, { "isKeyWindow", window->isKeyWindow() },
                    { "text", address.text }, { "url", address.fullURL } });
        }
        completion(written);
    });
}

} // namespace vindo::browser_core
