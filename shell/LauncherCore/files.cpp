#include "LauncherCore/files.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace vindo::launcher {

std::error_code posix_error(int err)
{
    if (err <= 0 || ::strerrorname_np(err) == nullptr)
        err = EIO;
    return std::error_code(err, std::generic_category());
}

std::error_code create_folders(const std::filesystem::path& folder, unsigned mode)
{
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder;
    while (!at.empty()) {
        struct stat st { };
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT)
            return posix_error(errno);
        missing.push_back(at);
        auto parent = at.parent_path();
        if (parent == at)
            break;
        at = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno == EEXIST)
                continue; // made by someone else meanwhile
            return posix_error(errno);
        }
        // mkdir's mode passes through the umask; the folders we make get exactly the mode asked.
        ::chmod(it->c_str(), mode);
    }
    return {};
}

std::string iso8601_utc(std::time_t time)
{
    struct tm parts { };
    if (!::gmtime_r(&time, &parts))
        return {};
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

} // namespace vindo::launcher

#include <unistd.h>

namespace vindo::launcher {

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

} // namespace vindo::launcher
