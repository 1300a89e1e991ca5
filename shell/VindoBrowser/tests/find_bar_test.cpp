// The page's find bar used from the keyboard, with and without a window manager.
#include <gtest/gtest.h>

#include "app_env.hpp"
#include "support.hpp"

namespace vindo::browser::test::find_bar {
namespace {

const std::string kTab = "3C9A1F5E-6B2D-4E7F-8A0C-1D2E3F4A5B6C";

// Without a window manager, and with one.
class DesktopFindBar : public ::testing::TestWithParam<bool> { };

TEST_P(DesktopFindBar, EscapeClosesTheFindBarAsDoneDoes)
{
    SKIP_WITHOUT_DISPLAY();
    std::vector<std::string> wrapper;
    if (GetParam()) {
        ASSERT_EQ(std::system("command -v openbox >/dev/null 2>&1"), 0)
            << "openbox is not installed (scripts/setup installs it)";
        wrapper = { "sh", "-c", "openbox --sm-disable >/dev/null 2>&1 & exec \"$@\"", "sh" };
    }
    HttpServer server(
        { { "/page.html", { "text/html", "", "<!doctype html><title>Page</title><p>one needle, two needle</p>" } } });
    {
        TempDir root;
        App app(shown_window_environment(root.path()), wrapper);
        ASSERT_TRUE(wait_service(app, "running")) << app.log();
        auto keyboard = keyboard_of(root.path() / "home");
        ASSERT_TRUE(keyboard) << "xdotool is needed to press keys (scripts/setup installs it)";
        ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
        json last;
        auto shown = [&](bool visible) {
            return eventually([&] { return (last = status(app))["findVisible"] == visible; }, 20s);
        };

        // Searched with Return, the keyboard still in the field: Escape closes the bar and the
        // page has the keyboard again, so Find opens it once more.
        ASSERT_TRUE(app.command({ { "cmd", "action" }, { "name", "page" } }));
        ASSERT_TRUE(keyboard->press("ctrl+f"));
        ASSERT_TRUE(shown(true)) << last;
        ASSERT_TRUE(keyboard->type("needle", 5ms));
        ASSERT_TRUE(keyboard->press("Return"));
        ASSERT_TRUE(keyboard->press("Return"));
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(shown(true)) << "Return searches, the bar stays: " << last;
        ASSERT_TRUE(keyboard->press("Escape"));
        EXPECT_TRUE(shown(false)) << last;
        EXPECT_TRUE(eventually([&] { return (last = status(app))["pageHasFocus"] == true; }, 20s)) << last;
        ASSERT_TRUE(keyboard->press("ctrl+f"));
        ASSERT_TRUE(shown(true)) << "Find opens the bar again: " << last;

        // With the keyboard on one of the bar's buttons.
        ASSERT_TRUE(keyboard->press("Tab"));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(keyboard->press("Escape"));
        EXPECT_TRUE(shown(false)) << last;
        app.close_input();
        EXPECT_EQ(app.wait_exit(60s), 0) << app.log();
    }
}

INSTANTIATE_TEST_SUITE_P(, DesktopFindBar, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Openbox" : "BareDisplay"; });

} // namespace
} // namespace vindo::browser::test::find_bar
