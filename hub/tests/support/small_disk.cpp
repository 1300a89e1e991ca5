/*
 * Mounts a size-limited tmpfs, fills it to a chosen remainder and takes it down again. The folder
 * is remembered only after a successful mount, so a failed one leaves the destructor nothing to
 * undo.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace vindo::test {

SmallDisk::~SmallDisk()
{
    if (where_.empty())
        return;
    unmount();
    std::error_code ec;
    // Removes the folder only if it is empty, which is why the unmount comes first.
    std::filesystem::remove(where_, ec);
}

void SmallDisk::mount_on(const std::filesystem::path& where, const std::string& size)
{
    if (::mount("vindo-small-disk", where.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) {
        error_ = errno;
        why_ = std::strerror(error_);
        return;
    }
    where_ = where;
    mounted_ = true;
}

void SmallDisk::unmount()
{
    // A detached mount leaves the tree at once, even while files on it are still open.
    if (mounted_)
        ::umount2(where_.c_str(), MNT_DETACH);
    mounted_ = false;
}

std::string SmallDisk::skip_reason() const
{
    return "A small tmpfs cannot be mounted here (" + why_
        + "): this process lacks the right to mount (root or CAP_SYS_ADMIN).";
}

std::uint64_t SmallDisk::available() const
{
    struct statvfs disk { };
    return ::statvfs(where_.c_str(), &disk) == 0 ? static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize : 0;
}

// Writes until the kernel refuses more, counting partial writes, then shortens the file. With
// 1048576 bytes written and a room of 4096, the filler ends at 1044480.
void SmallDisk::fill(std::size_t room)
{
    const auto filler = where_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;)
        size += n;
    ASSERT_GT(size, static_cast<off_t>(room));
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(room)), 0);
    ::close(fd);
}

void SmallDisk::free_space()
{
    std::filesystem::remove(where_ / "filler");
}

} // namespace vindo::test
