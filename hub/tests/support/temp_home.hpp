#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// fixture ends.

#include <filesystem>
#include <string>

namespace vindo::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Paths of the binaries built beside the tests.
std::string hub_exe();
std::string test_helper_exe(const std::string& name);

// Writes a file, creating its parent folders.
void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

} // namespace vindo::test
