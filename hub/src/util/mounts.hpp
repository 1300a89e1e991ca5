#pragma once
// Where a file lies in its own file system, whatever mounts it was reached through. A bind mount
// shows a folder under the mount point's name, and ".." from its root leads to the mount point's
// parent, so neither a path nor a walk upwards tells where the folder comes from; the mount table
// does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vindo {

// One line of /proc/self/mountinfo.
struct MountEntry {
    std::uint64_t id = 0;
    std::string device; // "major:minor" of the file system
    std::string root; // the folder of that file system the mount shows
    std::string point; // where this process sees it
};

// A place in one file system: its device ("major:minor") and the path from that file system's root.
struct FsLocation {
    std::string device;
    std::string path;
};

// The mounts of this process, or nothing when the table cannot be read.
std::optional<std::vector<MountEntry>> read_mount_table();
// The table as the kernel writes it (octal escapes in paths); lines it cannot read are left out.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// The ID of the mount an opened file (an O_PATH descriptor will do) lies on; nothing when the
// kernel does not tell.
std::optional<std::uint64_t> mount_id_of(int fd);

// Where an opened file lies in its file system, from its real location (the kernel's name for the
// descriptor) and the mount it lies on; without a mount ID, the mount whose point is the longest
// prefix of that location. Nothing when no listed mount holds it.
std::optional<FsLocation> fs_location(int fd, const std::vector<MountEntry>& mounts);

// Whether `inner` is `outer` or lies below it in the same file system.
bool fs_location_within(const FsLocation& inner, const FsLocation& outer);

} // namespace vindo
