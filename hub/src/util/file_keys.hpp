#pragma once
// What a path showed when something was read through it: enough to tell later, with a few looks at
// the file system and no reading, whether reading it again could give anything else.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

namespace vindo {

// The status of `path` with links followed, and the real path it leads to. The change time is
// part of it because no owner can set it back: a file rewritten to the same size and with its
// modification time restored still differs.
struct FileKey {
    std::string path;
    std::optional<std::string> resolved; // none when the path does not resolve
    bool present = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const FileKey&) const = default;
};

// Taken before what it stands for is read, so that a change made while reading shows as a
// later change time.
FileKey file_key(const std::string& path);

// Whether every key still shows the same (a missing one still missing).
bool file_keys_current(const std::vector<FileKey>& keys);

// Whether a key can stand for what was read after it was taken at `taken_ns` (the real-time clock,
// in nanoseconds): a change in the same tick of the file system's clock as the last one would
// leave the times as they were, so a file changed just before is not trusted to show its next
// change. File systems that keep whole seconds are given whole seconds.
bool file_key_settled(const FileKey& key, std::int64_t taken_ns);

// The real-time clock in nanoseconds, as file times count.
std::int64_t real_time_ns();

json file_keys_json(const std::vector<FileKey>& keys);
// Nothing when the value is not a list of keys as `file_keys_json` makes them.
std::optional<std::vector<FileKey>> file_keys_from_json(const json& value);

} // namespace vindo
