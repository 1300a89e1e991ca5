// The file tools read, ls, write and edit, as the work-tool child runs them.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <climits>
#include <csignal>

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

// The temporary file a write is filling. A stop (SIGTERM to the helper's group) removes it before
// the helper ends, so a stopped write leaves neither a changed target nor a stray copy.
char g_pending_temp[PATH_MAX + 64];
volatile std::sig_atomic_t g_has_pending_temp = 0;

extern "C" void end_after_dropping_temp(int sig)
{
    if (g_has_pending_temp)
        ::unlink(g_pending_temp);
    // SA_RESETHAND restored the default action; the raised signal ends the helper on return.
    ::raise(sig);
}

class BlockedTerm {
public:
    BlockedTerm()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~BlockedTerm() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    BlockedTerm(const BlockedTerm&) = delete;
    BlockedTerm& operator=(const BlockedTerm&) = delete;

private:
    sigset_t old_;
};

// Follows symbolic links to the file they name, so a write replaces the target and keeps the link.
std::string final_target(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string link(static_cast<std::size_t>(PATH_MAX), '\0');
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0)
            return path;
        link.resize(static_cast<std::size_t>(n));
        path = link.front() == '/' ? link : parent_of(path) + "/" + link;
    }
    return path;
}

Result<void> write_in_place(const std::string& path, std::string_view content, int extra_flags)
{
    // Non-blocking open: a named pipe without a reader fails instead of hanging the helper.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags, 0666);
    if (fd < 0)
        return fail(io_error(errno));
    auto written = write_all(fd, content);
    ::close(fd);
    return written;
}

enum class Replaced { Done, NotPossible };

// Writes `content` into a new file beside `target` and renames it over the target, so a stop at
// any moment leaves the old or the new content. The new file takes the old one's mode and owner.
Result<Replaced> replace_by_rename(const std::string& target, const struct stat* old, std::string_view content)
{
    std::string temp
        = parent_of(target) + "/." + target.substr(target.find_last_of('/') + 1) + ".vindo-" + random_hex(6);
    if (temp.size() >= sizeof g_pending_temp)
        return Replaced::NotPossible;
    int fd;
    {
        BlockedTerm hold;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, old ? 0600 : 0666);
        if (fd < 0)
            return Replaced::NotPossible;
        std::memcpy(g_pending_temp, temp.c_str(), temp.size() + 1);
        g_has_pending_temp = 1;
        struct sigaction sa { };
        sa.sa_handler = end_after_dropping_temp;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
    }
    auto drop = [&](ApiError error) -> Result<Replaced> {
        BlockedTerm hold;
        ::close(fd);
        ::unlink(temp.c_str());
        g_has_pending_temp = 0;
        ::signal(SIGTERM, SIG_DFL);
        return fail(std::move(error));
    };
    if (old) {
        // Another owner is kept where the system allows it; the mode always is.
        (void)!::fchown(fd, old->st_uid, old->st_gid);
        if (::fchmod(fd, old->st_mode & 07777) != 0)
            return drop(io_error(errno));
    }
    if (auto written = write_all(fd, content); !written)
        return drop(written.error());
    if (::fsync(fd) != 0)
        return drop(io_error(errno));
    BlockedTerm hold;
    ::close(fd);
    int renamed = ::rename(temp.c_str(), target.c_str());
    int err = errno;
    if (renamed != 0)
        ::unlink(temp.c_str());
    g_has_pending_temp = 0;
    ::signal(SIGTERM, SIG_DFL);
    if (renamed != 0)
        return fail(io_error(err));
    return Replaced::Done;
}

// Replaces a file's whole content. Where no new file can stand beside it (several hard links
// share it, or the folder refuses new files) it is rewritten in place, with a stop held off until
// the write is done, so a stop still never leaves it cut.
Result<void> replace_file_content(const std::string& path, std::string_view content)
{
    std::string target = final_target(path);
    struct stat st { };
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return write_in_place(target, content, 0);
    if (!exists || st.st_nlink == 1) {
        TRY_ASSIGN(Replaced done, replace_by_rename(target, exists ? &st : nullptr, content));
        if (done == Replaced::Done)
            return {};
    }
    BlockedTerm hold;
    return write_in_place(target, content, exists ? 0 : O_CREAT);
}

} // namespace

namespace {

// One pass over a file that `read` shows a page of: the hash and line count of the whole file,
// whether it is text, and the raw lines of the page (never much more than the page can show),
// without holding the file in memory.
struct ReadScan {
    std::size_t first = 0; // the page's first line, from 0
    std::size_t max_lines = 0;
    std::vector<std::string> lines; // raw, with their line feeds
    std::size_t collected = 0;
    std::size_t line = 0; // the line being read, from 0
    bool in_line = false; // bytes of the current line were seen
    bool nul = false;
    bool utf8 = true;
    std::string carry; // an incomplete character at the end of the last chunk
    Sha256* hash = nullptr;

    // A line whose raw bytes pass this cannot fit on the page (the text shown is never shorter
    // than the bytes); its start is still enough for the message about an overlong first line.
    static constexpr std::size_t kCollectCap = kReadByteLimit + 4;

