/*
 * Cuts slash-separated paths into segments and joins a name to a folder.
 */
#include "util/paths.hpp"

#include <filesystem>

namespace vindo {

// The parts are views into `path` and valid only while its characters live; "/a//b/" gives "a" and
// "b".
std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > i)
            parts.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

std::string path_in(const std::string& folder, std::string_view name)
{
    return (std::filesystem::path(folder) / name).string();
}

} // namespace vindo
