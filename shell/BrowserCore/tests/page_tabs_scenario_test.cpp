// Page tabs as the interface drives them, on the in-memory platform.
#include "scenario.hpp"

namespace vindo::browser_core::testing {
namespace {

json openTab(Scenario& s, const std::string& id, const std::string& url, json show = true)
{
    return s.message({ { "type", "tab.open" }, { "tabId", id }, { "url", url }, { "show", show } });
}

TEST(PageTabsScenario, ClosingTheSelectedTabShowsTheNoTabTextAndReportsTheCount)
{
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "https://a.example/");
    openTab(s, kTabB, "https://b.example/", false);
    EXPECT_EQ(s.status()["selected"], kTabA);

    // Closing another tab leaves the selection alone.
    EXPECT_EQ(s.message({ { "type", "tab.park" }, { "tabId", kTabB } }), true);
    EXPECT_EQ(
        s.events("tab.dropped").back(), json({ { "event", "tab.dropped" }, { "tabId", kTabB }, { "liveCount", 1 } }));
    EXPECT_EQ(s.status()["selected"], kTabA);

    EXPECT_EQ(s.message({ { "type", "tab.close" }, { "tabId", kTabA } }), true);
    EXPECT_EQ(
        s.events("tab.dropped").back(), json({ { "event", "tab.dropped" }, { "tabId", kTabA }, { "liveCount", 0 } }));
    EXPECT_EQ(s.window().pageText(), kNoTabText);
    auto toolbar = s.window().toolbar();
    EXPECT_FALSE(toolbar.backEnabled || toolbar.forwardEnabled || toolbar.reloadEnabled || toolbar.shareEnabled);
    auto status = s.status();
    EXPECT_EQ(status["selected"], nullptr);
    EXPECT_EQ(status["address"]["url"], "");
    // Nothing about a close the interface asked for goes back to it.
    for (const auto& message : s.ui().received)
        EXPECT_NE(message["type"], "tab.closedByPage");
}

TEST(PageTabsScenario, IdentifiersAreTakenExactlyAsSent)
{
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "https://a.example/");
    std::string lower = kTabA;
    for (auto& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(s.message({ { "type", "tab.close" }, { "tabId", lower } }), true);
    EXPECT_EQ(s.controller->tabs().size(), 1u);
    EXPECT_TRUE(s.events("tab.dropped").empty());
}

TEST(PageTabsScenario, OpeningAnOpenTabOnlyShowsIt)
{
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "https://a.example/", false);
    EXPECT_EQ(s.status()["selected"], nullptr) << "opened without being shown";
    EXPECT_EQ(s.web(kTabA).loads, std::vector<std::string> { "https://a.example/" }) << "but loaded";
    EXPECT_EQ(
        s.events("tab.live").back(), json({ { "event", "tab.live" }, { "tabId", kTabA }, { "terminal", false } }));

    openTab(s, kTabA, "https://other.example/", false);
    EXPECT_EQ(s.status()["selected"], nullptr);
    openTab(s, kTabA, "https://other.example/", true);
    EXPECT_EQ(s.status()["selected"], kTabA);
    EXPECT_EQ(s.web(kTabA).loads.size(), 1u) << "an open tab keeps its page";
    EXPECT_EQ(s.events("tab.live").size(), 1u);

    // "show" must be a boolean; the text "true" opens without showing.
    openTab(s, kTabB, "https://b.example/", "true");
    EXPECT_EQ(s.status()["selected"], kTabA);
    EXPECT_EQ(s.controller->tabs().size(), 2u);
}

