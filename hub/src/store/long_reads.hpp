#pragma once
// Reads that may hold a reader for long: a page of a reply of megabytes. They keep off the last
// reader, so that however many clients read long pages at once, the short reads of every other
// client find a reader free instead of queueing behind a long read's copy.

#include "store/db.hpp"

namespace vindo {

// lease_reader among the readers but the last: the lowest free healthy one, else a wait for one of
// them in turn. Under NoReaderWait, a read that would wait fails at once with ("busy", ...).
Result<SlotLease> lease_long_reader(Db& db);

// with_reader for a read that may hold its reader for long.
template <class F> auto with_long_reader(Db& db, F&& query) -> decltype(query(std::declval<DbConn&>()))
{
    auto lease = lease_long_reader(db);
    if (!lease)
        return fail(std::move(lease).error());
    return query(lease->conn());
}

} // namespace vindo
