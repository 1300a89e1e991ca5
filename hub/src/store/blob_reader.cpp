#include "store/blob_reader.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace vindo {

namespace {

// What append_to reads at a time: well inside the cache, few enough calls into SQLite.
constexpr std::size_t kPieceBytes = 64 * 1024;

} // namespace

BlobReader::BlobReader(DbConn& conn, const char* table, const char* column)
    : conn_(conn)
    , table_(table)
    , column_(column)
{
}

BlobReader::~BlobReader()
{
    if (blob_)
        sqlite3_blob_close(blob_);
}

Result<std::size_t> BlobReader::open(std::int64_t rowid)
{
    // Opening compiles a statement; moving an open handle to another row does not.
    const int rc = blob_ ? sqlite3_blob_reopen(blob_, rowid)
                         : sqlite3_blob_open(conn_.raw(), "main", table_, column_, rowid, 0, &blob_);
    if (rc != SQLITE_OK) {
        // A failed move leaves the handle unusable but still to be closed.
        if (blob_)
            sqlite3_blob_close(blob_);
        blob_ = nullptr;
        return fail(storage_error(conn_.last_error()));
    }
    return static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
}

std::size_t BlobReader::size() const
{
    return blob_ ? static_cast<std::size_t>(sqlite3_blob_bytes(blob_)) : 0;
}

Result<void> BlobReader::append_to(std::string& out)
{
    if (!blob_)
        return fail(storage_error("no row is open"));
    const std::size_t n = static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
    const std::size_t at = out.size();
    // Through a small buffer rather than into `out` grown first: growing a string fills the new
    // part with zeros, one more pass over a value of tens of megabytes before the read overwrites
    // it, while the piece stays in the cache between its read and its copy.
    out.reserve(at + n);
    char piece[kPieceBytes];
    for (std::size_t done = 0; done < n;) {
        const std::size_t take = std::min(n - done, sizeof piece);
        if (sqlite3_blob_read(blob_, piece, static_cast<int>(take), static_cast<int>(done)) != SQLITE_OK) {
            out.resize(at);
            return fail(storage_error(conn_.last_error()));
        }
        out.append(piece, take);
        done += take;
    }
    return {};
}

Result<void> BlobReader::read_at(std::size_t offset, char* out, std::size_t n)
{
    if (!blob_)
        return fail(storage_error("no row is open"));
    if (n > 0 && sqlite3_blob_read(blob_, out, static_cast<int>(n), static_cast<int>(offset)) != SQLITE_OK)
        return fail(storage_error(conn_.last_error()));
    return {};
}

} // namespace vindo