TEST(PageTabsScenario, TabUpdatesFollowThePage)
{
    Scenario s;
    s.signIn();
    s.platform.pages["https://a.example/"] = { "Page A", std::nullopt, std::nullopt, false };
    openTab(s, kTabA, "https://a.example/");
    auto last = s.ui().received.back();
    EXPECT_EQ(last,
        json({ { "type", "tab.updated" }, { "tabId", kTabA }, { "url", "https://a.example/" }, { "title", "Page A" },
            { "faviconData", nullptr }, { "loading", false }, { "canGoBack", false }, { "canGoForward", false } }));
    EXPECT_EQ(s.events("page.loaded").back()["url"], "https://a.example/");

    // A page that moves by itself loses its icon at once and reports the new address.
    auto* tab = s.controller->tabNamed(kTabA);
    tab->favicon = "data:image/png;base64,AAAA";
    tab->faviconURL = parseUrl("https://a.example/favicon.ico");
    s.web(kTabA).navigateInPage("https://a.example/next");
    s.settle();
    EXPECT_EQ(s.ui().received.back()["url"], "https://a.example/next");
    EXPECT_EQ(s.ui().received.back()["faviconData"], nullptr);
    EXPECT_FALSE(tab->faviconURL);
    EXPECT_EQ(s.ui().received.back()["canGoBack"], true);
    EXPECT_EQ(s.window().address().fullURL, "https://a.example/next");
    EXPECT_TRUE(s.window().toolbar().backEnabled);

    // Back goes through the tab's own history.
    EXPECT_EQ(s.command({ { "cmd", "action" }, { "name", "back" } }), true);
    EXPECT_EQ(s.ui().received.back()["url"], "https://a.example/");
}

TEST(PageTabsScenario, AFailedLoadShowsTheErrorPageAndRetryLoadsTheFailedAddress)
{
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "https://a.example/");
    // The driving program injects a failure without a code: the host could not be found.
    EXPECT_EQ(
        s.command({ { "cmd", "navigation.fail" }, { "tabId", kTabA }, { "url", "https://gone.example/x" } }), true);
    auto status = s.status();
    EXPECT_EQ(status["errorVisible"], true);
    EXPECT_EQ(status["error"],
        json({ { "heading", "Can't open this page" }, { "host", "gone.example" },
            { "reason", "The server could not be found. Check the address and try again." }, { "retry", "Retry" } }));
    ASSERT_EQ(status["failures"].size(), 1u);
    EXPECT_EQ(status["failures"][0]["url"], "https://gone.example/x");
    EXPECT_EQ(status["live"][0]["url"], "https://gone.example/x") << "the summary shows the failed address";
    EXPECT_TRUE(s.web(kTabA).isHidden());
    EXPECT_EQ(s.events("navigation.failed").back(),
        json({ { "event", "navigation.failed" }, { "tabId", kTabA }, { "url", "https://gone.example/x" },
            { "reason", "The server could not be found. Check the address and try again." } }));

    // Bad commands: a tab that is not open, no URL.
    EXPECT_EQ(s.command({ { "cmd", "navigation.fail" }, { "tabId", kTabB }, { "url", "https://x.example/" } }), false);
    EXPECT_EQ(s.command({ { "cmd", "navigation.fail" }, { "tabId", kTabA } }), false);
    // A cancelled load is no failure.
    EXPECT_EQ(s.command({ { "cmd", "navigation.fail" }, { "tabId", kTabA }, { "url", "https://c.example/" },
                  { "code", -999 } }),
        true);
    EXPECT_EQ(s.events("navigation.failed").size(), 1u);

    EXPECT_EQ(s.command({ { "cmd", "action" }, { "name", "retryPage" } }), true);
    EXPECT_EQ(s.web(kTabA).loads.back(), "https://gone.example/x");
    status = s.status();
    EXPECT_EQ(status["errorVisible"], false);
    EXPECT_TRUE(status["failures"].empty());
    EXPECT_FALSE(s.web(kTabA).isHidden());
}

TEST(PageTabsScenario, ALoadThatFailsInTheEngineShowsItsReason)
{
    Scenario s;
    s.signIn();
    LoadError offline { kURLErrorDomain, -1009, std::nullopt, {} };
    s.platform.pages["https://down.example/"] = { "", offline, std::nullopt, false };
    openTab(s, kTabA, "https://down.example/");
    auto status = s.status();
    ASSERT_EQ(status["failures"].size(), 1u);
    EXPECT_EQ(
        status["failures"][0]["reason"], "You appear to be offline. Check your internet connection and try again.");
    EXPECT_EQ(status["errorVisible"], true);
    // Another tab shown instead hides the error page; coming back shows it again.
    openTab(s, kTabB, "https://b.example/");
    EXPECT_EQ(s.status()["errorVisible"], false);
    s.message({ { "type", "tab.show" }, { "tabId", kTabA }, { "url", "https://down.example/" } });
    EXPECT_EQ(s.status()["errorVisible"], true);
}

