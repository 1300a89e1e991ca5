// Where the web folder's files may really lie when the folder itself sits in a denied folder.

#include <filesystem>

#include <gtest/gtest.h>

#include "server/static_files.hpp"
#include "support/temp_home.hpp"

namespace vindo::test {
namespace {

namespace fs = std::filesystem;

TEST(StaticFiles, AWebFolderInsideTheHomeServesItsOwnFilesOnly)
{
    TempHome home;
    const fs::path web = home / "web";
    write_file(web / "index.html", "home web");
    write_file(home / "vault.json", "{\"key\":\"sk-1\"}");
    fs::create_symlink(home / "vault.json", web / "vault.txt");
    const std::vector<std::string> denied { home.str() };
    EXPECT_EQ(server::serve_static_file(web.string(), "/", {}, denied).status, 200);
    EXPECT_EQ(server::serve_static_file(web.string(), "/vault.txt", {}, denied).status, 404);
    // Denied folders inside the web folder are kept out of it.
    write_file(web / "private/a.txt", "private");
    EXPECT_EQ(server::serve_static_file(web.string(), "/private/a.txt", {}, {}).status, 200);
    EXPECT_EQ(
        server::serve_static_file(web.string(), "/private/a.txt", {}, { (web / "private").string() }).status, 404);
}

} // namespace
} // namespace vindo::test
