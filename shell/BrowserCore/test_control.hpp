#pragma once
// The command channel of a headless run: the driving program writes one JSON command per line
// on standard input and reads a "reply" report line for each (and every other report line).
// Toolkit-free: it acts through the browser controller and the platform's window and web views;
// the application supplies the few things that belong to it (the service, links, quitting).
#include "BrowserCore/browser_controller.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vindo::browser_core {

inline constexpr double kShotDelaySeconds = 0.4;
inline constexpr const char* kNoImageMessage = "WebKit returned no image";
inline constexpr const char* kNoFieldEditor = "Address has no field editor";

struct TestControlHooks {
    // The supervisor's state name; absent (no supervisor: the data folder was locked) is "blocked".
    std::function<std::string()> serviceState;
    std::function<std::optional<long long>()> servicePid;
    // A link as if another application had opened it.
    std::function<void(const std::string& url)> openExternal;
    // A menu shortcut for the interface; absent: sent as a "shortcut" message.
    std::function<void(const std::string& name)> sendShortcut;
    // Starts the supervisor again, when there is one.
    std::function<void()> retryService;
    // Ends the application through its quit path; absent: the platform's terminate.
    std::function<void()> terminate;

    // A test drives a shown (not headless) window on a virtual display: the channel answers there
    // too, so the real panels, notifications and menus can be checked.
    bool drivesShownWindow = false;
    // "panel": the panel open over the window, null when none.
    std::function<nlohmann::json()> panel;
    // "panel.answer": answers that panel from the command's fields; done tells whether it could.
    std::function<void(const nlohmann::json& command, std::function<void(bool)> done)> answerPanel;
    // "menu": activates the menu item named by "title", or what the key "accel" is bound to; the
    // result to reply (false when nothing matched). With "locate", where the shown label of that
    // text lies for a pointer (a menu's title or item): "x" and "y" on its surface, "popup".
    std::function<nlohmann::json(const nlohmann::json& command)> menu;
};

class TestControl : public std::enable_shared_from_this<TestControl> {
public:
    TestControl(BrowserController& controller, TestControlHooks hooks);
    ~TestControl();
    TestControl(const TestControl&) = delete;
    TestControl& operator=(const TestControl&) = delete;

    // Reads command lines from the descriptor on a thread of its own and hands each to the main
    // queue. End of input asks the application to end. The descriptor is not closed.
    void startReader(int fd);
    // Waits for the reader thread to end (after end of input); tests use it before tearing down.
    void joinReader();

    // One line as the reader would hand it on: lines that are not a JSON object are skipped.
    void handleLine(std::string_view line);
    // Runs one command on the main queue and replies (now, or when its work completes).
    void run(const nlohmann::json& command);
    // The controller is going away: later commands and completions do nothing.
    void detach() { controller_ = nullptr; }

private:
    void reply(const nlohmann::json& id, const nlohmann::json& result) const;
    void replyError(const nlohmann::json& id, const std::string& error) const;
    nlohmann::json status() const;
    void action(const nlohmann::json& id, const nlohmann::json& command);
    void addressEdit(const nlohmann::json& id, const nlohmann::json& command);
    void navigationFail(const nlohmann::json& id, const nlohmann::json& command);
    void shot(const nlohmann::json& id, const nlohmann::json& command);
    void snapshot(
        const std::string& path, bool toolbarOnly, std::optional<double> scale, std::function<void(bool)> completion);
    void terminate();

    BrowserController* controller_;
    TestControlHooks hooks_;
    std::thread reader_;
};

} // namespace vindo::browser_core
