/*
 * Places an open descriptor inside its own file system by joining two kernel sources: its name
 * under /proc/self/fd and the mount it lies on. The mount table is passed in rather than read per
 * lookup, so one table can serve many descriptors but shows the mounts only as they were when it
 * was read. fs_location picks the mount, cuts its point off the name and puts the mount's root in
 * front; fs_location_within then compares two such results.
 */
#include "util/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "util/util.hpp"

namespace vindo {

namespace {

// The kernel writes a space, tab, newline and backslash of a path as a backslash and three octal
// digits.
std::string unescape_mount_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape is taken only when three more characters exist and all are octal digits;
        // otherwise the backslash is copied as it is. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
        // space.
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto octal = [](char c) { return c >= '0' && c <= '7'; };
            if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
                out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Whether `path` is `folder` or lies below it (both absolute).
bool lies_at_or_below(std::string_view path, std::string_view folder)
{
    if (folder == "/")
        return !path.empty() && path.front() == '/';
    // The character after the prefix must be a slash, else "/data2" would count as lying below
    // "/data".
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::optional<std::string> kernel_name_of(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink cuts a long name without an error, so a full buffer is refused as possibly cut.
    // Names such as "pipe:[123]" do not start with a slash and are no place in a file system.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/')
        return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

} // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text)
{
    std::vector<MountEntry> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // ID, parent ID, device, root and point. Splitting stops there because the number of
        // fields that follow varies from line to line.
        std::string_view fields[5];
        std::size_t count = 0;
        while (count < 5 && !line.empty()) {
            auto space = line.find(' ');
            fields[count++] = line.substr(0, space);
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        MountEntry entry;
        if (count < 5
            || std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.id).ec != std::errc())
            continue;
        entry.device = std::string(fields[2]);
        entry.root = unescape_mount_field(fields[3]);
        entry.point = unescape_mount_field(fields[4]);
        // Some kernel file systems list a root that is no path, such as "net:[...]"; nothing can
        // be joined to it.
        if (entry.root.empty() || entry.root.front() != '/' || entry.point.empty() || entry.point.front() != '/')
            continue;
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::vector<MountEntry>> read_mount_table()
{
    UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    auto text = read_at_most(fd.get(), std::size_t { 64 } << 20);
    if (!text)
        return std::nullopt;
    return parse_mount_table(*text);
}

std::optional<std::uint64_t> mount_id_of(int fd)
{
    struct statx sx { };
    // statx can succeed without filling in the mount ID, so the mask is checked as well as the
    // result.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    return sx.stx_mnt_id;
}

std::optional<FsLocation> fs_location(int fd, const std::vector<MountEntry>& mounts)
{
    auto real = kernel_name_of(fd);
    if (!real)
        return std::nullopt;
    const MountEntry* mount = nullptr;
    // An ID that is not in the table leaves no mount; the prefix search is not tried in its place.
    if (auto id = mount_id_of(fd)) {
        for (const auto& entry : mounts)
            if (entry.id == *id)
                mount = &entry;
    } else {
        // The last listed of the longest points: a later mount on the same point hides the earlier.
        for (const auto& entry : mounts)
            if (lies_at_or_below(*real, entry.point) && (!mount || entry.point.size() >= mount->point.size()))
                mount = &entry;
    }
    // Checked for a mount found by its ID too: the cut below relies on the name beginning with the
    // mount's point.
    if (!mount || !lies_at_or_below(*real, mount->point))
        return std::nullopt;
    // With root "/srv/a" and point "/mnt", the name "/mnt/x" leaves "/x" and becomes "/srv/a/x".
    const std::string rest
        = mount->point == "/" ? (*real == "/" ? std::string() : *real) : real->substr(mount->point.size());
    FsLocation where { mount->device, mount->root };
    // Appending to a root of "/" would give "//x", which would no longer compare as a prefix.
    if (where.path == "/")
        where.path = rest.empty() ? "/" : rest;
    else
        where.path += rest;
    return where;
}

bool fs_location_within(const FsLocation& inner, const FsLocation& outer)
{
    return inner.device == outer.device && lies_at_or_below(inner.path, outer.path);
}

} // namespace vindo
