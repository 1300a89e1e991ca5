#include "store/log_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace vindo {

namespace {

// Under a stream of commits the log's writes were a system call per frame header and per page,
// some five per row: as much of the writer's time as the rows' own work.
//
// Writes reach the file in the order they were made: a write that does not continue the gathered
// ones sends those first, and so does every other use of the file (a read, a sync, its size), so
// this handle never sees the file differ from what SQLite wrote. Other connections read the log
// only up to the last commit that SQLite has published, after the frame that ends it was written,
// and that frame's write sends everything gathered. Only pieces written as SQLite writes a frame
// (its 24-byte header, then the page) are gathered; any other write goes to the file at once.
struct LogFile {
    sqlite3_file base; // first, as SQLite requires
    sqlite3_file* real = nullptr; // the system layer's file, placed right after this record
    std::vector<char> gathered;
    sqlite3_int64 gathered_at = 0;
    bool header_waits = false; // the last gathered piece is a frame's header, its page to follow
    bool ends_commit = false; // ... of the frame that ends a commit
    // The end of the frames written since the log last started again (its header at offset 0).
    sqlite3_int64 written_end = 0;
};

constexpr int kFrameHeader = 24;
constexpr std::size_t kMaxPage = 65536;
// The system layer writes at most 128 KiB at once.
constexpr std::size_t kMaxWrite = 124u << 10;
// A transaction larger than this (one that spills its pages before its commit) goes out in parts.
// A send is written in pieces of kMaxWrite whatever it holds, so gathering more saves no write: it
// only held more of a long reply's pages in memory while the reply was stored.
constexpr std::size_t kMaxGathered = 1u << 20;
// The most a buffer may hold: a send is due once a page takes it to kMaxGathered or past it.
constexpr std::size_t kGatherRoom = kMaxGathered + 2 * (kFrameHeader + kMaxPage);

sqlite3_vfs* system_vfs = nullptr;

LogFile& log_of(sqlite3_file* file)
{
    return *reinterpret_cast<LogFile*>(file);
}

sqlite3_file* real_of(sqlite3_file* file)
{
    return log_of(file).real;
}

int send(LogFile& f)
{
    f.header_waits = false;
    f.ends_commit = false;
    int rc = SQLITE_OK;
    for (std::size_t done = 0; rc == SQLITE_OK && done < f.gathered.size();) {
        const std::size_t n = std::min(f.gathered.size() - done, kMaxWrite);
        rc = f.real->pMethods->xWrite(
            f.real, f.gathered.data() + done, static_cast<int>(n), f.gathered_at + static_cast<sqlite3_int64>(done));
        done += n;
    }
    f.gathered.clear();
    return rc;
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    LogFile& f = log_of(file);
    const sqlite3_int64 end = offset + amount;
    // A header written over a frame already in the log is a new checksum for it: a commit that
    // changed a page it had already spilled gives each frame from there on, the one that ends it
    // included, a header of its own after that last frame, and no page follows. Gathered, the
    // commit's last header stayed here until the next write, the log in the file ending in a
    // frame whose checksum fails: a stop or a crash meanwhile lost the commit, and the copies into
    // the database already made from it left the database corrupt.
    const bool rewrite = offset < f.written_end && amount == kFrameHeader;
    f.written_end = offset == 0 ? end : std::max(f.written_end, end);
    if (rewrite) {
        if (int rc = send(f); rc != SQLITE_OK)
            return rc;
        return f.real->pMethods->xWrite(f.real, data, amount, offset);
    }
    const bool header = amount == kFrameHeader;
    const bool continues
        = !f.gathered.empty() && offset == f.gathered_at + static_cast<sqlite3_int64>(f.gathered.size());
    // A header starts a frame after a whole one; a page completes the header before it.
    const bool gathers = header ? f.gathered.empty() || (continues && !f.header_waits) : continues && f.header_waits;
    if (!gathers) {
        if (int rc = send(f); rc != SQLITE_OK)
            return rc;
        if (!header)
            return f.real->pMethods->xWrite(f.real, data, amount, offset);
    }
    if (f.gathered.empty())
        f.gathered_at = offset;
    // Made at its size once: grown by doubling, it ended half empty and was held twice while it grew.
    if (f.gathered.capacity() < kGatherRoom && f.gathered.size() + static_cast<std::size_t>(amount) > 64u << 10)
        f.gathered.reserve(kGatherRoom);
    const auto* bytes = static_cast<const char*>(data);
    f.gathered.insert(f.gathered.end(), bytes, bytes + amount);
    if (header) {
        f.header_waits = true;
        // Bytes 4..7 of a frame's header: the database's size in pages after the commit that this
        // frame ends, zero in every other frame.
        f.ends_commit = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
        return SQLITE_OK;
    }
    f.header_waits = false;
    if (f.ends_commit || f.gathered.size() >= kMaxGathered)
        return send(f);
    return SQLITE_OK;
}

int log_close(sqlite3_file* file)
{
    LogFile& f = log_of(file);
    const int sent = send(f);
    const int closed = f.real->pMethods->xClose(f.real);
    f.~LogFile();
    return sent != SQLITE_OK ? sent : closed;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset)
{
    if (int rc = send(log_of(file)); rc != SQLITE_OK)
        return rc;
    return real_of(file)->pMethods->xRead(real_of(file), out, amount, offset);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size)
{
    if (int rc = send(log_of(file)); rc != SQLITE_OK)
        return rc;
    log_of(file).written_end = std::min(log_of(file).written_end, size);
    return real_of(file)->pMethods->xTruncate(real_of(file), size);
}

int log_sync(sqlite3_file* file, int flags)
{
    if (int rc = send(log_of(file)); rc != SQLITE_OK)
        return rc;
    return real_of(file)->pMethods->xSync(real_of(file), flags);
}

int log_size(sqlite3_file* file, sqlite3_int64* size)
{
    if (int rc = send(log_of(file)); rc != SQLITE_OK)
        return rc;
    return real_of(file)->pMethods->xFileSize(real_of(file), size);
}

int log_lock(sqlite3_file* file, int level)
{
    return real_of(file)->pMethods->xLock(real_of(file), level);
}

int log_unlock(sqlite3_file* file, int level)
{
    return real_of(file)->pMethods->xUnlock(real_of(file), level);
}

int log_reserved(sqlite3_file* file, int* out)
{
    return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}

int log_control(sqlite3_file* file, int op, void* arg)
{
    if (int rc = send(log_of(file)); rc != SQLITE_OK)
        return rc;
    return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}

int log_sector_size(sqlite3_file* file)
{
    return real_of(file)->pMethods->xSectorSize(real_of(file));
}

int log_device(sqlite3_file* file)
{
    return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

// The log is only ever read and written through these: SQLite maps the shared index of the
// database file, never the log.
const sqlite3_io_methods log_methods
    = { 1, log_close, log_read, log_write, log_truncate, log_sync, log_size, log_lock, log_unlock, log_reserved,
          log_control, log_sector_size, log_device, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags)
{
    // Every other file is the system layer's own, in the same place.
    if (!(flags & SQLITE_OPEN_WAL))
        return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
    auto* f = new (file) LogFile;
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(LogFile));
    const int rc = system_vfs->xOpen(system_vfs, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // SQLite closes no file whose methods are unset, as this one's stay: a system file left
        // with methods after a failed open is closed here.
        if (f->real->pMethods)
            f->real->pMethods->xClose(f->real);
        f->~LogFile();
        return rc;
    }
    f->base.pMethods = &log_methods;
    return SQLITE_OK;
}

const char* register_vfs()
{
    system_vfs = sqlite3_vfs_find(nullptr);
    if (!system_vfs)
        return nullptr;
    static sqlite3_vfs vfs = *system_vfs;
    vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + system_vfs->szOsFile;
    vfs.zName = "vindo-gathered-log";
    vfs.pNext = nullptr;
    vfs.xOpen = open_file;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
}

} // namespace

std::size_t gathered_log_room(sqlite3_file* log)
{
    return log && log->pMethods == &log_methods ? log_of(log).gathered.capacity() : 0;
}

const char* gathered_log_vfs()
{
    static const char* name = register_vfs();
    return name;
}

} // namespace vindo
