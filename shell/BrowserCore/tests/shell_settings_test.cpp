/*
 * Checks how the shell derives its folders, its service command and its stored preferences, and
 * how it writes report lines. Settings are computed from an environment map held in the object, so
 * each case supplies its own variables instead of changing those of the process. Preferences are
 * tried both in memory and over a JSON file, where a second object on the same path plays the part
 * of a restart. Report hands finished lines to a callback, which the last test collects.
 */
#include "BrowserCore/shell_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vindo::browser_core {
namespace {

using json = nlohmann::json;

// Fixes everything except the environment: the bundle path from which the service and web paths
// are derived, and a system home that differs from any HOME used here, so a fallback to it shows
// in the result.
BrowserSettings settingsWith(std::map<std::string, std::string> environment)
{
    BrowserSettings settings;
    settings.environment = std::move(environment);
    settings.bundle = launcher::bundle_layout("/opt/vindo/VindoBrowser");
    settings.systemHome = "/home/system";
    return settings;
}

TEST(BrowserSettings, HeadlessAndDataHome)
{
    // Each case pairs an environment with the expected headless flag and data folder.
    // VINDO_BROWSER_HOME wins over VINDO_HUB_HOME, which wins over HOME, and the system home comes
    // last. Only a variable's absence lets the next one count: an empty VINDO_BROWSER_HOME still
    // beats a filled VINDO_HUB_HOME.
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool headless;
        std::string home;
    } cases[] = {
        { "nothing", { { "HOME", "/home/u" } }, false, "/home/u/Library/Application Support/Vindo Browser" },
        { "browser headless", { { "VINDO_BROWSER_HEADLESS", "1" }, { "VINDO_BROWSER_HOME", "/s" } }, true, "/s" },
        { "hub headless", { { "VINDO_HUB_HEADLESS", "1" }, { "VINDO_HUB_HOME", "/h" } }, true, "/h" },
        { "the word true", { { "VINDO_BROWSER_HEADLESS", "true" }, { "HOME", "/home/u" } }, false,
            "/home/u/Library/Application Support/Vindo Browser" },
        { "browser home wins", { { "VINDO_BROWSER_HOME", "/b" }, { "VINDO_HUB_HOME", "/h" } }, false, "/b" },
        { "no HOME", {}, false, "/home/system/Library/Application Support/Vindo Browser" },
        // A file URL made from the text: no "~" expansion, and a relative path (the empty one
        // too) lies in the working folder.
        { "no tilde expansion", { { "VINDO_BROWSER_HOME", "~/x" } }, false,
            (std::filesystem::current_path() / "~/x").string() },
        { "empty browser home", { { "VINDO_BROWSER_HOME", "" }, { "VINDO_HUB_HOME", "/h" } }, false,
            std::filesystem::current_path().string() },
        { "empty hub home", { { "VINDO_HUB_HOME", "" } }, false, std::filesystem::current_path().string() },
        { "relative home", { { "VINDO_BROWSER_HOME", "data/home" } }, false,
            (std::filesystem::current_path() / "data/home").string() },
    };
    for (const auto& c : cases) {
        auto settings = settingsWith(c.env);
        EXPECT_EQ(settings.headless(), c.headless) << c.name;
        EXPECT_EQ(settings.dataHome().string(), c.home) << c.name;
    }
    EXPECT_FALSE(settingsWith({ { "HOME", "/u" } }).hasExplicitHome());
    // Being set is what counts, even with an empty value; HOME alone does not make the home
    // explicit.
    EXPECT_TRUE(settingsWith({ { "VINDO_HUB_HOME", "" } }).hasExplicitHome());
    // A headless run keeps downloads inside its data folder, while a shown one uses the Downloads
    // folder of the user's home.
    EXPECT_EQ(settingsWith({ { "VINDO_BROWSER_HEADLESS", "1" }, { "VINDO_BROWSER_HOME", "/s" } }).downloadsFolder(),
        "/s/Downloads");
    EXPECT_EQ(settingsWith({ { "HOME", "/home/u" } }).downloadsFolder(), "/home/u/Downloads");
    // The desktop's own Downloads folder is taken when it names one.
    auto named = settingsWith({ { "HOME", "/home/u" }, { "XDG_DOWNLOAD_DIR", "/elsewhere" } });
    named.systemDownloads = "/home/u/Fetched";
    EXPECT_EQ(named.downloadsFolder(), "/home/u/Fetched");
    // Once headless, the desktop's folder is ignored although systemDownloads is still set, so a
    // test run does not write into the user's downloads.
    named.environment["VINDO_BROWSER_HEADLESS"] = "1";
    named.environment["VINDO_BROWSER_HOME"] = "/s";
    EXPECT_EQ(named.downloadsFolder(), "/s/Downloads");
}

