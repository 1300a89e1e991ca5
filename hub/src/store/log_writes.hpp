#pragma once
// The file layer the hub's connections open hub.db with: the system's own, except for the
// writes into the write-ahead log.

#include <cstddef>

struct sqlite3_file;

namespace vindo {

// The name of that layer, registered at the first call (null when it could not be, and the
// system's default layer serves). SQLite writes every page of a commit into the log as two writes
// of its own, a frame's header and the page; here the frames of one commit are gathered and reach
// the file together once the frame that ends the commit is written, before SQLite lets any other
// connection see the commit. What a commit wrote is in the file when it returns, as before.
const char* gathered_log_vfs();

// The room a log file of that layer keeps for the frames it gathers (0 for another file): what
// it holds in memory at most, whatever a transaction writes.
std::size_t gathered_log_room(sqlite3_file* log);

} // namespace vindo
