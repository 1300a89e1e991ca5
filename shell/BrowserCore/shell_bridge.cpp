// The controller's side of the bridge to the web interface: which script messages are taken,
// what each incoming message does, and how outgoing messages wait for "ready".
#include "BrowserCore/browser_controller.hpp"

#include <cstdio>
#include <utility>

namespace vindo::browser_core {

using json = nlohmann::json;

void BrowserController::receiveScriptMessage(WebView& from, const ScriptMessage& message)
{
    ScriptMessageSource source { &from == ui_.get(), message.mainFrame, message.frameURL };
    if (bridgeAccepts(source, base_)) {
        if (auto parsed = ShellMessage::parse(message.body)) {
            handleShellMessage(*parsed);
            return;
        }
    }
    report_.emit("bridge.refused");
}

void BrowserController::handleShellMessage(const ShellMessage& message)
{
    const auto& type = message.type;
    const auto& fields = message.fields;
    if (type == "ready") {
        ready_ = true;
        sendToUI({ { "type", "tabs.live" }, { "tabs", liveTabs() } });
        report_.emit("bridge", { { "type", "tabs.live" }, { "tabs", liveTabs() } });
        for (const auto& held : pending_.take())
            sendToUI(held);
        return;
    }
    if (type == "tab.open" || type == "tab.show") {
        bool show = type == "tab.show";
        if (!show) {
            auto it = fields.find("show");
            show = it != fields.end() && it->is_boolean() && it->get<bool>();
        }
        if (tabNamed(*message.tabID)) {
            // An open tab keeps its page: the interface only asked to see it. Once another tab
            // is chosen, what is typed goes to that one.
            if (show) {
                for (const auto& held : std::exchange(awaitedTabs_, {}))
                    if (held)
                        postToUI({ { "type", "link.external" }, { "url", std::string(held->buffer()) } });
                showTab(*message.tabID);
            }
        } else {
            openTab(*message.tabID, *message.url, show);
            if (show && !awaitedTabs_.empty()) {
                auto held = std::move(awaitedTabs_.front());
                awaitedTabs_.pop_front();
                if (held) {
                    navigateTab(*message.tabID, *held);
                    // Not while the person may still be typing the address of a later new tab.
                    if (awaitedTabs_.empty())
                        window_->setFocus(Window::Focus::page);
                }
            }
        }
        return;
    }
    if (type == "tab.navigate") {
        navigateTab(*message.tabID, *message.url);
        return;
    }
    if (type == "tab.park" || type == "tab.close") {
        closeTab(*message.tabID);
        return;
    }
    if (type == "tab.back" || type == "tab.forward" || type == "tab.reload" || type == "tab.stop") {
        auto* tab = tabNamed(*message.tabID);
        if (!tab)
            return;
        if (type == "tab.back")
            tab->web->goBack();
        else if (type == "tab.forward")
            tab->web->goForward();
        else if (type == "tab.reload")
            reloadTab(tab);
        else
            tab->web->stopLoading();
        return;
    }
    if (type == "page.empty") {
        showMessage(fields["text"].get<std::string>());
        return;
    }
    if (type == "window.title") {
        window_->setTitle(fields["title"].get<std::string>());
        return;
    }
    if (type == "notify") {
        if (onNotify)
            onNotify(fields);
        return;
    }
    if (type == "address.focus")
        focusAddress();
}

void BrowserController::postToUI(json message)
{
    report_.emit("bridge", message);
    if (message.is_object() && message.value("type", "") == "shortcut" && message.value("name", "") == "newTab") {
        if (awaitedTabs_.size() == kMaxAwaitedTabs) {
            // An interface that opens no tab for New Tab must not make the shell grow without
            // limit; an address typed for the oldest goes to the interface as a link.
            if (auto held = std::move(awaitedTabs_.front()))
                postToUI({ { "type", "link.external" }, { "url", std::string(held->buffer()) } });
            awaitedTabs_.pop_front();
        }
        awaitedTabs_.emplace_back();
        // What is typed from now on is the new tab's address. Left in the page, the keys would
        // go to its engine, which hands back the ones the page does not use late, and on a busy
        // machine out of order or not at all, into whatever has the focus by then.
        window_->setFocus(Window::Focus::address);
    }
    if (ready_) {
        sendToUI(message);
        return;
    }
    // Held messages are bounded: an interface that never says "ready" must not make the shell
    // grow without limit. What falls out is reported so the driving program can see it.
    for (const auto& dropped : pending_.push(std::move(message))) {
        json fields = json::object();
        if (dropped.is_object()) {
            if (auto it = dropped.find("type"); it != dropped.end())
                fields["type"] = *it;
            if (auto it = dropped.find("tabId"); it != dropped.end())
                fields["tabId"] = *it;
        }
        std::string type
            = fields.contains("type") && fields["type"].is_string() ? fields["type"].get<std::string>() : "";
        std::fprintf(stderr, "[shell] interface not ready: dropped a held \"%s\" message\n", type.c_str());
        report_.emit("bridge.dropped", fields);
    }
}

void BrowserController::sendToUI(const json& message)
{
    if (auto script = receiveScript(message))
        ui_->evaluateScript(*script, {});
}

json BrowserController::tabSummary(const PageTab& tab) const
{
    std::string url;
    if (tab.failure)
        url = std::string(tab.failure->url.buffer());
    else if (tab.isTerminal())
        url = std::string(tab.url.buffer());
    else
        url = tab.web->url().value_or(std::string(tab.url.buffer()));
    return { { "tabId", tab.id }, { "url", url }, { "title", tab.web->title() },
        { "faviconData", tab.favicon ? json(*tab.favicon) : json(nullptr) }, { "loading", tab.web->isLoading() },
        { "canGoBack", tab.web->canGoBack() }, { "canGoForward", tab.web->canGoForward() } };
}

json BrowserController::liveTabs() const
{
    json tabs = json::array();
    for (const auto& [id, tab] : tabs_)
        tabs.push_back(tabSummary(*tab));
    return tabs;
}

} // namespace vindo::browser_core
