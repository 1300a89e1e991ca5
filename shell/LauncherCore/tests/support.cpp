/*
 * Makes a uniquely named temporary folder for a test and removes it with its contents afterwards.
 */
#include "support.hpp"

#include <cstdlib>

namespace vindo::launcher::testing {

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ec;
    // Restores the owner's rights in case a test took them away, or the removal could fail. Errors
    // go to ec, so the destructor doesn't throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

} // namespace vindo::launcher::testing
