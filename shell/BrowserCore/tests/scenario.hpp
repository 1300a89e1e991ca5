/*
 * Builds a controller and a test control on a simulated platform, and gathers what they report as
 * parsed JSON. A command goes in through command(), which hands the line to the control, runs the
 * main queue and picks the matching reply out of lines. The hooks write to plain counters and
 * lists in the same object, so a test can read the effect of a command directly. Tests that need
 * the interface page call signIn() first; web() needs a tab that is already open.
 */
#pragma once
// One headless shell on the in-memory platform: the controller, its report lines and the test
// control that the scenarios drive with command lines, as the driving program would.
#include "BrowserCore/browser_controller.hpp"
#include "BrowserCore/standin/standin_platform.hpp"
#include "BrowserCore/test_control.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vindo::browser_core::testing {

using json = nlohmann::json;

inline const std::string kTabA = "0F8FAD5B-D9CB-469F-A165-70867728950E";
inline const std::string kTabB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
inline const std::string kBase = "http://127.0.0.1:47999";

struct Scenario {
    standin::Platform platform;
    std::vector<json> lines;
    // The sink and the hooks below capture this, so a Scenario has to stay where it was built. The
    // platform, lines, report and preferences are declared before the controller that is given
    // them, so they are destroyed after it.
    Report report { true, [this](const std::string& line) { lines.push_back(json::parse(line)); } };
    BrowserPreferences preferences;
    std::unique_ptr<BrowserController> controller;
    std::shared_ptr<TestControl> control;
    std::string serviceState = "running";
    std::vector<std::string> externals;
    int retries = 0;
    int terminations = 0;

    explicit Scenario(std::map<std::string, std::string> environment
        = { { "VINDO_BROWSER_HEADLESS", "1" }, { "VINDO_BROWSER_HOME", "/tmp/vindo-scenario" } })
    {
        BrowserSettings settings;
        settings.environment = std::move(environment);
        controller = std::make_unique<BrowserController>(platform, settings, preferences, report);
        TestControlHooks hooks;
        hooks.serviceState = [this] { return serviceState; };
        hooks.servicePid = [] { return std::optional<long long>(4242); };
        hooks.openExternal = [this](const std::string& url) { externals.push_back(url); };
        hooks.retryService = [this] { ++retries; };
        hooks.terminate = [this] { ++terminations; };
        control = std::make_shared<TestControl>(*controller, hooks);
        settle();
    }

    ~Scenario()
    {
        // Detaching comes first, then the shutdown; the last settle runs whatever work is still
        // queued while the members that the callbacks touch are alive.
        control->detach();
        controller->shutdown();
        settle();
    }

    void settle() { platform.settle(); }

    standin::WebView& ui() const { return *platform.interfaceView(); }
    standin::Window& window() const { return *platform.window(); }
    standin::WebView& web(const std::string& tabID) const
    {
        auto* tab = controller->tabNamed(tabID);
        EXPECT_NE(tab, nullptr) << tabID;
        return static_cast<standin::WebView&>(*tab->web);
    }

    // Sends one command line and lets the main queue run; returns the reply's result (or the whole
    // reply when it carries an error), null when no reply came.
    json command(json line)
    {
        // The counter is static, so generated ids go on rising across the scenarios of one
        // process, starting well above small ids such as 1 to 7 that tests write by hand.
        static int next = 1000;
        if (!line.contains("id"))
            line["id"] = next++;
        auto id = line["id"];
        auto before = lines.size();
        control->handleLine(line.dump());
        settle();
        // Only lines added since the call are searched, so an older reply with the same id is not
        // taken. A result that is itself null looks the same as no reply.
        for (auto i = before; i < lines.size(); ++i)
            if (lines[i]["event"] == "reply" && lines[i]["id"] == id)
                return lines[i].contains("error") ? lines[i] : lines[i]["result"];
        return nullptr;
    }
    json message(json body) { return command({ { "cmd", "message" }, { "message", std::move(body) } }); }
    json status() { return command({ { "cmd", "status" } }); }

    // The interface signs in: the sign-in link loads and the interface says "ready".
    void signIn()
    {
        controller->loadUI(*parseUrl(kBase + "/login?code=1"), *parseUrl(kBase));
        settle();
        // Posted after the load has settled, so the page is there before it speaks.
        ui().postFromPage({ { "type", "ready" } });
        settle();
    }

    std::vector<json> events(const std::string& name) const
    {
        std::vector<json> out;
        for (const auto& line : lines)
            if (line["event"] == name)
                out.push_back(line);
        return out;
    }
    std::vector<std::string> receivedTypes() const
    {
        std::vector<std::string> out;
        for (const auto& message : ui().received)
            out.push_back(message.value("type", ""));
        return out;
    }
};

} // namespace vindo::browser_core::testing
