// The desktop application end to end: a headless VindoBrowser on a virtual display, driven
// through its test-control lines, with the real service and the fixture interface.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "LauncherCore/instance_lock.hpp"
#include "VindoBrowser/desktop_store.hpp"
#include "VindoBrowser/page_policy.hpp"
#include "app_env.hpp"
#include "support.hpp"

namespace vindo::browser::test {
namespace {

namespace fs = std::filesystem;

// Makes a 16 by 16 PNG of one colour in memory, so the test server can offer a tab icon without a
// file. The colour is packed as red, green, blue, alpha from the high byte down: 0x20c040ff is red
// 32, green 192, blue 64, fully opaque.
std::string png_square(guint32 rgba)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(pixbuf, rgba);
    gchar* buffer = nullptr;
    gsize size = 0;
    // The first null declines error details; the second ends the variable list of PNG options and
    // has to stay.
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    // The length is passed because PNG data holds zero bytes, at which a plain C string would end.
    // The buffer belongs to the caller, so it is freed once copied.
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

struct Pixel {
    int r, g, b;
};

// Rows may be padded, so a row is found by the row stride and not by width times channels; the
// step within a row is 3 or 4 bytes, with or without alpha. The point must lie inside the image,
// as no bounds are checked here.
Pixel pixel_at(GdkPixbuf* image, int x, int y)
{
    const guchar* row = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image);
    const guchar* p = row + x * gdk_pixbuf_get_n_channels(image);
    return { p[0], p[1], p[2] };
}

// Each channel may be off by up to 23, which leaves room for small drawing differences: for an
// expected 200, 177 to 223 pass.
bool near(Pixel p, int r, int g, int b)
{
    return std::abs(p.r - r) < 24 && std::abs(p.g - g) < 24 && std::abs(p.b - b) < 24;
}

// The base environment asks for headless mode but names no VINDO_BROWSER_HOME, and that alone has
// to end the run. HOME is the temporary root, so a default data folder made by mistake would show
// up there.
TEST(DesktopApp, HeadlessWithoutAHomeEndsBeforeLockingAnything)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    auto environment = base_environment(root.path());
    App app(environment);
    auto fatal = app.wait_event("fatal", 60s);
    ASSERT_TRUE(fatal) << app.log();
    EXPECT_EQ((*fatal)["message"], "Headless mode requires an explicit scratch home");
    ASSERT_EQ(app.wait_exit(30s), 0) << app.log();
    auto lines = app.lines();
    // Exactly two lines, the boot and the fatal one: a report of a service or of a lock would
    // raise the count.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (json { { "event", "boot" }, { "headless", true } }));
    // Neither the default data folder nor any lock was made.
    EXPECT_FALSE(fs::exists(root.path() / "Library"));
}

TEST(DesktopApp, ALockedDataFolderIsReportedAsBlockedAndStartsNoService)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    auto environment = base_environment(root.path());
    environment["VINDO_BROWSER_HOME"] = (root.path() / "home").string();
    // The test takes the lock itself before the application starts, and `held` keeps it until the
    // test ends.
    auto held = launcher::InstanceLock::acquire(root.path() / "home");
    // The result has two layers: the call has to succeed, and the lock inside it has to be there
    // too.
    ASSERT_TRUE(held && *held);
    App app(environment);
    auto blocked = app.wait_event("blocked", 60s);
    ASSERT_TRUE(blocked) << app.log();
    EXPECT_EQ((*blocked)["message"], "This data folder is already in use");
    auto status = app.command({ { "cmd", "status" } });
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["result"]["state"], "blocked");
    // A blocked application stays up and answers commands, as the status above shows, so the test
    // ends it by closing its input.
    app.close_input();
    ASSERT_EQ(app.wait_exit(30s), 0) << app.log();
    for (const auto& line : app.lines())
        EXPECT_FALSE(is_event(line, "service")) << line;
}

