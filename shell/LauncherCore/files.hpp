#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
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

// From here on everything this process creates, and what the helpers it starts create, is
// private to the user (file-mode mask 077); the mask the user started it with is remembered.
// Call it before any other thread runs.
void make_files_private();
// The mask the user started the process with (the current one before make_files_private).
unsigned user_file_mask();
// Runs `work` (which may start programs) with the user's own mask, so that what it starts on the
// user's behalf makes files as the user's other programs do. The rest of the process keeps its
// private mask meanwhile: `work` runs on a thread with file-system attributes of its own.
void with_user_file_mask(const std::function<void()>& work);
// Gives a regular file that the process saved for the user where the user's other programs save
// theirs the mode the user's mask gives new files. A link is not followed.
void give_user_file_mode(const std::filesystem::path& file);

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
