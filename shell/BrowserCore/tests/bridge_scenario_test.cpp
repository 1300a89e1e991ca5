// The bridge between the interface and the shell, driven through the headless command lines on
// the in-memory platform.
#include "scenario.hpp"

namespace vindo::browser_core::testing {
namespace {

TEST(BridgeScenario, ReadyDeliversLiveTabsFirstThenHeldMessagesInOrder)
{
    Scenario s;
    s.controller->loadUI(*parseUrl(kBase + "/login?code=1"), *parseUrl(kBase));
    s.settle();
    EXPECT_EQ(
        s.message({ { "type", "tab.open" }, { "tabId", kTabA }, { "url", "https://a.example/" }, { "show", true } }),
        true);
    EXPECT_EQ(s.command({ { "cmd", "action" }, { "name", "newTask" } }), true);
    EXPECT_TRUE(s.ui().received.empty()) << "nothing reaches the interface before it is ready";
    ASSERT_GT(s.controller->pendingCount(), 0u);
    auto posted = s.events("bridge").size();

    s.ui().postFromPage({ { "type", "ready" } });
    s.settle();
    auto types = s.receivedTypes();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.front(), "tabs.live");
    ASSERT_EQ(s.ui().received.front()["tabs"].size(), 1u);
    EXPECT_EQ(s.ui().received.front()["tabs"][0]["tabId"], kTabA);
    EXPECT_EQ(s.ui().received.front()["tabs"][0]["url"], "https://a.example/");
    EXPECT_EQ(s.controller->pendingCount(), 0u);
    // Held messages keep their order: every update of the tab came before the shortcut.
    EXPECT_EQ(types.back(), "shortcut");
    EXPECT_EQ(s.ui().received.back()["name"], "newTask");
    for (std::size_t i = 1; i + 1 < types.size(); ++i)
        EXPECT_EQ(types[i], "tab.updated");
    // "tabs.live" is reported once; held messages were reported when posted, not again.
    auto bridge = s.events("bridge");
    ASSERT_EQ(bridge.size(), posted + 1);
    EXPECT_EQ(bridge.back()["type"], "tabs.live");