TEST(PageTabsScenario, TerminalTabsWaitForTheInterfaceAndShowItsTerminalPage)
{
    Scenario s;
    const std::string terminal = "vindo:terminal?cwd=/home/u/project";
    openTab(s, kTabA, terminal);
    auto* tab = s.controller->tabNamed(kTabA);
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(s.web(kTabA).loads.empty()) << "no interface to show it yet";
    EXPECT_FALSE(tab->navigationURL);
    EXPECT_EQ(tab->web->configuration().store.get(), &s.controller->uiStore());
    EXPECT_EQ(s.events("tab.live").back()["terminal"], true);

    s.signIn();
    ASSERT_EQ(s.web(kTabA).loads.size(), 1u);
    EXPECT_EQ(s.web(kTabA).loads[0], kBase + "/#/terminal/" + kTabA + "?cwd=/home/u/project");
    EXPECT_EQ(s.events("ui.loaded").back()["url"], kBase + "/login?code=1#/browser");
    EXPECT_EQ(s.status()["live"][0]["url"], terminal) << "summarised with its own address";
    EXPECT_EQ(s.status()["terminal"], true);

    // Becoming a web page needs the page store: the web view is replaced, the tab stays selected.
    auto* before = tab->web.get();
    s.message({ { "type", "tab.navigate" }, { "tabId", kTabA }, { "url", "https://a.example/" } });
    tab = s.controller->tabNamed(kTabA);
    EXPECT_NE(tab->web.get(), before);
    EXPECT_EQ(tab->web->configuration().store.get(), &s.controller->pageStore());
    EXPECT_EQ(s.status()["selected"], kTabA);
    EXPECT_EQ(s.status()["terminal"], false);
    // A web page that moves to another web address keeps its web view and history.
    auto* web = tab->web.get();
    s.message({ { "type", "tab.navigate" }, { "tabId", kTabA }, { "url", "https://b.example/" } });
    EXPECT_EQ(s.controller->tabNamed(kTabA)->web.get(), web);
    EXPECT_TRUE(web->canGoBack());
}

TEST(PageTabsScenario, PageTabsNeverGetTheBridgeAndUseTheirOwnStore)
{
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "https://a.example/");
    const auto& config = s.controller->tabNamed(kTabA)->web->configuration();
    EXPECT_TRUE(config.messageHandler.empty());
    EXPECT_FALSE(config.throttleWhenHidden) << "headless pages must not be throttled";
    EXPECT_EQ(config.applicationNameForUserAgent, "Version/18.0 Safari/605.1.15");
    EXPECT_EQ(config.store.get(), &s.controller->pageStore());
    EXPECT_NE(&s.controller->pageStore(), &s.controller->uiStore());
    EXPECT_EQ(s.controller->uiStore().kind(), DataStoreKind::ephemeral);
    EXPECT_EQ(s.controller->pageStore().kind(), DataStoreKind::ephemeral);
}

TEST(PageTabsScenario, LocalFilesLoadWithAccessToTheirFolder)
{
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "file:///home/u/site/index.html");
    EXPECT_EQ(s.web(kTabA).fileReadAccess, "file:///home/u/site/");
    EXPECT_TRUE(s.controller->tabNamed(kTabA)->fileAccess.allows(*parseUrl("file:///home/u/site/index.html")));
}

TEST(PageTabsScenario, ShutdownClosesEveryTabAndTheBridge)
{
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "https://a.example/");
    openTab(s, kTabB, "https://b.example/");
    s.controller->shutdown();
    EXPECT_TRUE(s.controller->tabs().empty());
    EXPECT_EQ(s.events("tab.dropped").size(), 2u);
    auto refused = s.events("bridge.refused").size();
    auto received = s.ui().received.size();
    s.ui().postFromPage({ { "type", "ready" } });
    s.settle();
    EXPECT_EQ(s.ui().received.size(), received) << "the handler is gone";
    EXPECT_EQ(s.events("bridge.refused").size(), refused);
}

} // namespace
} // namespace vindo::browser_core::testing

namespace vindo::browser_core::testing {
namespace {

TEST(PageTabsScenario, AnAddressTypedForANewTabWaitsForThatTab)
{
    const std::string kTabC = "3B241101-E2BB-4255-8CAF-4136C566A962";
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "https://a.example/");
    auto submit = [&](const std::string& text) {
        s.command({ { "cmd", "action" }, { "name", "addressSubmit" }, { "text", text } });
    };

