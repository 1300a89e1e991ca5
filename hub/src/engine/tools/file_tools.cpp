// The file tools read, ls, write and edit, as the work-tool child runs them.

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/tools/work_tool.hpp"
#include "util/util.hpp"

namespace vindo::engine {

namespace {

constexpr std::size_t kReadLineLimit = 2000;
constexpr std::size_t kReadByteLimit = 51200;
constexpr std::size_t kLsDefault = 500;
constexpr std::size_t kLsMax = 5000;
// The largest file read or edit loads whole (the reply is bounded separately).
constexpr std::size_t kMaxToolFileBytes = 256 * 1024 * 1024;

std::size_t capped(std::optional<std::uint64_t> value, std::size_t fallback, std::size_t max)
{
    if (!value)
        return fallback;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*value, max));
}

// Lines that keep their own endings; a last line without a line feed counts; no lines when empty.
std::vector<std::string_view> split_keep_endings(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Lines without their "\n" or "\r\n" endings.
json line_list(std::string_view text)
{
    json out = json::array();
    for (std::string_view line : split_keep_endings(text)) {
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(std::string(line));
    }
    return out;
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max)
{
    if (s.size() <= max)
        return s;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return s.substr(0, end);
}

std::string parent_of(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

Result<Outcome> read_tool(const Workspace& ws, const json& args)
{
    std::string path = expand_home(ws, arg_str(args, "path"));
    std::string display = relative_display_path(ws.root, path);
    auto bytes = read_tool_file(path, kMaxToolFileBytes);
    if (!bytes)
        return fail("invalid", "Could not read " + display + ": " + bytes.error().message);
    if (bytes->find('\0') != std::string::npos && !is_utf8(*bytes))
        return fail("invalid", display + " is a binary file");
    std::string text = lossy_utf8(*bytes);
    auto lines = split_keep_endings(text);
    std::size_t total = lines.size();
    auto offset = arg_u64(args, "offset");
    std::size_t start = offset && *offset > 0 ? static_cast<std::size_t>(*offset - 1) : 0;
    if (total >= 1 && start > total - 1)
        return fail("invalid",
            "offset " + std::to_string(start + 1) + " is past the end of the file (" + std::to_string(total)
                + " lines)");
    std::size_t limit = capped(arg_u64(args, "limit"), kReadLineLimit, kReadLineLimit);

    std::string output;
    std::size_t taken = 0, used = 0;
    while (start + taken < total && taken < limit) {
        std::size_t len = lines[start + taken].size();
        if (used + len > kReadByteLimit)
            break;
        output.append(lines[start + taken]);
        used += len;
        ++taken;
    }
    std::size_t to = start + taken;
    if (taken == 0 && start < total) {
        output = std::string(utf8_prefix(lines[start], kReadByteLimit));
        output += "\n[Line " + std::to_string(start + 1) + " is longer than 50 KB; showing its start.]";
        to = start + 1;
    } else if (to < total) {
        output += "\n[Showing lines " + std::to_string(start + 1) + "-" + std::to_string(to) + " of "
            + std::to_string(total) + ". Use offset=" + std::to_string(to + 1) + " to continue.]";
    }
    json evidence = json::array();
    evidence.push_back(json { { "path", lossy_utf8(path) }, { "hash", sha256_hex(*bytes) } });
    json details = { { "path", display }, { "from", start + 1 }, { "to", to }, { "total", total },
        { "knowledgeEvidence", evidence } };
    return Outcome { std::move(output), std::move(details), false };
}

Result<Outcome> ls_tool(const Workspace& ws, const json& args)
{
    std::string folder = arg_str(args, "path");
    if (folder.empty())
        folder = ".";
    std::string path = expand_home(ws, folder);
    std::string display = relative_display_path(ws.root, path);
    std::size_t limit = capped(arg_u64(args, "limit"), kLsDefault, kLsMax);

    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return fail("invalid", "Could not list " + display + ": " + io_error(errno).message);
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer { dir };
    std::vector<std::string> entries;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0)
                return fail(io_error(errno));
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        bool is_dir = entry_is_directory(::dirfd(dir), e->d_name, e->d_type);
        entries.push_back(lossy_utf8(name) + (is_dir ? "/" : ""));
    }
    std::sort(entries.begin(), entries.end());
    std::size_t count = entries.size();
    std::string output;
    if (count == 0) {
        output = "(empty directory)";
    } else {
        for (std::size_t i = 0; i < count && i < limit; ++i) {
            if (i > 0)
                output += "\n";
            output += entries[i];
        }
        if (count > limit)
            output += "\n[" + std::to_string(limit) + " of " + std::to_string(count) + " entries shown]";
    }
    return Outcome { std::move(output), json { { "path", display }, { "count", count } }, false };
}

Result<Outcome> write_tool(const Workspace& ws, const json& args)
{
    std::string path = expand_home(ws, arg_str(args, "path"));
    std::string display = relative_display_path(ws.root, path);
    std::string content = arg_str(args, "content");
    struct stat st { };
    bool created = ::stat(path.c_str(), &st) != 0;
    std::string parent = parent_of(path);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
        return fail("invalid", "Could not create " + parent + ": " + io_error(ec.value()).message);
    // Non-blocking open: a named pipe without a reader fails instead of hanging the helper.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail("invalid", "Could not write " + display + ": " + io_error(errno).message);
    auto written = write_all(fd, content);
    ::close(fd);
    if (!written)
        return fail("invalid", "Could not write " + display + ": " + written.error().message);
    std::size_t lines = split_keep_endings(content).size();
    json details = { { "path", display }, { "bytes", content.size() }, { "lines", lines }, { "created", created } };
    return Outcome { "Wrote " + std::to_string(content.size()) + " bytes to " + display, std::move(details), false };
}

Result<Outcome> edit_tool(const Workspace& ws, const json& args)
{
    std::string path = expand_home(ws, arg_str(args, "path"));
    std::string display = relative_display_path(ws.root, path);
    std::string old_text = arg_str(args, "oldText");
    std::string new_text = arg_str(args, "newText");
    if (old_text.empty())
        return fail("invalid", "oldText must not be empty");
    auto original = read_tool_file(path, kMaxToolFileBytes);
    if (!original)
        return fail("invalid", "Could not read " + display + ": " + original.error().message);
    if (!is_utf8(*original))
        return fail("invalid", "Could not read " + display + ": stream did not contain valid UTF-8");
    const std::string& text = *original;
    std::size_t count = 0, first = std::string::npos;
    for (std::size_t pos = text.find(old_text); pos != std::string::npos;
         pos = text.find(old_text, pos + old_text.size())) {
        if (count == 0)
            first = pos;
        ++count;
    }
    if (count != 1)
        return fail("invalid", "oldText must match exactly once; found " + std::to_string(count) + " matches");
    std::string updated = text.substr(0, first) + new_text + text.substr(first + old_text.size());

    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail("invalid", "Could not write " + display + ": " + io_error(errno).message);
    auto written = write_all(fd, updated);
    if (!written) {
        // The file was already truncated: put the original bytes back rather than leave it cut.
        if (::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0)
            (void)write_all(fd, text);
        ::close(fd);
        return fail("invalid", "Could not write " + display + ": " + written.error().message);
    }
    ::close(fd);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + first, '\n'));
    json details = { { "path", display }, { "line", line }, { "removed", line_list(old_text) },
        { "added", line_list(new_text) } };
    return Outcome { "Edited " + display, std::move(details), false };
}

} // namespace vindo::engine
