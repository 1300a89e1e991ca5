// What the application leaves on disk is the user's alone: its data, its preferences and every
// cache the engine keeps for it. What it saves for the user elsewhere, and the service it starts,
// follow the user's own file-mode mask.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "LauncherCore/instance_lock.hpp"
#include "app_env.hpp"
#include "support.hpp"

namespace vindo::browser::test::private_files {
namespace {

namespace fs = std::filesystem;

const std::string kTab = "2E4F6A8C-0B1D-4E3F-9A5B-7C8D9E0F1A2B";

fs::perms mode_of(const fs::path& path)
{
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// The "Umask:" of a running process, as its status shows it.
std::string umask_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Umask:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 6));
    return "";
}

TEST(DesktopPrivateFiles, EverythingTheApplicationWritesIsTheUsersAlone)
{
    SKIP_WITHOUT_DISPLAY();
    TempDir root;
    auto environment = shown_window_environment(root.path());
    // The desktop's own configuration folder, made here.
    fs::create_directories(root.path() / "config");
    fs::permissions(root.path() / "config", fs::perms::owner_all);
    std::ofstream(root.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    fs::permissions(root.path() / "config" / "user-dirs.dirs", fs::perms(0600));
    mode_t user = ::umask(0);
    ::umask(user);
    HttpServer server({
        { "/page.html",
            { "text/html", "Cache-Control: max-age=3600\r\nSet-Cookie: seen=1; Max-Age=86400; Path=/\r\n",
                "<!doctype html><title>Page</title><p>a page worth keeping</p>" } },
        { "/report.bin",
            { "application/octet-stream", "Content-Disposition: attachment; filename=\"report.bin\"\r\n",
                std::string(3000, 'r') } },
    });
    App app(environment);
    auto running = wait_service(app, "running");
    ASSERT_TRUE(running) << app.log();
    ASSERT_TRUE(app.wait_event("ui.loaded", 60s)) << app.log();
    auto owner = launcher::InstanceLock::read_owner(root.path() / "home");
    ASSERT_TRUE(owner && (*owner)["pid"].is_number_integer());
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04o", unsigned(user));
    EXPECT_EQ(umask_of(pid_t((*owner)["pid"].get<long long>())), "0077");
    // The service runs the agents' commands in the user's projects: the user's own mask.
    EXPECT_EQ(umask_of(pid_t((*running)["servicePid"].get<long long>())), expected);

    ASSERT_TRUE(open_page(app, kTab, server.url("/page.html"))) << app.log();
    std::size_t from = app.lines().size();
    ASSERT_TRUE(app.command({ { "cmd", "message" },
        { "message", { { "type", "tab.navigate" }, { "tabId", kTab }, { "url", server.url("/report.bin") } } } }));
    auto done = app.wait_for([](const json& line) { return is_event(line, "download.finished"); }, 60s, from);
    ASSERT_TRUE(done) << app.log();
    fs::path download = (*done)["path"].get<std::string>();
    EXPECT_EQ(download, root.path() / "Fetched" / "report.bin");
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0) << app.log();

    // Saved for the user in the desktop's Downloads folder: as the user's other programs save.
    EXPECT_EQ(mode_of(download), fs::perms(0666 & ~user)) << download;
    EXPECT_EQ(mode_of(download.parent_path()), fs::perms(0777 & ~user));

    // Everything else the run left: the data folder, the engine's data, caches and HSTS list (of
    // the pages and of the interface), the preferences.
    std::size_t files = 0, caches = 0;
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        if (path == root.path() / "run" || path == download.parent_path()) {
            it.disable_recursion_pending();
            continue;
        }
        if (path == root.path() / "config" / "user-dirs.dirs")
            continue;
        if (it->is_symlink())
            continue;
        if (it->is_directory()) {
            EXPECT_EQ(mode_of(path), fs::perms::owner_all) << path;
        } else {
            EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write) << path;
            ++files;
            if (path.string().find("/cache/") != std::string::npos)
                ++caches;
        }
    }
    EXPECT_GT(caches, 3u) << "the engine kept caches";
    EXPECT_GT(files, caches);
}

} // namespace
} // namespace vindo::browser::test::private_files
