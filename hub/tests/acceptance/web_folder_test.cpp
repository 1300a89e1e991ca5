// The web folder over the built service's port, without signing in: links in the folder never
// lead an answer out of it, into the hub's home or anywhere else, while files and links that stay
// inside it are served as before.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "acceptance/hub_process.hpp"
#include "support/loopback.hpp"
#include "support/sandbox_probe.hpp"

namespace vindo::test {
namespace {

namespace fs = std::filesystem;

// One request on a fresh connection; the raw response once the server closes.
std::string http_request(
    std::uint16_t port, const std::string& method, const std::string& target, const std::string& extra_headers = {})
{
    int fd = connect_local(port);
    if (fd < 0)
        return {};
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nConnection: close\r\n" + extra_headers + "\r\n";
    std::string out = send_all(fd, req) ? read_until_close(fd, 10000) : std::string();
    ::close(fd);
    return out;
}

std::string status_of(const std::string& response)
{
    return response.substr(0, response.find("\r\n"));
}

std::string header_of(const std::string& response, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    auto at = response.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    return response.substr(at, response.find("\r\n", at) - at);
}

// Signs in and saves a connection whose key the vault then holds; null after a failure.
std::unique_ptr<ApiSession> session_keeping(HubProcess& hub, const std::string& key)
{
    auto api = open_session(hub);
    if (api && !save_scripted_connection(*api, "http://127.0.0.1:9/v1", key).is_object()) {
        ADD_FAILURE() << "the connection was not saved: " << api->last_reply_text();
        return nullptr;
    }
    return api;
}

// Saves the MCP server "tools" with `token` as a secret, which rewrites the vault; true when the
// save was answered with success.
bool save_tools_server(ApiSession& api, const std::string& token, bool saved_before = false)
{
    json request { { "server", { { "name", "tools" }, { "command", "node" }, { "env", { { "TOKEN", token } } } } } };
    if (saved_before)
        request["previousName"] = "tools";
    return api.call("mcp.save", request).is_object();
}

TEST(WebFolder, LinksOutOfTheFolderAreNotFollowed)
{
    const std::string key = "sk-web-folder-7f3a91c2d4e5b6a7";
    HubProcess hub;
    auto api = session_keeping(hub, key);
    ASSERT_TRUE(api);
    const fs::path vault = hub.home() / "vault.json";
    ASSERT_NE(read_file(vault).find(key), std::string::npos) << "the key should be kept in the vault";

    TempHome outside;
    write_file(outside / "notes.txt", "outside the web folder");
    write_file(outside / "assets/app.js", "let outside = 1;");
    const fs::path web = hub.web().path();
    write_file(web / "real.txt", "inside the web folder");
    write_file(web / "js/app.js", "let inside = 1;");
    fs::create_symlink(vault, web / "app-config.json");
    fs::create_symlink(hub.home().path(), web / "home");
    fs::create_symlink(outside / "notes.txt", web / "link.txt");
    fs::create_symlink(outside / "assets", web / "assets");
    // A link whose text climbs out through a folder inside the web folder.
    fs::create_symlink("../../" + outside.path().filename().string() + "/notes.txt", web / "js/climb.txt");
    fs::create_symlink("real.txt", web / "alias.txt");
    fs::create_symlink(web / "js", web / "scripts");

    struct Case {
        const char* path;
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        { "/app-config.json", "HTTP/1.1 404 Not Found", "Not found" },
        { "/home/vault.json", "HTTP/1.1 404 Not Found", "Not found" },
        { "/link.txt", "HTTP/1.1 404 Not Found", "Not found" },
        { "/assets/app.js", "HTTP/1.1 404 Not Found", "Not found" },
        { "/js/climb.txt", "HTTP/1.1 404 Not Found", "Not found" },
        // Ordinary files, and links that stay inside the folder, are served.
        { "/real.txt", "HTTP/1.1 200 OK", "inside the web folder" },
        { "/alias.txt", "HTTP/1.1 200 OK", "inside the web folder" },
        { "/js/app.js", "HTTP/1.1 200 OK", "let inside = 1;" },
        { "/scripts/app.js", "HTTP/1.1 200 OK", "let inside = 1;" },
        { "/", "HTTP/1.1 200 OK", "<!doctype html><title>Vindo</title>" },
    };
    for (const auto& c : cases) {
        // Twice: a second answer may come from the service's memory of the first.
        for (int round = 0; round < 2; ++round) {
            auto response = http_request(hub.port(), "GET", c.path);
            EXPECT_EQ(status_of(response), c.status) << c.path;
            auto body_at = response.find("\r\n\r\n");
            ASSERT_NE(body_at, std::string::npos) << c.path << ": " << response;
            EXPECT_EQ(response.substr(body_at + 4), c.body) << c.path;
            EXPECT_EQ(response.find(key), std::string::npos) << c.path;
        }
    }

    // Not even the entity tag of the vault (its size and age) comes out, whatever the request.
    auto head = http_request(hub.port(), "HEAD", "/app-config.json");
    EXPECT_EQ(status_of(head), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(header_of(head, "etag"), "");
    auto real = http_request(hub.port(), "GET", "/real.txt");
    const std::string tag = header_of(real, "etag");
    ASSERT_FALSE(tag.empty()) << real;
    EXPECT_EQ(status_of(http_request(hub.port(), "GET", "/real.txt", "If-None-Match: " + tag + "\r\n")),
        "HTTP/1.1 304 Not Modified");

    // A served file whose link is then pointed out of the folder is no longer served.
    fs::remove(web / "alias.txt");
    fs::create_symlink(vault, web / "alias.txt");
    auto swapped = http_request(hub.port(), "GET", "/alias.txt");
    EXPECT_EQ(status_of(swapped), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(swapped.find(key), std::string::npos);
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

// A hard link has no location to check: the hub's own files, and private files reached through a
// second name, are refused by what they are, while a shared file that anyone may read is served.
TEST(WebFolder, HardLinksReachNoPrivateFile)
{
    const std::string key = "sk-web-folder-hard-0123456789abcdef";
    HubProcess hub;
    auto api = session_keeping(hub, key);
    ASSERT_TRUE(api);
    const fs::path web = hub.web().path();
    TempHome outside;
    write_file(outside / "private.txt", "private elsewhere");
    fs::permissions(outside / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
    write_file(outside / "shared.txt", "shared with everyone");
    fs::permissions(outside / "shared.txt",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::pair<const char*, fs::path> links[] = {
        { "hard-vault.json", hub.home() / "vault.json" },
        { "hard-db.txt", hub.home() / "hub.db" },
        { "hard-lock.txt", hub.home() / "service.lock" },
        { "private.txt", outside / "private.txt" },
        { "shared.txt", outside / "shared.txt" },
    };
    for (const auto& [name, target] : links) {
        std::error_code ec;
        fs::create_hard_link(target, web / name, ec);
        ASSERT_FALSE(ec) << name << ": " << ec.message();
    }
    const std::pair<const char*, const char*> expected[] = {
        { "/hard-vault.json", "HTTP/1.1 404 Not Found" },
        { "/hard-db.txt", "HTTP/1.1 404 Not Found" },
        { "/hard-lock.txt", "HTTP/1.1 404 Not Found" },
        { "/private.txt", "HTTP/1.1 404 Not Found" },
        { "/shared.txt", "HTTP/1.1 200 OK" },
    };
    for (const auto& [path, status] : expected) {
        auto response = http_request(hub.port(), "GET", path);
        EXPECT_EQ(status_of(response), status) << path;
        EXPECT_EQ(response.find(key), std::string::npos) << path;
        EXPECT_EQ(response.find("SQLite format"), std::string::npos) << path;
    }
    EXPECT_NE(http_request(hub.port(), "GET", "/shared.txt").find("shared with everyone"), std::string::npos);

    // The vault is rewritten whole: the version a link still names keeps its bytes, and is still
    // not served.
    ASSERT_TRUE(save_tools_server(*api, "tok-another-0123456789")) << api->last_reply_text();
    EXPECT_NE(read_file(web / "hard-vault.json").find(key), std::string::npos);
    auto response = http_request(hub.port(), "GET", "/hard-vault.json");
    EXPECT_EQ(status_of(response), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(response.find(key), std::string::npos) << response;
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

// Each save replaces the vault with a new file. Every earlier version that a link still names
// keeps its bytes (a backup made with `cp -al` owns them) and is never served, not even while a
// save runs: pollers ask for each version linked into the web folder during forty saves.
TEST(WebFolder, ReplacedVaultVersionsKeepTheirBytesAndAreNeverServed)
{
    const std::string key = "sk-web-folder-versions-0123456789";
    HubProcess hub;
    auto api = session_keeping(hub, key);
    ASSERT_TRUE(api);
    const fs::path web = hub.web().path();
    TempHome backup;
    ASSERT_EQ(std::system(("cp -al " + hub.home().str() + "/. " + backup.str()).c_str()), 0);
    const std::string backed_up = read_file(backup / "vault.json");
    ASSERT_NE(backed_up.find(key), std::string::npos);

    constexpr int kSaves = 40;
    std::atomic<int> linked { 0 };
    std::atomic<bool> done { false };
    std::atomic<int> answers { 0 };
    std::atomic<int> served { 0 };
    auto poll = [&] {
        while (!done)
            for (int i = 0, n = linked; i < n && !done; ++i) {
                auto response = http_request(hub.port(), "GET", "/v" + std::to_string(i) + ".json");
                ++answers;
                if (status_of(response) != "HTTP/1.1 404 Not Found" || response.find(key) != std::string::npos)
                    ++served;
            }
    };
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i)
        pollers.emplace_back(poll);
    for (int i = 0; i < kSaves; ++i) {
        std::error_code ec;
        fs::create_hard_link(hub.home() / "vault.json", web / ("v" + std::to_string(i) + ".json"), ec);
        ASSERT_FALSE(ec) << ec.message();
        linked = i + 1;
        EXPECT_TRUE(save_tools_server(*api, "tok-" + std::to_string(i) + "-0123456789", i > 0))
            << api->last_reply_text();
    }
    done = true;
    for (auto& t : pollers)
        t.join();
    EXPECT_EQ(served, 0) << "of " << answers << " answers";
    EXPECT_GT(answers, 0);
    for (int i = 0; i < kSaves; ++i)
        EXPECT_NE(read_file(web / ("v" + std::to_string(i) + ".json")).find(key), std::string::npos) << i;
    EXPECT_EQ(read_file(backup / "vault.json"), backed_up);
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

// A replaced version of the vault is known by what it is, not by a memory of the hub that replaced
// it: after a restart, the version a link in the web folder still names is refused, as is a copy
// of a vault that lay there before the hub started, while ordinary files (a private page, a
// JSON object of strings that anyone may read) are served.
TEST(WebFolder, VaultVersionsStayUnservedAcrossRestarts)
{
    const std::string key = "sk-web-folder-restart-0123456789";
    HubProcess hub;
    auto api = session_keeping(hub, key);
    ASSERT_TRUE(api);
    const fs::path web = hub.web().path();
    std::error_code ec;
    fs::create_hard_link(hub.home() / "vault.json", web / "old.json", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(save_tools_server(*api, "tok-restart-0123456789")) << api->last_reply_text();
    api.reset();
    ASSERT_EQ(hub.stop(), 0) << hub.diagnostics();
    ASSERT_EQ(fs::hard_link_count(web / "old.json"), 1u);
    ASSERT_NE(read_file(web / "old.json").find(key), std::string::npos);

    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    const auto readable = owner_only | fs::perms::group_read | fs::perms::others_read;
    struct File {
        const char* name;
        const char* content;
        fs::perms perms;
    };
    const File files[] = {
        // A vault an older build left, spaced as a person may have written it.
        { "copied.json", "{\n  \"conn\": \"sk-web-folder-restart-0123456789\"\n}\n", owner_only },
        { "private.html", "<p>a page only its owner may read</p>", owner_only },
        { "strings.json", "{\"hello\":\"Hello\"}", readable },
        { "list.json", "[\"sk-not-a-vault\"]", owner_only },
        { "config.json", "{\"port\":8080}", owner_only },
    };
    for (const auto& f : files) {
        write_file(web / f.name, f.content);
        fs::permissions(web / f.name, f.perms);
    }
    hub.start_again();
    ASSERT_TRUE(hub.started());
    const std::pair<const char*, const char*> expected[] = {
        { "/old.json", "HTTP/1.1 404 Not Found" },
        { "/copied.json", "HTTP/1.1 404 Not Found" },
        { "/private.html", "HTTP/1.1 200 OK" },
        { "/strings.json", "HTTP/1.1 200 OK" },
        { "/list.json", "HTTP/1.1 200 OK" },
        { "/config.json", "HTTP/1.1 200 OK" },
        { "/", "HTTP/1.1 200 OK" },
    };
    for (const auto& [path, status] : expected)
        for (const char* method : { "GET", "HEAD" }) {
            auto response = http_request(hub.port(), method, path);
            EXPECT_EQ(status_of(response), status) << method << " " << path;
            EXPECT_EQ(response.find(key), std::string::npos) << method << " " << path;
        }
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

// Folders of the hub's home mounted into the web folder: the home itself is known on the way by
// device and inode, and a folder or file inside it by the place its mount shows, so nothing of
// the home is served through a mount, while a folder mounted from elsewhere and the web folder's
// own files still are.
TEST(WebFolder, AFolderMountedFromTheHomeServesNothing)
{
    // The hub runs in a mount namespace of the test's own, where the mounts are made: no other test,
    // nor any hub they start, sees them come and go. It needs root: an ordinary user's namespace
    // brings a user namespace with it, in which the hub cannot see which processes its clients are
    // and, rightly, answers none of them.
    if (::geteuid() != 0)
        GTEST_SKIP() << "Runs as root only: as an ordinary user the hub would run in a user namespace of the "
                        "test's own, where it cannot tell its clients from agents and answers none.";
    OwnMountNamespace ns;
    if (!ns.refused().empty())
        GTEST_SKIP() << "The kernel gives this process no mount namespace of its own (" << ns.refused()
                     << "): user namespaces are refused here.";
    HubProcess hub({}, false, {}, ns.enter());
    ASSERT_TRUE(hub.started()) << hub.diagnostics();
    write_file(hub.home() / "notes/private.txt", "a private note");
    fs::permissions(hub.home() / "notes/private.txt", fs::perms::owner_read | fs::perms::owner_write);
    write_file(hub.home() / "notes/deeper/more.txt", "a private note");
    const fs::path web = hub.web().path();
    write_file(web / "real.txt", "inside the web folder");
    TempHome elsewhere;
    write_file(elsewhere / "shared/page.txt", "mounted from elsewhere");
    const std::pair<fs::path, fs::path> mounts[] = {
        { hub.home().path(), web / "hb" },
        { hub.home() / "notes", web / "n" },
        { hub.home() / "notes/deeper", web / "js/d" },
        { hub.home() / "notes/private.txt", web / "p.txt" },
        { elsewhere / "shared", web / "shared" },
    };
    for (const auto& [source, target] : mounts) {
        if (fs::is_directory(source))
            fs::create_directories(target);
        else
            write_file(target, "");
    }
    ASSERT_EQ(ns.run([&]() -> std::string {
        for (const auto& [source, target] : mounts)
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return "the bind mount of " + source.string() + " failed: " + std::strerror(errno);
        return "";
    }),
        "");
    for (const char* path : { "/hb/notes/private.txt", "/hb/vault.json", "/hb/service.lock", "/n/private.txt",
             "/n/deeper/more.txt", "/js/d/more.txt", "/p.txt" }) {
        auto response = http_request(hub.port(), "GET", path);
        EXPECT_EQ(status_of(response), "HTTP/1.1 404 Not Found") << path;
        EXPECT_EQ(response.find("a private note"), std::string::npos) << path;
    }
    EXPECT_EQ(status_of(http_request(hub.port(), "GET", "/real.txt")), "HTTP/1.1 200 OK");
    auto shared = http_request(hub.port(), "GET", "/shared/page.txt");
    EXPECT_EQ(status_of(shared), "HTTP/1.1 200 OK");
    EXPECT_NE(shared.find("mounted from elsewhere"), std::string::npos);
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

} // namespace
} // namespace vindo::test
