#pragma once
// What every desktop test starts the application with, and how it reads the report lines.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LauncherCore/instance_lock.hpp"
#include "support.hpp"

namespace vindo::browser::test {

#define SKIP_WITHOUT_DISPLAY()                                                                                         \
    do {                                                                                                               \
        if (auto why = display_unavailable()) {                                                                        \
            std::printf("skipped: %s\n", why->c_str());                                                                \
            GTEST_SKIP() << *why;                                                                                      \
        }                                                                                                              \
    } while (0)

inline std::string runtime_dir(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    return (root / "run").string();
}

// A headless run whose every folder lies below the root.
inline std::map<std::string, std::string> base_environment(const std::filesystem::path& root)
{
    return {
        { "HOME", root.string() },
        { "XDG_DATA_HOME", (root / "data").string() },
        { "XDG_CACHE_HOME", (root / "cache").string() },
        { "XDG_CONFIG_HOME", (root / "config").string() },
        { "XDG_RUNTIME_DIR", runtime_dir(root) },
        { "VINDO_BROWSER_HEADLESS", "1" },
        { "VINDO_BROWSER_WEB", VINDO_FIXTURE_WEB },
        { "VINDO_HUB_INHERIT_ENV", "1" },
        { "GTK_A11Y", "none" },
        { "NO_AT_BRIDGE", "1" },
        // The toolkit and the engine keep caches for the life of the process on purpose.
        { "ASAN_OPTIONS", "detect_leaks=0" },
    };
}

// A run in a window shown on the display, its data folder below the root.
inline std::map<std::string, std::string> shown_window_environment(const std::filesystem::path& root)
{
    auto environment = base_environment(root);
    environment.erase("VINDO_BROWSER_HEADLESS");
    environment["VINDO_BROWSER_TEST_WINDOW"] = "1";
    environment["VINDO_BROWSER_HOME"] = (root / "home").string();
    return environment;
}

// A wrapper for App that starts the application as most desktops do when the session bus is
// out of reach: no session bus, but an accessibility bus announced on the display (the
// AT_SPI_BUS property of the root window) that the toolkit joins. The bus lives as long as the
// application. Accessibility is on: the environment must not switch it off.
inline std::vector<std::string> without_session_bus(const std::filesystem::path& root)
{
    return { "sh", "-c",
        "bus=\"$1\"; shift; "
        "dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf --nofork "
        "--address=\"unix:path=$bus\" >/dev/null 2>&1 & daemon=$!; "
        "tries=0; while [ ! -S \"$bus\" ] && [ $tries -lt 200 ]; do sleep 0.1; tries=$((tries + 1)); done; "
        "xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS \"unix:path=$bus\"; "
        "env -u DBUS_SESSION_BUS_ADDRESS \"$@\"; status=$?; kill $daemon; exit $status",
        "sh", (root / "a11y-bus").string() };
}

inline void accessibility_on(std::map<std::string, std::string>& environment)
{
    environment.erase("GTK_A11Y");
    environment.erase("NO_AT_BRIDGE");
}

inline bool is_event(const json& line, const std::string& event)
{
    return line.value("event", "") == event;
}

inline bool bridge_of(const json& line, const std::string& type)
{
    return is_event(line, "bridge") && line.value("type", "") == type;
}

// The "service" report line of `state`, from line `from` on.
inline std::optional<json> wait_service(App& app, const std::string& state, std::size_t from = 0)
{
    return app.wait_for(
        [&](const json& line) { return is_event(line, "service") && line.value("state", "") == state; }, 120s, from);
}

inline json status(App& app)
{
    auto reply = app.command({ { "cmd", "status" } }, 60s);
    return reply ? (*reply)["result"] : json();
}

inline json eval_in_tab(App& app, const std::string& tab, const std::string& script)
{
    auto reply = app.command({ { "cmd", "eval" }, { "tabId", tab }, { "js", script } }, 60s);
    return reply && reply->contains("result") ? (*reply)["result"] : json("no reply");
}

// Opens `url` in a shown tab of that id and waits until it has loaded.
inline bool open_page(App& app, const std::string& tab, const std::string& url)
{
    std::size_t from = app.lines().size();
    auto opened = app.command({ { "cmd", "message" },
        { "message", { { "type", "tab.open" }, { "tabId", tab }, { "url", url }, { "show", true } } } });
    return opened && (*opened)["result"] == true
        && app.wait_for(
            [&](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == tab; }, 60s, from);
}

// The keys of the window the instance at `home` shows.
inline std::optional<Keyboard> keyboard_of(const std::filesystem::path& home)
{
    auto owner = launcher::InstanceLock::read_owner(home);
    if (!owner || !(*owner)["pid"].is_number_integer())
        return std::nullopt;
    return Keyboard::of(pid_t((*owner)["pid"].get<long long>()));
}

} // namespace vindo::browser::test
