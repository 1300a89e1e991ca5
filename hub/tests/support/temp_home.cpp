/*
 * Creates and removes a private folder for each fixture, locates the test binaries through
 * build-time macros, and reads and writes whole files as bytes.
 */
#include "temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vindo::test {

TempHome::TempHome()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "vindo-test.XXXXXX").string();
    // The X's are replaced in place, so the template must be a writable string; afterwards it
    // holds the real path.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempHome::~TempHome()
{
    std::error_code ec;
    // Tests may leave folders without write or search permission behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator advances, since advancing opens this folder. Symlinks are left
        // out so that permissions outside the temporary folder stay untouched.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string hub_exe()
{
    return VINDO_HUB_EXE;
}

std::string test_helper_exe(const std::string& name)
{
    return std::string(VINDO_TEST_BIN_DIR) + "/test-helper-" + name;
}

void write_file(const std::filesystem::path& p, const std::string& content)
{
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace vindo::test