    // New Tab, then the address, before the interface has opened the tab: the tab selected now
    // keeps its page, and the new one loads the address once it comes.
    s.command({ { "cmd", "action" }, { "name", "newTab" } });
    submit("https://typed.example/one");
    EXPECT_EQ(s.web(kTabA).loads, (std::vector<std::string> { "https://a.example/" }));
    openTab(s, kTabB, "about:blank");
    EXPECT_EQ(s.web(kTabB).loads.back(), "https://typed.example/one");
    EXPECT_EQ(s.status()["pageHasFocus"], true);
    // The new tab is the one that is selected from then on.
    submit("https://typed.example/two");
    EXPECT_EQ(s.web(kTabB).loads.back(), "https://typed.example/two");
    EXPECT_EQ(s.web(kTabA).loads.size(), 1u);

    // The tab comes before the address is submitted: nothing is held, the address goes to it.
    s.command({ { "cmd", "action" }, { "name", "newTab" } });
    openTab(s, kTabC, "about:blank");
    submit("https://typed.example/three");
    EXPECT_EQ(s.web(kTabC).loads, (std::vector<std::string> { "about:blank", "https://typed.example/three" }));

    // The interface shows another open tab instead: the held address is not lost, the interface
    // opens it as a link.
    s.command({ { "cmd", "action" }, { "name", "newTab" } });
    submit("https://typed.example/four");
    s.message({ { "type", "tab.show" }, { "tabId", kTabA }, { "url", "https://a.example/" } });
    EXPECT_EQ(s.ui().received.back(), json({ { "type", "link.external" }, { "url", "https://typed.example/four" } }));
    EXPECT_EQ(s.web(kTabA).loads.size(), 1u);
}

TEST(PageTabsScenario, EachAwaitedNewTabGetsTheAddressTypedForIt)
{
    const std::string kTabC = "3B241101-E2BB-4255-8CAF-4136C566A962";
    Scenario s;
    s.signIn();
    openTab(s, kTabA, "https://a.example/");
    s.window().setFocus(Window::Focus::page);
    auto newTab = [&] { s.command({ { "cmd", "action" }, { "name", "newTab" } }); };
    auto submit = [&](const std::string& text) {
        s.command({ { "cmd", "action" }, { "name", "addressSubmit" }, { "text", text } });
    };

    // New Tab takes the keys from the page at once: what is typed next is the new tab's address.
    newTab();
    EXPECT_EQ(s.window().focus(), Window::Focus::address);
    EXPECT_EQ(s.status()["pageHasFocus"], false);

    // A second New Tab before the first has come keeps the first one's address for it.
    submit("https://typed.example/one");
    newTab();
    submit("https://typed.example/two");
    openTab(s, kTabB, "about:blank");
    EXPECT_EQ(s.web(kTabB).loads.back(), "https://typed.example/one");
    EXPECT_EQ(s.window().focus(), Window::Focus::address) << "the person may still be typing for the next tab";
    openTab(s, kTabC, "about:blank");
    EXPECT_EQ(s.web(kTabC).loads.back(), "https://typed.example/two");
    EXPECT_EQ(s.status()["pageHasFocus"], true);
    EXPECT_EQ(s.web(kTabA).loads.size(), 1u);

    // A New Tab with nothing typed for it: the next one still gets its own address.
    newTab();
    newTab();
    submit("https://typed.example/three");
    const std::string kTabD = "5C3E1F2A-7B4D-4E6F-8A9B-0C1D2E3F4A5B";
    const std::string kTabE = "6D4F2A3B-8C5E-4F70-9BAC-1D2E3F4A5B6C";
    openTab(s, kTabD, "about:blank");
    EXPECT_EQ(s.web(kTabD).loads, (std::vector<std::string> { "about:blank" }));
    openTab(s, kTabE, "about:blank");
    EXPECT_EQ(s.web(kTabE).loads.back(), "https://typed.example/three");
}

} // namespace
} // namespace vindo::browser_core::testing

