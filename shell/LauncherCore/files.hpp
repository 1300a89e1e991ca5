#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace vindo::launcher {

// Creates the folder and its missing parents; the folders made here get exactly `mode`, folders
// that already exist keep theirs.
std::error_code create_folders(const std::filesystem::path& folder, unsigned mode);

// A POSIX error value from errno; a value that is no known code becomes EIO.
std::error_code posix_error(int err);

// "2026-12-14T10:20:00Z": UTC, to the second.
std::string iso8601_utc(std::time_t time);

} // namespace vindo::launcher

namespace vindo::launcher {

// An owned file descriptor, closed when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

} // namespace vindo::launcher