// One long run in which later steps lean on earlier ones: the service's process id from the first
// wait is compared with the lock, used to read the command line and checked again at the end, and
// the one tab opened here is navigated, failed and used for the downloads.
TEST(DesktopApp, RunsTheServiceDrivesTabsAndStopsCleanly)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    fs::path home = root.path() / "home";
    auto environment = base_environment(root.path());
    environment["VINDO_BROWSER_HOME"] = home.string();
    std::string download(3000, 'x');
    // Each route gives the content type, extra header lines with their own line ends, and the
    // body.
    HttpServer server({
        { "/page.html",
            { "text/html", "",
                "<!doctype html><html><head><title>Red page</title><link rel=\"shortcut icon\" href=\"/icon.png\">"
                "<style>html,body{margin:0;height:100%;background:rgb(200,30,30)}</style></head><body></body></"
                "html>" } },
        { "/icon.png", { "image/png", "", png_square(0x20c040ff) } },
        { "/mailer.html",
            { "text/html", "",
                "<!doctype html><title>Mailer</title><script>location.href = 'mailto:someone@example.com'</script>" } },
        { "/report.bin",
            { "application/octet-stream", "Content-Disposition: attachment; filename=\"report.bin\"\r\n", download } },
    });

    // Declared after the server and the temporary folder, so it is destroyed before them and never
    // outlives what it uses.
    App app(environment);
    auto running = app.wait_for(
        [](const json& line) { return is_event(line, "service") && line.value("state", "") == "running"; }, 90s);
    ASSERT_TRUE(running) << app.log();
    ASSERT_TRUE(running->contains("servicePid"));
    long long servicePid = (*running)["servicePid"];
    // The fixture interface loads through the sign-in link and says "ready".
    ASSERT_TRUE(app.wait_for([](const json& line) { return bridge_of(line, "tabs.live"); }, 60s)) << app.log();

    // The lock names the running service.
    auto owner = launcher::InstanceLock::read_owner(home);
    ASSERT_TRUE(owner);
    EXPECT_EQ((*owner)["servicePid"], servicePid);

    // Every folder where the engine keeps web data is denied to agents by the service's sandbox.
    {
        // Linux lists the arguments here with a zero byte after each one, so splitting at the
        // zeros also yields the last argument.
        std::ifstream cmdline("/proc/" + std::to_string(servicePid) + "/cmdline");
        std::stringstream text;
        text << cmdline.rdbuf();
        std::vector<std::string> args;
        std::string all = text.str(), part;
        for (char c : all) {
            if (c == '\0') {
                args.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        std::vector<std::string> protect;
        // The bound i + 1 keeps a "--protect" in last place, with no value after it, from reading
        // past the end.
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--protect")
                protect.push_back(args[i + 1]);
        for (const char* folder : { "data", "cache" }) {
            std::string root_folder = (root.path() / folder / "vindo-browser").string();
            EXPECT_NE(std::find(protect.begin(), protect.end(), root_folder), protect.end()) << root_folder;
        }
#ifdef VINDO_PROFILE_PROBE
        // The command goes through a shell, hence the quotes around each path. It is handed the
        // same folders the running service got.
        std::string probe = std::string(VINDO_PROFILE_PROBE) + " " + home.string();
        for (const auto& path : protect)
            probe += " --protect '" + path + "'";
        FILE* pipe = ::popen(probe.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string profile;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            profile.append(buffer, n);
        // Zero means the command ended normally with exit code 0; only then is its output worth
        // searching.
        ASSERT_EQ(::pclose(pipe), 0);
        for (const char* folder : { "data", "cache" }) {
            std::string denied = "(deny file-read* file-write* file-link file-clone (subpath \""
                + (root.path() / folder / "vindo-browser").string() + "\"))";
            EXPECT_NE(profile.find(denied), std::string::npos) << denied << "\n" << profile;
        }
#endif
    }

    // A page tab loads from a local server and gets its icon.
    const std::string tab = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    ASSERT_EQ(app.command({ { "cmd", "message" },
                              { "message",
                                  { { "type", "tab.open" }, { "tabId", tab }, { "url", server.url("/page.html") },
                                      { "show", true } } } })
                  ->value("result", false),
        true);
    ASSERT_TRUE(
        app.wait_for([&](const json& line) { return is_event(line, "page.loaded") && line["tabId"] == tab; }, 60s))
        << app.log();
    // Updates of the tab that carry no icon yet are passed over, because their faviconData is not
    // a string.
    auto icon = app.wait_for(
        [&](const json& line) {
            return bridge_of(line, "tab.updated") && line["tabId"] == tab && line["faviconData"].is_string();
        },
        30s);
    ASSERT_TRUE(icon) << app.log();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ((*icon)["faviconData"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ((*icon)["title"], "Red page");

    // The window picture shows the interface and the page, drawn by the engine.
    fs::path shot = root.path() / "shot.png";
    auto shot_reply
        = app.command({ { "cmd", "shot" }, { "path", shot.string() }, { "width", 1000 }, { "height", 700 } }, 60s);
    ASSERT_TRUE(shot_reply);
    ASSERT_EQ((*shot_reply)["result"], true) << *shot_reply << app.log();
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(image), 1000);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 700);
    // With a picture of 1000 by 700, the first point is expected to fall in the interface and the
    // second in the page, whose style paints it rgb(200,30,30).
    Pixel interface = pixel_at(image, 200, 400);
    Pixel page = pixel_at(image, 800, 500);
    EXPECT_TRUE(near(interface, 32, 80, 192)) << interface.r << "," << interface.g << "," << interface.b;
    EXPECT_TRUE(near(page, 200, 30, 30)) << page.r << "," << page.g << "," << page.b;
    g_object_unref(image);

    // A page cannot hand an address of another scheme to the system without a user gesture.
    std::size_t from_script = app.lines().size();
    // (A script the test evaluates counts as the user's own act, so the page does it on load.)
    app.command({ { "cmd", "message" },
        { "message", { { "type", "tab.navigate" }, { "tabId", tab }, { "url", server.url("/mailer.html") } } } });
    auto blocked = app.wait_for([](const json& line) { return is_event(line, "external.blocked"); }, 30s, from_script);
    ASSERT_TRUE(blocked) << app.log();
    EXPECT_EQ((*blocked)["url"], "mailto:someone@example.com");
    // Goes through the lines of the whole run, not just those since the navigation: nothing may
    // have been passed to the system so far.
    for (const auto& line : app.lines())
        EXPECT_FALSE(is_event(line, "workspace.open")) << line;

    // A message posted from a frame inside the interface is refused.
    std::size_t before = app.lines().size();
    ASSERT_TRUE(app.command(
        { { "cmd", "eval" }, { "js", "postFromFrame({type: 'page.empty', text: 'from a frame'}); true" } }));
    ASSERT_TRUE(app.wait_for([](const json& line) { return is_event(line, "bridge.refused"); }, 30s, before))
        << app.log();

    // A failed load shows the error page in place of the tab.
    ASSERT_EQ(app.command({ { "cmd", "navigation.fail" }, { "tabId", tab }, { "url", "http://unreachable.invalid/" } })
                  ->value("result", false),
        true);
    auto failed = app.wait_event("navigation.failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["url"], "http://unreachable.invalid/");
    auto status = app.command({ { "cmd", "status" } });
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["result"]["errorVisible"], true);
    EXPECT_FALSE((*status)["result"]["error"]["heading"].get<std::string>().empty());
    EXPECT_EQ((*status)["result"]["handlersInPages"], false);

    // Downloads land in the data folder's Downloads, a second of the same name numbered.
    for (const char* expected : { "report.bin", "report 1.bin" }) {
        // Counted anew for each download; otherwise the second wait would be met by the first
        // one's "download.finished" line.
        std::size_t from = app.lines().size();
        app.command({ { "cmd", "message" },
            { "message", { { "type", "tab.navigate" }, { "tabId", tab }, { "url", server.url("/report.bin") } } } });
        auto done = app.wait_for([](const json& line) { return is_event(line, "download.finished"); }, 60s, from);
        ASSERT_TRUE(done) << app.log();
        EXPECT_EQ((*done)["path"], (home / "Downloads" / expected).string());
        EXPECT_EQ(fs::file_size(home / "Downloads" / expected), download.size());
    }

    // End of input stops the service, releases the lock and ends the application.
    app.close_input();
    ASSERT_EQ(app.wait_exit(60s), 0) << app.log();
    EXPECT_TRUE(
        app.wait_for([](const json& line) { return is_event(line, "service") && line["state"] == "stopped"; }, 1s));
    // Signal 0 sends nothing and only asks whether the process exists. An ended process that
    // nobody has collected yet still answers, but its exe link no longer resolves, so both
    // together mean that it is really running.
    EXPECT_NE(::kill(pid_t(servicePid), 0) == 0 && fs::exists("/proc/" + std::to_string(servicePid) + "/exe"), true);
    // Taking the lock from the test shows that the application let go of it.
    auto again = launcher::InstanceLock::acquire(home);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

// The number goes before the last extension and counts up until a name is free: with a.tar.gz and
// "a.tar 1.gz" on disk, the result is "a.tar 2.gz".
TEST(DownloadNames, TakenNamesGetANumberBeforeTheExtension)
{
    TempDir dir;
    std::string folder = dir.path().string();
    std::ofstream(dir.path() / "a.tar.gz") << "x";
    std::ofstream(dir.path() / "a.tar 1.gz") << "x";
    EXPECT_EQ(unique_download_path(folder, "a.tar.gz", {}), folder + "/a.tar 2.gz");
    // No such file exists; the path counts as taken because it is in the list passed along.
    EXPECT_EQ(unique_download_path(folder, "notes", { folder + "/notes" }), folder + "/notes 1");
    // A leading dot does not start an extension, so once this name is taken its number goes at the
    // end.
    EXPECT_EQ(unique_download_path(folder, ".profile", {}), folder + "/.profile");
    std::ofstream(dir.path() / ".profile") << "x";
    EXPECT_EQ(unique_download_path(folder, ".profile", {}), folder + "/.profile 1");
}

} // namespace
} // namespace vindo::browser::test

namespace vindo::browser::test {
namespace {

// The added "/" keeps a sibling out: "/d/vindo-browser-old" begins with "/d/vindo-browser" but
// does not lie below it.
bool under(const std::string& path, const std::string& root)
{
    return path == root || path.rfind(root + "/", 0) == 0;
}

// Runs inside the test process, without the application. The folders the stores use must lie below
// the roots handed to the service as protected, or web data would end up outside them.
TEST(WebData, EverySessionThatKeepsDataKeepsItBelowTheProtectedRoots)
{
    TempDir root;
    ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
    // Set, like the two variables, before the folders are first asked for: GLib remembers the user
    // folders once it has worked them out.
    g_set_prgname(kProgramName);
    auto roots = web_data_roots();
    ASSERT_EQ(roots.data, (root.path() / "data" / "vindo-browser").string());
    ASSERT_EQ(roots.cache, (root.path() / "cache" / "vindo-browser").string());
    for (auto kind : { browser_core::DataStoreKind::persistent, browser_core::DataStoreKind::shared }) {
        DesktopDataStore store(kind, "5C1E7B2A-0000-4000-8000-000000000001");
        // An empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(store.dataFolders().empty());
        for (const auto& folder : store.dataFolders())
            EXPECT_TRUE(under(folder, roots.data) || under(folder, roots.cache)) << folder;
        // What the engine itself uses, not only what the store says.
        WebKitWebsiteDataManager* manager = webkit_network_session_get_website_data_manager(store.session());
        const char* data = webkit_website_data_manager_get_base_data_directory(manager);
        const char* cache = webkit_website_data_manager_get_base_cache_directory(manager);
        // Either pointer may be null when no folder is set, and making a std::string from null is
        // undefined, so this has to come before the checks below.
        ASSERT_TRUE(data && cache);
        EXPECT_TRUE(under(data, roots.data)) << data;
        EXPECT_TRUE(under(cache, roots.cache)) << cache;
    }
    DesktopDataStore ephemeral(browser_core::DataStoreKind::ephemeral, "");
    EXPECT_TRUE(ephemeral.dataFolders().empty());
    EXPECT_TRUE(webkit_network_session_is_ephemeral(ephemeral.session()));
    // The order counts here: data first, then cache, each after its own "--protect", the form in
    // which the test of the whole application finds them on the service's command line.
    EXPECT_EQ(
        web_data_protect_arguments(), (std::vector<std::string> { "--protect", roots.data, "--protect", roots.cache }));
}

} // namespace
} // namespace vindo::browser::test