    void collect(std::string_view piece)
    {
        if (line < first || line >= first + max_lines || collected >= kCollectCap)
            return;
        if (lines.size() < line - first + 1)
            lines.emplace_back();
        std::string_view taken = piece.substr(0, kCollectCap - collected);
        lines.back().append(taken);
        collected += taken.size();
    }

    void feed(std::string_view chunk)
    {
        hash->update(chunk);
        nul = nul || chunk.find('\0') != std::string_view::npos;
        check_utf8(chunk);
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
            collect(piece);
            chunk.remove_prefix(piece.size());
            in_line = nl == std::string_view::npos;
            if (!in_line)
                ++line;
        }
    }

    // Checks the encoding chunk by chunk: a character cut by the chunk's end waits in `carry`.
    void check_utf8(std::string_view chunk)
    {
        if (!utf8)
            return;
        if (!carry.empty()) {
            auto lead = static_cast<unsigned char>(carry[0]);
            std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            std::size_t need = size - carry.size();
            if (chunk.size() < need) {
                carry.append(chunk);
                return;
            }
            carry.append(chunk.substr(0, need));
            utf8 = is_utf8(carry);
            carry.clear();
            chunk.remove_prefix(need);
        }
        std::size_t tail = incomplete_utf8_tail(chunk);
        utf8 = utf8 && is_utf8(chunk.substr(0, chunk.size() - tail));
        carry = std::string(chunk.substr(chunk.size() - tail));
    }

    std::size_t total() const { return line + (in_line ? 1 : 0); }
    bool text() const { return utf8 && carry.empty(); }
};

} // namespace

Result<Outcome> read_tool(const Workspace& ws, const json& args)
{
    std::string path = expand_home(ws, arg_str(args, "path"));
    std::string display = relative_display_path(ws.root, path);
    auto could_not_read
        = [&](const ApiError& e) { return fail("invalid", "Could not read " + display + ": " + e.message); };
    auto file = open_for_reading(path);
    if (!file)
        return could_not_read(file.error());
    if (S_ISDIR(file->mode))
        return could_not_read(io_error(EISDIR));
    if (!S_ISREG(file->mode))
        return could_not_read(io_error_text("Not a regular file"));

    auto offset = arg_u64(args, "offset");
    std::size_t start = offset && *offset > 0 ? static_cast<std::size_t>(*offset - 1) : 0;
    std::size_t limit = capped(arg_u64(args, "limit"), kReadLineLimit, kReadLineLimit);
    ReadScan scan;
    scan.first = start;
    scan.max_lines = limit;
    Sha256 hash;
    scan.hash = &hash;
    // Sized to the file (a small file is the common case) and never zero-filled: a megabyte
    // cleared for a few lines cost the helper more than the rest of the call.
    std::size_t buffer_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(file->size + 1, 4096, 1 << 20));
    auto buf = std::make_unique_for_overwrite<char[]>(buffer_size);
    for (;;) {
        ssize_t n = ::read(file->fd.get(), buf.get(), buffer_size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return could_not_read(io_error(errno));
        }
        if (n == 0)
            break;
        scan.feed(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    }
    std::string hash_hex = hash.finish_hex();

    if (scan.nul && !scan.text())
        return fail("invalid", display + " is a binary file");
    std::size_t total = scan.total();
    if (total >= 1 && start > total - 1)
        return fail("invalid",
            "offset " + std::to_string(start + 1) + " is past the end of the file (" + std::to_string(total)
                + " lines)");

    std::string output;
    std::size_t taken = 0, used = 0;
    std::vector<std::string> lines;
    for (const auto& raw : scan.lines)
        lines.push_back(lossy_utf8(raw));
    while (taken < lines.size() && taken < limit) {
        std::size_t len = lines[taken].size();
        if (used + len > kReadByteLimit)
            break;
        output.append(lines[taken]);
        used += len;
        ++taken;
    }
    std::size_t to = start + taken;
    if (taken == 0 && start < total) {
        output = std::string(utf8_prefix(lines.empty() ? std::string_view() : lines[0], kReadByteLimit));
        output += "\n[Line " + std::to_string(start + 1) + " is longer than 50 KB; showing its start.]";
        to = start + 1;
    } else if (to < total) {
        output += "\n[Showing lines " + std::to_string(start + 1) + "-" + std::to_string(to) + " of "
            + std::to_string(total) + ". Use offset=" + std::to_string(to + 1) + " to continue.]";
    }
    json evidence = json::array();
    evidence.push_back(json { { "path", lossy_utf8(path) }, { "hash", hash_hex } });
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
    auto written = replace_file_content(path, content);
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

    if (auto written = replace_file_content(path, updated); !written)
        return fail("invalid", "Could not write " + display + ": " + written.error().message);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + first, '\n'));
    json details = { { "path", display }, { "line", line }, { "removed", line_list(old_text) },
        { "added", line_list(new_text) } };
    return Outcome { "Edited " + display, std::move(details), false };
}

} // namespace vindo::engine
