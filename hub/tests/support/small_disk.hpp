#pragma once
// A small tmpfs mounted on a folder (a service's home) for a test's life: a disk that fills up
// long before the machine's does. Mounting needs the right to mount (root, or CAP_SYS_ADMIN);
// where it fails, `mounted()` is false and `why()` says what the kernel answered.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vindo::test {

class SmallDisk {
public:
    SmallDisk() = default;
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Unmounts and removes the folder it was mounted on.
    ~SmallDisk();

    // Mounts a tmpfs of `size` (as mount's "size=" takes it, "24m") on `where`.
    void mount_on(const std::filesystem::path& where, const std::string& size);
    void unmount();
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Whether the mount failed only because this process may not mount: the one case a test that
    // needs the disk skips for. Any other failure is the test's own fault and fails it.
    bool lacks_mount_right() const { return error_ == EPERM; }
    // Why a test that needs the disk is skipped where it lacks the right to mount
    // (SKIP_WITHOUT_MOUNT_RIGHT).
    std::string skip_reason() const;

    // Bytes its owner may still write there.
    std::uint64_t available() const;
    // Fills the disk with one file, then gives `room` bytes of it back.
    void fill(std::size_t room);
    void free_space();

private:
    std::filesystem::path where_;
    bool mounted_ = false;
    int error_ = 0;
    std::string why_;
};

} // namespace vindo::test

// For a test body or SetUp that needs `disk` mounted: skips only where this process lacks the right
// to mount (the one thing a machine may lack here; the suite's set-up runs as root), and fails for
// any other reason the mount failed.
#define SKIP_WITHOUT_MOUNT_RIGHT(disk)                                                                                 \
    do {                                                                                                               \
        if (!(disk).mounted()) {                                                                                       \
            ASSERT_TRUE((disk).lacks_mount_right()) << "The small tmpfs failed to mount: " << (disk).why();            \
            GTEST_SKIP() << (disk).skip_reason();                                                                      \
        }                                                                                                              \
    } while (false)
