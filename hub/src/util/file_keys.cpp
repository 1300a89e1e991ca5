/*
 * Records a file's identity and state from stat, so that a later call can tell whether it changed
 * by taking the keys again and comparing them. Keys also go to JSON and back. A key taken too soon
 * after a change may miss the next one, so file_key_settled compares its timestamps with the time
 * it was taken.
 */
#include "util/file_keys.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "util/json.hpp"

namespace vindo {

namespace {

std::int64_t ns_of(const struct timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

// Any stat failure, not only a missing file, leaves a key with just the path. stat follows
// symlinks, so the numbers describe the target and `resolved` tells where the path led.
FileKey file_key(const std::string& path)
{
    FileKey key;
    key.path = path;
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return key;
    key.present = true;
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.mode = st.st_mode;
    key.size = st.st_size;
    key.mtime_ns = ns_of(st.st_mtim);
    key.ctime_ns = ns_of(st.st_ctim);
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        key.resolved = real;
        std::free(real);
    }
    return key;
}

// Stops at the first difference; an empty list counts as current.
bool file_keys_current(const std::vector<FileKey>& keys)
{
    for (const auto& key : keys)
        if (file_key(key.path) != key)
            return false;
    return true;
}

// A second write within one timestamp tick could leave the same times, so the latest change must
// lie more than a margin before `taken_ns`. A ctime on a whole second may come from coarse
// timestamps and gets the wider margin: a change at 10.0 s settles after 12.5 s, one at 10.3 s
// after 10.5 s.
bool file_key_settled(const FileKey& key, std::int64_t taken_ns)
{
    if (!key.present)
        return true;
    constexpr std::int64_t kFine = 200'000'000;
    constexpr std::int64_t kCoarse = 2'500'000'000;
    const std::int64_t latest = std::max(key.mtime_ns, key.ctime_ns);
    const std::int64_t margin = key.ctime_ns % 1'000'000'000 == 0 ? kCoarse : kFine;
    return latest < taken_ns - margin;
}

std::int64_t real_time_ns()
{
    struct timespec now { };
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ns_of(now);
}

json file_keys_json(const std::vector<FileKey>& keys)
{
    json out = json::array();
    for (const auto& k : keys) {
        // An absent file is an array of one, a present one an array of eight; the reader tells
        // them apart by length.
        if (!k.present) {
            out.push_back(json::array({ k.path }));
            continue;
        }
        out.push_back(json::array(
            { k.path, k.resolved ? json(*k.resolved) : json(), k.dev, k.ino, k.mode, k.size, k.mtime_ns, k.ctime_ns }));
    }
    return out;
}

// One malformed item rejects the whole list, so a caller never gets part of it.
std::optional<std::vector<FileKey>> file_keys_from_json(const json& value)
{
    if (!value.is_array())
        return std::nullopt;
    std::vector<FileKey> keys;
    for (const auto& item : value) {
        if (!item.is_array() || item.empty() || !item[0].is_string())
            return std::nullopt;
        FileKey k;
        k.path = item[0].get<std::string>();
        if (item.size() == 1) {
            keys.push_back(std::move(k));
            continue;
        }
        if (item.size() != 8 || !(item[1].is_string() || item[1].is_null()))
            return std::nullopt;
        // Checked before the reads below, since get would throw on a string and silently truncate
        // a fraction.
        for (std::size_t i = 2; i < 8; ++i)
            if (!item[i].is_number_integer())
                return std::nullopt;
        k.present = true;
        if (item[1].is_string())
            k.resolved = item[1].get<std::string>();
        k.dev = item[2].get<std::uint64_t>();
        k.ino = item[3].get<std::uint64_t>();
        k.mode = item[4].get<std::uint32_t>();
        k.size = item[5].get<std::int64_t>();
        k.mtime_ns = item[6].get<std::int64_t>();
        k.ctime_ns = item[7].get<std::int64_t>();
        keys.push_back(std::move(k));
    }
    return keys;
}

} // namespace vindo