namespace vindo::browser_core::testing {
namespace {

std::size_t loadsOf(const Scenario& s, const std::string& tab)
{
    std::size_t n = 0;
    for (const auto& line : s.events("page.loaded"))
        n += line["tabId"] == tab;
    return n;
}

TEST(PageTabsScenario, ADeadPageStartsAgainLaterEachTimeAndIsShownCrashedWhenItKeepsDying)
{
    Scenario s;
    s.signIn();
    s.message({ { "type", "tab.open" }, { "tabId", kTabA }, { "url", "https://a.example/" }, { "show", true } });
    ASSERT_EQ(loadsOf(s, kTabA), 1u);

    // Never at once: 1, 2 and 4 seconds after each death in a row.
    for (double delay : { 1.0, 2.0, 4.0 }) {
        std::size_t before = loadsOf(s, kTabA);
        s.web(kTabA).crash();
        s.platform.advance(Seconds(delay - 0.1));
        EXPECT_EQ(loadsOf(s, kTabA), before) << delay;
        s.platform.advance(Seconds(0.2));
        EXPECT_EQ(loadsOf(s, kTabA), before + 1) << delay;
    }
    // The fourth in a row: the tab says its page crashed and nothing starts it on its own.
    s.web(kTabA).crash();
    s.platform.advance(Seconds(120));
    EXPECT_EQ(loadsOf(s, kTabA), 4u);
    auto status = s.status();
    ASSERT_EQ(status["failures"].size(), 1u) << status;
    EXPECT_EQ(status["failures"][0]["tabId"], kTabA);
    EXPECT_EQ(status["failures"][0]["reason"], "The page could not be loaded. Try again in a moment.");
    EXPECT_EQ(status["errorVisible"], true);
    // Retry starts it, and a death after a quiet minute starts a new row.
    s.command({ { "cmd", "action" }, { "name", "retryPage" } });
    EXPECT_EQ(loadsOf(s, kTabA), 5u);
    EXPECT_TRUE(s.status()["failures"].empty());
    s.web(kTabA).crash();
    s.platform.advance(Seconds(1.1));
    EXPECT_EQ(loadsOf(s, kTabA), 6u);
    s.platform.advance(Seconds(61));
    s.web(kTabA).crash();
    s.platform.advance(Seconds(1.1));
    EXPECT_EQ(loadsOf(s, kTabA), 7u);
}

TEST(PageTabsScenario, APageDeadAgainBeforeItArrivedOrHiddenIsNotStartedOnItsOwn)
{
    Scenario s;
    s.signIn();
    s.platform.pages["https://slow.example/"] = standin::PageOutcome { "", std::nullopt, std::nullopt, true };
    s.message({ { "type", "tab.open" }, { "tabId", kTabA }, { "url", "https://slow.example/" }, { "show", true } });
    s.message({ { "type", "tab.open" }, { "tabId", kTabB }, { "url", "https://b.example/" }, { "show", false } });
    ASSERT_EQ(loadsOf(s, kTabB), 1u);

    // Started once more; dead again before any of it arrived: shown crashed at once.
    s.web(kTabA).crash();
    s.platform.advance(Seconds(1.1));
    EXPECT_EQ(s.web(kTabA).reloads, 1);
    s.web(kTabA).crash();
    s.platform.advance(Seconds(120));
    auto status = s.status();
    ASSERT_EQ(status["failures"].size(), 1u) << status;
    EXPECT_EQ(status["failures"][0]["tabId"], kTabA);
    EXPECT_EQ(status["failures"][0]["url"], "https://slow.example/");
    EXPECT_EQ(s.events("navigation.failed").size(), 1u);
    EXPECT_EQ(s.web(kTabA).reloads, 1);

    // A tab not shown starts again once it is shown.
    s.web(kTabB).crash();
    s.platform.advance(Seconds(30));
    EXPECT_EQ(loadsOf(s, kTabB), 1u);
    s.message({ { "type", "tab.show" }, { "tabId", kTabB }, { "url", "https://b.example/" } });
    s.platform.advance(Seconds(1.1));
    EXPECT_EQ(loadsOf(s, kTabB), 2u);

    // The interface always starts again, ever more rarely, and takes no messages meanwhile.
    s.ui().crash();
    EXPECT_FALSE(s.controller->ready());
    s.platform.advance(Seconds(1.1));
    s.ui().crash();
    s.platform.advance(Seconds(2.1));
    s.ui().crash();
    s.platform.advance(Seconds(4.1));
    EXPECT_EQ(s.events("ui.loaded").size(), 4u);
}

} // namespace
} // namespace vindo::browser_core::testing