TEST(BrowserSettings, ATestDrivesAShownWindowOnlyOnAScratchHome)
{
    // Three things must hold together: the window variable is set, the home is explicit and the
    // run is not headless. Each case below takes one of them away.
    EXPECT_TRUE(
        settingsWith({ { "VINDO_BROWSER_TEST_WINDOW", "1" }, { "VINDO_BROWSER_HOME", "/s" } }).testDrivesWindow());
    EXPECT_FALSE(settingsWith({ { "VINDO_BROWSER_TEST_WINDOW", "1" }, { "HOME", "/home/u" } }).testDrivesWindow())
        << "never on the user's own data folder";
    EXPECT_FALSE(settingsWith(
        { { "VINDO_BROWSER_TEST_WINDOW", "1" }, { "VINDO_BROWSER_HEADLESS", "1" }, { "VINDO_BROWSER_HOME", "/s" } })
                     .testDrivesWindow());
    EXPECT_FALSE(settingsWith({ { "VINDO_BROWSER_HOME", "/s" } }).testDrivesWindow());
}

TEST(BrowserSettings, ServiceCommand)
{
    auto command = settingsWith({ { "VINDO_BROWSER_HOME", "/data" }, { "HOME", "/home/u" } }).serviceCommand();
    EXPECT_EQ(command.executable, "/opt/vindo/vindo-hub");
    // Six arguments for home, port and web folder are followed by four pairs of --protect and a
    // path, which makes 14. The flags stand at 6, 8, 10 and 12, and their paths at 7, 9, 11 and
    // 13.
    ASSERT_EQ(command.arguments.size(), 14u);
    EXPECT_EQ(std::vector<std::string>(command.arguments.begin(), command.arguments.begin() + 6),
        (std::vector<std::string> { "--home", "/data", "--port", "0", "--web", "/opt/vindo/web" }));
    for (std::size_t i = 6; i < 14; i += 2)
        EXPECT_EQ(command.arguments[i], "--protect");
    // The protected paths follow HOME and not the data folder, which is /data here.
    EXPECT_EQ(command.arguments[7], "/home/u/Library/WebKit/com.vindoware.VindoBrowser");
    EXPECT_EQ(command.arguments[13], "/home/u/Library/Cookies/com.vindoware.VindoBrowser.binarycookies");
    EXPECT_EQ(command.working_directory, std::filesystem::path("/data"));
    EXPECT_EQ(command.log_file, std::filesystem::path("/data/logs/service.log"));

    command = settingsWith({ { "VINDO_BROWSER_PORT", "not-a-port" }, { "VINDO_BROWSER_SERVICE", "/x/hub" },
                               { "VINDO_BROWSER_WEB", "/w" } })
                  .serviceCommand();
    EXPECT_EQ(command.executable, "/x/hub");
    // The port text is passed on unchanged, without a check that it is a number. Index 3 is the
    // value after --port and index 5 the one after --web.
    EXPECT_EQ(command.arguments[3], "not-a-port");
    EXPECT_EQ(command.arguments[5], "/w");
}

