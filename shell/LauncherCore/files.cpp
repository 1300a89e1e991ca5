#include "LauncherCore/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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

namespace {

// -1 until make_files_private has run.
std::atomic<int> g_user_mask = -1;

} // namespace

void make_files_private()
{
    mode_t user = ::umask(077);
    int expected = -1;
    g_user_mask.compare_exchange_strong(expected, int(user));
}

unsigned user_file_mask()
{
    int user = g_user_mask.load();
    if (user >= 0)
        return unsigned(user);
    // Read, not set and set back: another thread must never make files under a changed mask.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return unsigned(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

void with_user_file_mask(const std::function<void()>& work)
{
    int user = g_user_mask.load();
    if (user < 0) {
        work();
        return;
    }
    // The mask belongs to the file-system attributes that a process's threads share; a thread
    // that unshares them can change its own without touching the others' files.
    std::thread([&] {
        if (::unshare(CLONE_FS) == 0)
            ::umask(mode_t(user));
        work();
    }).join();
}

void give_user_file_mode(const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st { };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)::fchmod(fd, 0666 & ~mode_t(user_file_mask()));
    ::close(fd);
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
