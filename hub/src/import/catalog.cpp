/*
 * Builds a catalog of a companion app's chats from a private copy of its SQLite database. The root
 * folder is resolved first; the loader then makes a staging folder under the hub's home, has the
 * reader fill it and removes it whether the read worked or not. The reader copies the database and
 * its write-ahead log under one set of bounds, opens the copy, and turns chat rows into sessions
 * and draft rows into texts. A chat record that does not parse is only counted, while a failed
 * copy or query ends the scan.
 */
#include "import/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "store/hub.hpp"
#include "util/json.hpp"
#include "util/util.hpp"

namespace vindo::import {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRootLength = 4096;
constexpr int kCopyAttempts = 5;
constexpr std::int64_t kStaleStagingNs = 3600LL * 1000000000LL;

ApiError no_data_error(std::string_view where)
{
    return api_error_owned("not_found", "No Vindo Agent data was found in " + std::string(where));
}

// What tells one version of a file from another while it is copied.
struct Stamp {
    // Two missing files compare equal, so a log that is absent before and after the copy counts as
    // unchanged, while one that appears in between does not.
    bool missing = true;
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::int64_t size = 0;
    bool operator==(const Stamp&) const = default;
};

// Any stat failure gives the default stamp, so a file that cannot be examined looks the same as
// one that is not there.
Stamp stamp(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return { false, static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
        static_cast<std::int64_t>(st.st_size) };
}

// Follows symbolic links and judges by name only; copy_file_bytes looks again at the descriptor it
// opened, because the name may point elsewhere by then.
bool is_regular(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Room kept free on the disk of the hub's home beyond a staged copy, so that the hub's own
// writes (its database above all) still succeed while and after a scan runs: a twentieth of the
// disk, at least 16 MiB and at most 1 GiB.
std::uint64_t kept_free(const struct statvfs& disk)
{
    const std::uint64_t total = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
    // A 10 GiB disk keeps 512 MiB, a 100 MiB disk is raised from 5 MiB to 16 MiB, and a 100 GiB
    // disk is cut from 5 GiB to 1 GiB.
    return std::clamp<std::uint64_t>(total / 20, 16ull << 20, 1ull << 30);
}

// What the disk holding `fd` can give a copy now, after the room it keeps.
Result<std::uint64_t> spare_bytes(int fd)
{
    struct statvfs disk { };
    if (::fstatvfs(fd, &disk) != 0)
        return fail(io_error(errno));
    const std::uint64_t available = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    const std::uint64_t kept = kept_free(disk);
    // The values are unsigned, so the comparison must come first: on a disk already below its
    // reserve the subtraction would wrap round to a huge number instead of giving 0.
    return available > kept ? available - kept : 0;
}

std::string megabytes(std::uint64_t bytes)
{
    // Rounds up to whole MiB, so one byte reads as 1 MB and 1 MiB plus one byte as 2 MB; only zero
    // is shown as 0 MB.
    return std::to_string((bytes + (1ull << 20) - 1) >> 20) + " MB";
}

ApiError too_large_error(std::uint64_t needed, std::uint64_t spare)
{
    return io_error_text("Vindo Agent's chat list needs " + megabytes(needed)
        + " to copy, more than the disk of the hub's home can spare (" + megabytes(spare) + ")");
}

// The stretches of the first `size` bytes that hold data, in order; the rest are holes, which
// cost nothing on disk and are not copied. A file system that cannot tell gives one stretch.
std::vector<std::pair<std::uint64_t, std::uint64_t>> data_stretches(int fd, std::uint64_t size)
{
    // With data in the first MiB and from 8 to 9 MiB of a 10 MiB file, the walk yields those two
    // stretches, then gets ENXIO at 9 MiB and stops. An empty file yields none.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t pos = 0;
    while (pos < size) {
        off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // only a hole from here to the end
            // Any other error means the holes are unknown, so the stretches found so far are
            // dropped for a single one over the whole size.
            return { { 0, size } };
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return { { 0, size } };
        const std::uint64_t start = static_cast<std::uint64_t>(data);
        // The file may have grown since its size was taken, so the end is cut to that size.
        const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        if (start >= size || end <= start)
            break;
        out.emplace_back(start, end);
        pos = end;
    }
    return out;
}

// Repeats until the whole length is written, because pwrite may take fewer bytes than asked or be
// interrupted. The explicit offset lets the caller skip holes without moving a file position.
Result<void> write_all_at(int fd, const char* data, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(io_error(errno));
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// A copy that only ever reads the source: no lock is taken on the companion's file, a FIFO put in
// its place cannot hang the open, and only a regular file is copied, judged from the opened
// descriptor and never past the size it had then (so a device or a file that grows without end
// cannot make the copy endless). Holes stay holes, and a copy that the disk of the hub's home
// cannot hold beside the room the hub keeps is refused before a byte is written, or stopped
// when the disk fills meanwhile. False when the source is not a regular file.
Result<bool> copy_file_bytes(const std::string& from, const std::string& to, const ReadBounds& bounds)
{
    TRY_ASSIGN(OpenedFile in, open_for_reading(from));
    if (!S_ISREG(in.mode))
        return false;
    // O_TRUNC lets a retry reuse the name from an empty file, O_NOFOLLOW refuses a symbolic link
    // in its place, and mode 0600 keeps the copied chats from other users.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0)
        return fail(io_error(errno));
    const auto stretches = data_stretches(in.fd.get(), in.size);
    // Counts data bytes only, so a large file that is mostly holes is measured by what its copy
    // will write, not by its length.
    std::uint64_t left = 0;
    for (const auto& [start, end] : stretches)
        left += end - start;
    TRY_ASSIGN(std::uint64_t spare, spare_bytes(out.get()));
    if (left > spare)
        return fail(too_large_error(left, spare));
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<char> buf(kChunk);
    for (const auto& [start, end] : stretches) {
        for (std::uint64_t at = start; at < end;) {
            // Checked before each read of at most 1 MiB, so a long copy notices its bounds while
            // it runs and not just at the end.
            TRY(check_bounds(bounds));
            // Other writers share the disk: what is still to come must fit in what it spares now.
            TRY_ASSIGN(spare, spare_bytes(out.get()));
            if (left > spare)
                return fail(too_large_error(left, spare));
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
            ssize_t n = ::pread(in.fd.get(), buf.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(io_error(errno));
            if (n == 0)
                break; // the file shrank under the copy; the stamps tell the caller
            TRY(write_all_at(out.get(), buf.data(), static_cast<std::size_t>(n), at));
            // Moves on by what was really read: after a short read the next round asks for the
            // rest of the stretch, and the bytes still to come shrink by the same amount.
            at += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
    }
    // The holes at the end, and the file's length.
    if (::ftruncate(out.get(), static_cast<off_t>(in.size)) != 0)
        return fail(io_error(errno));
    return true;
}

// Sweeps up staging folders left by scans that did not reach their own cleanup. The hour of grace
// spares a scan that may be running now: an entry 59 minutes old stays, one of 61 minutes goes.
// Errors are ignored, since the scan can go on without the sweep.
void remove_stale_staging(const std::string& home)
{
    const std::string folder = home + "/import-tmp";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    struct timespec now { };
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    std::vector<std::string> stale;
    while (auto* ent = ::readdir(dir)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st { };
        // A symbolic link is judged by its own age and not by its target's; remove_all likewise
        // deletes the link alone.
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        // A time ahead of the clock tells nothing about age, so the entry is left alone.
        if (mtime_ns > now_ns)
            continue;
        if (now_ns - mtime_ns > kStaleStagingNs)
            stale.emplace_back(name);
    }
    ::closedir(dir);
    // Removal waits until the directory is closed, so that the listing is not changed while it is
    // being walked.
    for (const auto& name : stale) {
        std::error_code ec;
        fs::remove_all(fs::path(folder) / name, ec);
    }
}

// A whole number from any JSON number: the value as a float, taken when it is finite and has no
// fraction, then saturated into 64 bits.
std::optional<std::int64_t> whole_number(const json* v)
{
    if (!v || !v->is_number())
        return std::nullopt;
    // Going through a double rounds integers beyond 2^53: 9007199254740993 becomes
    // 9007199254740992. It also lets 3.0 count as 3, while 2.5 gives nothing.
    double d = v->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d)
        return std::nullopt;
    // As a double this constant is exactly 2^63, one more than the largest 64-bit value, so the
    // comparison must include equality: casting 2^63 itself would be undefined.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// A field of another type is treated like an absent one, so callers need not tell the two apart.
std::optional<std::string> opt_string(const json& obj, std::string_view key)
{
    auto* v = find_field(obj, key);
    if (v && v->is_string())
        return v->get<std::string>();
    return std::nullopt;
}

bool column_text(sqlite3_stmt* stmt, int col, std::string& out)
{
    // The type is asked before the text, because a conversion by SQLite may change what the type
    // call reports. NULL returns false, while an empty string is a value and returns true.
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        return false;
    const auto* p = sqlite3_column_text(stmt, col);
    out.assign(p ? reinterpret_cast<const char*>(p) : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    return true;
}

// The view points into SQLite's own memory and holds only until the statement steps on, so it must
// be used up within the row's callback. A zero-length value has a null pointer and becomes an
// empty view.
bool column_bytes(sqlite3_stmt* stmt, int col, std::string_view& out)
{
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        return false;
    const void* p = sqlite3_column_blob(stmt, col);
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
    out = p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
    return true;
}

std::int64_t activity_time(const CompanionSession& s)
{
    // The later of the two counts and a missing one is 0: activity at 100 with sidebar order 250
    // gives 250, and a session with neither gives 0.
    return std::max(s.last_activity_at.value_or(0), s.sidebar_order.value_or(0));
}

} // namespace

// Takes the first source that has a value: the request's root, the override variable, then the
// usual folder under HOME. A root that is empty or not a string falls through to the next source.
// A root that is given but wrong is an error and does not fall back.
Result<std::string> resolve_import_root(const ChildEnvironment& child_env, const json& request)
{
    std::string candidate;
    const json* given = find_field(request, "root");
    if (given && given->is_string() && !given->get_ref<const std::string&>().empty()) {
        candidate = given->get<std::string>();
        if (candidate.front() != '/' || candidate.size() > kMaxRootLength)
            return fail(api_error("invalid", "Choose a folder by its full path"));
    } else if (auto env = env_value(child_env, "VINDO_HUB_IMPORT_ROOT"); env && !env->empty()) {
        candidate = *env;
    } else if (auto home = env_value(child_env, "HOME")) {
        candidate = (fs::path(*home) / "Library/Application Support/com.vindoware.QoApp").string();
    } else {
        return fail(api_error("internal", "The home folder is unknown"));
    }
    // Resolves links and dot segments, so callers get one spelling of the folder. A path that does
    // not exist fails here and is reported with the path as it was asked for.
    auto root = canonical_path(candidate);
    struct stat st { };
    if (!root || ::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(no_data_error(candidate));
    return *root;
}

Result<std::string> resolve_import_root(const Hub& hub, const json& request)
{
    return resolve_import_root(hub.child_env, request);
}

Result<CompanionCatalog> load_companion_catalog(
    const std::string& home, const std::string& root, const CatalogLimits& limits)
{
    remove_stale_staging(home);
    // A fresh id gives each scan its own folder, so two scans do not write over each other's
    // copies.
    const std::string staging = home + "/import-tmp/" + new_id();
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec)
        return fail(io_error(ec.value()));
    auto out = read_companion_chats(root, staging, limits);
    // The result is already in memory, so the copy can go. A failed removal does not change the
    // result; a later scan sweeps the folder once it is stale.
    fs::remove_all(staging, ec);
    return out;
}

Result<CompanionCatalog> read_companion_chats(
    const std::string& root, const std::string& staging, const CatalogLimits& limits)
{
    // Set once before the first copy, so retries and queries share the same limits and a retry
    // does not start them afresh.
    const ReadBounds bounds = bounds_from_now(limits.cancel, limits.time, limits.records);
    // Only the "unreadable" code gets the chat list wording; other errors, such as a full disk,
    // keep their own message.
    auto read_fault = [](ApiError e) {
        if (e.code == "unreadable")
            e.message = "Vindo Agent's chat list cannot be read: " + e.message;
        return fail(std::move(e));
    };
    const std::string db_path = root + "/desktop.sqlite";
    const std::string wal_path = db_path + "-wal";
    if (!is_regular(db_path))
        return fail(no_data_error(root));
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec)
        return fail(io_error(ec.value()));

    // The companion may be writing while we copy: retry until neither file changed under the copy.
    const std::string copy = staging + "/desktop.sqlite";
    for (int attempt = 1;; ++attempt) {
        // Stamps are taken before the first byte is read, so a change during either copy shows up
        // afterwards. The side files of an earlier attempt are removed because SQLite would
        // otherwise pair an old log with the new database copy.
        Stamp db_before = stamp(db_path), wal_before = stamp(wal_path);
        ::unlink((copy + "-wal").c_str());
        ::unlink((copy + "-shm").c_str());
        auto copied = copy_file_bytes(db_path, copy, bounds);
        if (!copied)
            return read_fault(copied.error());
        if (!*copied)
            return fail(no_data_error(root));
        if (is_regular(wal_path)) {
            if (auto wal = copy_file_bytes(wal_path, copy + "-wal", bounds); !wal)
                return read_fault(wal.error());
        }
        // Matching stamps end the loop at once. The fifth copy is used whatever the stamps say, so
        // a busy writer costs at most four pauses, 200 ms in all, besides the copying.
        if ((stamp(db_path) == db_before && stamp(wal_path) == wal_before) || attempt == kCopyAttempts)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    CompanionCatalog catalog;
    catalog.root = root;
    {
        // Read-only: SQLite still reads through the copied write-ahead log, and nothing in the
        // copy is ever written.
        OutsideDb db(bounds);
        if (auto opened = db.open(copy, false); !opened) {
            auto e = opened.error();
            if (e.code == "unreadable")
                e.message = "Vindo Agent's chat list cannot be opened: " + e.message;
            return fail(std::move(e));
        }
        // Checks the table's shape before the first query, so that a database laid out differently
        // is reported as such.
        if (auto shaped = db.require_table("records", { "id", "kind", "value", "revision" }); !shaped)
            return read_fault(shaped.error());
        constexpr std::string_view kNoValue = "a record has no id or no value";
        // Collected before the chats are read, since a chat row may still exist beside its
        // deletion record and is then left out without counting as unreadable.
        std::set<std::string> deleted;
        std::string id;
        auto tombstones = db.each(
            "SELECT id FROM records WHERE kind='session-deleted'",
            [&](sqlite3_stmt* st) {
                if (!column_text(st, 0, id))
                    return false;
                deleted.insert(id);
                return true;
            },
            kNoValue);
        if (!tombstones)
            return read_fault(tombstones.error());
        std::string_view value;
        // The cast hands over the stored bytes whether the value was saved as text or as a blob.
        auto chats = db.each(
            "SELECT id, CAST(value AS BLOB) FROM records WHERE kind='chat' ORDER BY revision DESC, id ASC",
            [&](sqlite3_stmt* st) {
                if (!column_text(st, 0, id) || !column_bytes(st, 1, value))
                    return false;
                if (deleted.count(id))
                    return true;
                std::optional<CompanionSession> session;
                // A record over the size limit is not parsed at all; the session stays empty and
                // is counted as unreadable below.
                if (value.size() <= kMaxChatRecordBytes)
                    session = parse_companion_session(value);
                // The id inside the record must match its row, because deletions and drafts are
                // looked up by the row's id.
                if (!session || session->id != id)
                    ++catalog.unreadable;
                else
                    catalog.sessions.push_back(std::move(*session));
                return true;
            },
            kNoValue);
        if (!chats)
            return read_fault(chats.error());
        // Pinned sessions come first, then the latest activity, then the smaller id. With a at
        // 100, b at 200 and a pinned c at 5, the order is c, b, a.
        std::stable_sort(
            catalog.sessions.begin(), catalog.sessions.end(), [](const CompanionSession& a, const CompanionSession& b) {
                if (a.pinned != b.pinned)
                    return a.pinned;
                auto ta = activity_time(a), tb = activity_time(b);
                if (ta != tb)
                    return ta > tb;
                return a.id < b.id;
            });
        auto drafts = db.each(
            "SELECT id, CAST(value AS BLOB) FROM records WHERE kind='draft'",
            [&](sqlite3_stmt* st) {
                if (!column_text(st, 0, id) || !column_bytes(st, 1, value))
                    return false;
                auto parsed = parse_json(value);
                if (parsed && parsed->is_object()) {
                    // A draft without a text field is passed over and not counted. Drafts are kept
                    // by id even when no listed session has that id.
                    if (auto text = opt_string(*parsed, "text"))
                        catalog.drafts[id] = std::move(*text);
                }
                return true;
            },
            kNoValue);
        if (!drafts)
            return read_fault(drafts.error());
    }
    return catalog;
}

// Gives nothing when the value is not a JSON object or lacks one of its four required strings;
// other fields may be absent or of the wrong type without losing the session.
std::optional<CompanionSession> parse_companion_session(std::string_view value)
{
    auto parsed = parse_json(value);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const json& r = *parsed;
    CompanionSession s;
    if (auto* delegation = find_field(r, "delegation"); delegation && delegation->is_object()) {
        auto owner = opt_string(*delegation, "budgetOwnerSessionID");
        // A delegation object must name its budget owner, or the whole record is refused; a
        // delegation that is not an object is ignored.
        if (!owner)
            return std::nullopt;
        s.budget_owner_session_id = std::move(owner);
    }
    auto id = opt_string(r, "id");
    auto workspace = opt_string(r, "workspaceID");
    auto title = opt_string(r, "title");
    auto profile = opt_string(r, "profileID");
    if (!id || !workspace || !title || !profile)
        return std::nullopt;
    s.id = std::move(*id);
    s.workspace_id = std::move(*workspace);
    s.title = std::move(*title);
    s.profile_id = std::move(*profile);
    s.path = opt_string(r, "path");
    s.model = opt_string(r, "model");
    s.thinking_level = opt_string(r, "thinkingLevel");
    s.parent_session_id = opt_string(r, "parentSessionID");
    s.subagent_task_name = opt_string(r, "subagentTaskName");
    s.context_window = whole_number(find_field(r, "contextWindow"));
    s.max_output_tokens = whole_number(find_field(r, "maxOutputTokens"));
    s.sidebar_order = whole_number(find_field(r, "sidebarOrder"));
    s.last_activity_at = whole_number(find_field(r, "lastActivityAt"));
    // Zero and negative numbers are dropped as if the field were absent.
    if (auto n = whole_number(find_field(r, "subagentNumber")); n && *n > 0)
        s.subagent_number = n;
    if (auto* c = find_field(r, "costLimit"); c && c->is_number()) {
        double d = c->get<double>();
        // Zero is kept as a real limit, unlike a missing one; a negative amount leaves the limit
        // unset.
        if (std::isfinite(d) && d >= 0)
            s.cost_limit = d;
    }
    s.read_only = opt_string(r, "toolMode") == "read-only";
    auto* pinned = find_field(r, "pinnedAt");
    // Being a number is what counts, not its value, so even a time of 0 marks the session as
    // pinned. The archived flag works the same way.
    s.pinned = pinned && pinned->is_number();
    auto* archived = find_field(r, "archivedAt");
    s.archived = archived && archived->is_number();
    auto* background = find_field(r, "backgroundTask");
    auto* test = find_field(r, "connectionTest");
    // Either sign is enough: a background task named by a string, or a connection test set to
    // true.
    s.utility = (background && background->is_string()) || (test && test->is_boolean() && test->get<bool>());
    return s;
}

std::optional<std::string> canonical_path(const std::string& path)
{
    // With a null buffer realpath allocates the result, which must be released with free once it
    // is copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Strips the root prefix: "/root/a/b" gives "a/b" and "/root" alone gives "main". The slash is
// part of the prefix, so "/rooted" comes back unchanged.
std::string agent_name_from_path(std::string_view path)
{
    if (path == "/root")
        return "main";
    if (path.substr(0, 6) == "/root/")
        return std::string(path.substr(6));
    return std::string(path);
}

} // namespace vindo::import