TEST(BrowserPreferences, MemoryWhenHeadless)
{
    BrowserPreferences preferences;
    // The value comes first and the key second. Swapping two strings still compiles, so take care
    // with the order.
    preferences.set("text", "k");
    preferences.set(1.5, "divider");
    EXPECT_EQ(preferences.string("k"), "text");
    EXPECT_EQ(preferences.number("divider"), 1.5);
    EXPECT_EQ(preferences.number("k"), std::nullopt) << "text is no number";
    EXPECT_EQ(preferences.string("divider"), std::nullopt);
    auto id = preferences.uiStoreID();
    EXPECT_TRUE(parsesAsUUID(id));
    // The first call creates the identifier and stores it; later calls return the stored one.
    EXPECT_EQ(preferences.uiStoreID(), id);
    // A new run starts empty: a new identifier.
    EXPECT_NE(BrowserPreferences().uiStoreID(), id);
    // A stored identifier that is not a UUID is replaced.
    preferences.set("nonsense", kUIStoreIDKey);
    EXPECT_TRUE(parsesAsUUID(preferences.uiStoreID()));
    preferences.set("0f8fad5b-d9cb-469f-a165-70867728950e", kUIStoreIDKey);
    // A valid identifier in lower case is kept but returned in upper case, so this is the same
    // UUID and not a new one.
    EXPECT_EQ(preferences.uiStoreID(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(BrowserPreferences, FileStoreSurvivesARestartAndIgnoresDamage)
{
    // The process id in the folder name keeps test runs at the same time apart. The test does not
    // create the folder, so the store has to do that before it can write.
    auto file = std::filesystem::temp_directory_path() / ("vindo-prefs-" + std::to_string(::getpid())) / "p.json";
    std::string id;
    {
        // The inner scope destroys the first object before the next one opens the file, so the
        // values checked there can only have come from disk.
        BrowserPreferences preferences(std::make_unique<JsonFilePreferenceStore>(file));
        id = preferences.uiStoreID();
        preferences.set(700, kDividerKey);
    }
    {
        BrowserPreferences preferences(std::make_unique<JsonFilePreferenceStore>(file));
        EXPECT_EQ(preferences.uiStoreID(), id);
        EXPECT_EQ(preferences.number(kDividerKey), 700);
    }
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the store reads it.
        std::ofstream(file) << "{ damaged";
        BrowserPreferences preferences(std::make_unique<JsonFilePreferenceStore>(file));
        EXPECT_EQ(preferences.number(kDividerKey), std::nullopt);
        preferences.set(3, kDividerKey);
        // The fresh store reads the value while the first object is still alive, so set has to
        // write at once and not wait for destruction. It also shows that a damaged file can be
        // written again.
        EXPECT_EQ(BrowserPreferences(std::make_unique<JsonFilePreferenceStore>(file)).number(kDividerKey), 3);
    }
    std::filesystem::remove_all(file.parent_path());
}

TEST(Report, LinesAreSortedCompactAndOnlyWhenEnabled)
{
    std::vector<std::string> lines;
    Report report(true, [&](const std::string& line) { lines.push_back(line); });
    // The name given to emit wins over an event field in the data. The keys come out in the order
    // a, event, url, and the line feed is part of the line.
    report.emit("bridge", { { "url", "https://a.example/x" }, { "event", "overwritten" }, { "a", 1 } });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"a\":1,\"event\":\"bridge\",\"url\":\"https://a.example/x\"}\n");
    // These bytes are not valid UTF-8, so they cannot be written as JSON; the count stays at 1.
    report.emit("bad", { { "text", std::string("\xff\xfe") } });
    EXPECT_EQ(lines.size(), 1u) << "an event that cannot be written is dropped";
    Report off(false, [&](const std::string& line) { lines.push_back(line); });
    off.emit("boot");
    EXPECT_EQ(lines.size(), 1u);
}

} // namespace
} // namespace vindo::browser_core
