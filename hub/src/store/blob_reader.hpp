#pragma once
// Reads one column's stored bytes of a row by its rowid straight into the caller's buffer, page by
// page, without SQLite first gathering them into a value of its own: a long value costs one copy
// rather than two. Reads in the connection's open read, so it sees what the statement beside it
// sees.

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/db.hpp"

struct sqlite3_blob;

namespace vindo {

class BlobReader {
public:
    // `table` and `column` are names of our own schema, never outside text.
    BlobReader(DbConn& conn, const char* table, const char* column);
    ~BlobReader();
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;

    // Moves to the row with this rowid; its value's size in bytes.
    Result<std::size_t> open(std::int64_t rowid);
    // The open row's value's size in bytes (0 when none is open).
    std::size_t size() const;
    // Appends the whole value of the open row to `out`.
    Result<void> append_to(std::string& out);
    // Copies `n` bytes of the open row's value from `offset` on into `out`, so a long value can be
    // read a piece at a time.
    Result<void> read_at(std::size_t offset, char* out, std::size_t n);

private:
    DbConn& conn_;
    const char* table_;
    const char* column_;
    sqlite3_blob* blob_ = nullptr;
};

} // namespace vindo