    // A second "ready" gives another "tabs.live" and nothing else.
    auto before = s.ui().received.size();
    s.ui().postFromPage({ { "type", "ready" } });
    s.settle();
    ASSERT_EQ(s.ui().received.size(), before + 1);
    EXPECT_EQ(s.ui().received.back()["type"], "tabs.live");
}

TEST(BridgeScenario, TabsLiveWithoutTabsIsAnEmptyList)
{
    Scenario s;
    s.signIn();
    ASSERT_EQ(s.ui().received.size(), 1u);
    EXPECT_EQ(s.ui().received[0], json({ { "type", "tabs.live" }, { "tabs", json::array() } }));
    // The script hands the interface a plain object, slashes escaped inside strings.
    EXPECT_NE(s.ui().scripts.back().find("window.vindoShell?.receive({"), std::string::npos);
}

TEST(BridgeScenario, OnlyTheInterfacesMainFrameOnItsOwnOriginMayPost)
{
    Scenario s;
    // Before the service's base is known nothing is taken.
    s.ui().post({ { "type", "ready" } }, true, kBase + "/");
    s.settle();
    EXPECT_EQ(s.events("bridge.refused").size(), 1u);
    EXPECT_FALSE(s.controller->ready());

    s.signIn();
    ASSERT_TRUE(s.controller->ready());
    struct Case {
        const char* name;
        bool mainFrame;
        std::optional<std::string> frameURL;
    } refused[] = {
        { "iframe of the interface", false, kBase + "/frame.html" },
        { "interface moved to another origin", true, std::string("https://elsewhere.example/") },
        { "another port", true, std::string("http://127.0.0.1:48000/") },
        { "frame without a URL", true, std::nullopt },
    };
    for (const auto& c : refused) {
        auto before = s.events("bridge.refused").size();
        s.ui().post(
            { { "type", "tab.open" }, { "tabId", kTabA }, { "url", "https://a.example/" } }, c.mainFrame, c.frameURL);
        s.settle();
        EXPECT_EQ(s.events("bridge.refused").size(), before + 1) << c.name;
        EXPECT_TRUE(s.controller->tabs().empty()) << c.name;
    }
    // The refusal carries no fields.
    EXPECT_EQ(s.events("bridge.refused").back(), json({ { "event", "bridge.refused" } }));
    // A message that does not parse is refused the same way.
    s.ui().postFromPage({ { "type", "tab.show" }, { "tabId", kTabA } });
    s.settle();
    EXPECT_EQ(s.events("bridge.refused").size(), 6u);

    s.ui().postFromPage({ { "type", "tab.open" }, { "tabId", kTabA }, { "url", "https://a.example/" } });
    s.settle();
    EXPECT_EQ(s.controller->tabs().size(), 1u);
    EXPECT_EQ(s.events("bridge.refused").size(), 6u);
    // A page tab has no handler at all: it cannot post to the shell.
    s.web(kTabA).postFromPage({ { "type", "tab.close" }, { "tabId", kTabA } });
    s.settle();
    EXPECT_EQ(s.controller->tabs().size(), 1u);
    EXPECT_EQ(s.status()["handlersInPages"], false);
}

TEST(BridgeScenario, HeldMessagesAreBoundedAndDroppedOnesReported)
{
    Scenario s;
    const std::size_t capacity = PendingMessages::kDefaultCapacity;
    for (std::size_t i = 0; i < capacity + 5; ++i)
        s.controller->postToUI({ { "type", "shortcut" }, { "name", "n" + std::to_string(i) } });
    EXPECT_EQ(s.controller->pendingCount(), capacity);
    auto dropped = s.events("bridge.dropped");
    ASSERT_EQ(dropped.size(), 5u);
    EXPECT_EQ(dropped[0]["type"], "shortcut");

    // Updates of one tab are held as its latest state only.
    for (int i = 0; i < 50; ++i)
        s.controller->postToUI({ { "type", "tab.updated" }, { "tabId", kTabA }, { "title", std::to_string(i) } });
    EXPECT_EQ(s.events("bridge.dropped").size(), 6u);

    s.signIn();
    const auto& got = s.ui().received;
    ASSERT_EQ(got.size(), capacity + 1);
    EXPECT_EQ(got[0]["type"], "tabs.live");
    EXPECT_EQ(got[1]["name"], "n6");
    EXPECT_EQ(got.back()["type"], "tab.updated");
    EXPECT_EQ(got.back()["title"], "49");
}

TEST(BridgeScenario, IncomingMessagesDoTheirWork)
{
    Scenario s;
    s.signIn();
    std::vector<json> notified;
    s.controller->onNotify = [&](const json& fields) { notified.push_back(fields); };

    EXPECT_EQ(s.message({ { "type", "window.title" }, { "title", std::string(1024, 't') } }), true);
    EXPECT_EQ(s.window().title(), std::string(1024, 't'));
    EXPECT_EQ(s.message({ { "type", "window.title" }, { "title", std::string(1025, 't') } }), false);

    EXPECT_EQ(
        s.message({ { "type", "notify" }, { "title", "T" }, { "body", "B" }, { "tag", "x" }, { "extra", 1 } }), true);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0]["extra"], 1);
    EXPECT_EQ(s.message({ { "type", "notify" }, { "title", "T" }, { "body", 3 }, { "tag", "x" } }), false);

    EXPECT_EQ(s.message({ { "type", "page.empty" }, { "text", "Nothing here" } }), true);
    EXPECT_EQ(s.window().pageText(), "Nothing here");

    EXPECT_EQ(s.message({ { "type", "address.focus" } }), true);
    EXPECT_EQ(s.status()["address"]["editing"], true);

    // Operations on a tab that is not open do nothing and report nothing.
    auto lines = s.lines.size();
    for (const char* type : { "tab.back", "tab.forward", "tab.reload", "tab.stop", "tab.close", "tab.park" })
        EXPECT_EQ(s.message({ { "type", type }, { "tabId", kTabB } }), true) << type;
    EXPECT_EQ(s.message({ { "type", "tab.navigate" }, { "tabId", kTabB }, { "url", "https://b.example/" } }), true);
    for (auto i = lines; i < s.lines.size(); ++i)
        EXPECT_EQ(s.lines[i]["event"], "reply") << s.lines[i].dump();
    EXPECT_TRUE(s.controller->tabs().empty());
}

} // namespace
} // namespace vindo::browser_core::testing
