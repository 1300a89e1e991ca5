/*
 * Puts a SQLite VFS of its own in front of the system's one and passes file work through to it.
 * Opening a file builds a wrapper record in the buffer SQLite provides, with the system layer's
 * file behind it, and the wrapper's methods forward to that second file. Writes, truncates and
 * syncs first go through one counting step, which consults a process-wide plan under a mutex and
 * may refuse them. Setting a plan installs the layer and restarts the count.
 */
#include "store/fault_vfs.hpp"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace vindo::test {

namespace {

// One instance serves the whole process; SQLite may call from several threads, so the other fields
// are touched only with the mutex held.
struct Watch {
    std::mutex mutex;
    std::string folder; // with a trailing separator; empty: nothing is watched
    FaultPlan plan;
    // Shared, so that an operation already under way keeps its callback alive if a new plan
    // replaces it.
    std::shared_ptr<const std::function<void(std::uint64_t, FileOp)>> before;
    std::uint64_t count = 0;
};

Watch& watch()
{
    static Watch w;
    return w;
}

sqlite3_vfs* system_vfs = nullptr;

// Lives in memory that SQLite allocates for the open file: x_open builds it in place and x_close
// runs its destructor without freeing anything.
struct FaultFile {
    sqlite3_file base; // first, as SQLite requires
    sqlite3_file* real = nullptr; // the system layer's file, placed right after this record
    std::string name; // empty for a file without one
    bool log = false;
};

FaultFile& file_of(sqlite3_file* f)
{
    return *reinterpret_cast<FaultFile*>(f);
}

sqlite3_file* real_of(sqlite3_file* f)
{
    return file_of(f).real;
}

// Counts one operation on a watched file and tells whether it is refused (with what).
int counted(FaultFile& f, FileOp op)
{
    if (f.name.empty())
        return SQLITE_OK;
    std::shared_ptr<const std::function<void(std::uint64_t, FileOp)>> before;
    std::uint64_t n = 0;
    int rc = SQLITE_OK;
    {
        Watch& w = watch();
        std::lock_guard lock(w.mutex);
        // Operations that do not match leave before the count moves, so the numbers have no gaps.
        // With log_writes_only, syncs of the log are left out too.
        if (w.folder.empty() || !f.name.starts_with(w.folder)
            || (w.plan.log_writes_only && (!f.log || op != FileOp::Write)))
            return SQLITE_OK;
        n = ++w.count;
        before = w.before;
        // With fail_at 3 and fail_count 2, operations 3 and 4 are refused and 5 goes through.
        // Subtracting, rather than adding the two, keeps a huge fail_count from overflowing. A
        // truncate uses up a number but is not refused.
        if (op != FileOp::Truncate && w.plan.fail_at != 0 && n >= w.plan.fail_at
            && n - w.plan.fail_at < w.plan.fail_count)
            rc = w.plan.fail_with;
    }
    // Runs with the mutex released, so the callback may call counted_file_ops without deadlock. It
    // also runs for an operation that is about to be refused.
    if (before && *before)
        (*before)(n, op);
    return rc;
}

int x_close(sqlite3_file* f)
{
    const int rc = real_of(f)->pMethods->xClose(real_of(f));
    file_of(f).~FaultFile();
    return rc;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset)
{
    return real_of(f)->pMethods->xRead(real_of(f), out, amount, offset);
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    if (int rc = counted(file_of(f), FileOp::Write); rc != SQLITE_OK)
        return rc;
    return real_of(f)->pMethods->xWrite(real_of(f), data, amount, offset);
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    (void)counted(file_of(f), FileOp::Truncate);
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int x_sync(sqlite3_file* f, int flags)
{
    // A full disk shows up in a sync as a failed fsync, so that code is translated; others pass
    // unchanged.
    if (int rc = counted(file_of(f), FileOp::Sync); rc != SQLITE_OK)
        return rc == SQLITE_FULL ? SQLITE_IOERR_FSYNC : rc;
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}

int x_size(sqlite3_file* f, sqlite3_int64* size)
{
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int x_lock(sqlite3_file* f, int level)
{
    return real_of(f)->pMethods->xLock(real_of(f), level);
}

int x_unlock(sqlite3_file* f, int level)
{
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}

int x_reserved(sqlite3_file* f, int* out)
{
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

int x_control(sqlite3_file* f, int op, void* arg)
{
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int x_sector_size(sqlite3_file* f)
{
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}

int x_device(sqlite3_file* f)
{
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out)
{
    return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}

void x_shm_barrier(sqlite3_file* f)
{
    real_of(f)->pMethods->xShmBarrier(real_of(f));
}

int x_shm_unmap(sqlite3_file* f, int remove)
{
    return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page)
{
    return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

// For files whose system layer maps no shared memory (its methods of version 1).
const sqlite3_io_methods plain_methods = { 1, x_close, x_read, x_write, x_truncate, x_sync, x_size, x_lock, x_unlock,
    x_reserved, x_control, x_sector_size, x_device, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };
const sqlite3_io_methods full_methods
    = { 3, x_close, x_read, x_write, x_truncate, x_sync, x_size, x_lock, x_unlock, x_reserved, x_control, x_sector_size,
          x_device, x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch };

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags)
{
    auto* f = new (file) FaultFile;
    f->base.pMethods = nullptr;
    // szOsFile was set to the size of both records together, so the room after this one is enough
    // for the system's file.
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(FaultFile));
    const int rc = system_vfs->xOpen(system_vfs, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // SQLite closes no file whose methods are unset, as this one's stay.
        if (f->real->pMethods)
            f->real->pMethods->xClose(f->real);
        f->~FaultFile();
        return rc;
    }
    if (name)
        f->name = name;
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    // The table must promise no more than the system's file offers, or a forwarding method would
    // call through a null pointer.
    f->base.pMethods = f->real->pMethods->iVersion >= 3 ? &full_methods : &plain_methods;
    return SQLITE_OK;
}

} // namespace

void install_fault_vfs()
{
    // The initializer of a local static runs once even if threads arrive together; later calls
    // only read its result.
    static const bool installed = [] {
        system_vfs = sqlite3_vfs_find(nullptr);
        if (!system_vfs)
            return false;
        // A copy keeps the system's other entry points, such as delete and access. It is static
        // because SQLite holds on to the pointer after registration.
        static sqlite3_vfs vfs = *system_vfs;
        vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + system_vfs->szOsFile;
        vfs.zName = "test-faults";
        vfs.pNext = nullptr;
        vfs.xOpen = x_open;
        return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    if (!installed)
        std::abort();
}

void watch_files(const std::filesystem::path& folder, FaultPlan plan)
{
    install_fault_vfs();
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    // Appending an empty part adds the separator: "/tmp/a" becomes "/tmp/a/", which does not match
    // "/tmp/ab/hub.db".
    w.folder = folder.empty() ? std::string() : (folder / "").string();
    // Must come before the plan is moved from in the next statement.
    w.before = plan.before ? std::make_shared<const std::function<void(std::uint64_t, FileOp)>>(plan.before) : nullptr;
    w.plan = std::move(plan);
    w.count = 0;
}

std::uint64_t counted_file_ops()
{
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    return w.count;
}

} // namespace vindo::test
