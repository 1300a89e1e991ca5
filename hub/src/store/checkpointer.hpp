#pragma once

#include "store/db.hpp"
#include "util/error.hpp"

namespace vindo {

// Moves the copying of the write-ahead log into the database file off the writer. A thread with
// a connection of its own copies what has been committed once the log holds `frames` pages
// (SQLite's own default point), while writers go on committing, so no commit waits for a
// checkpoint. Without it (a database in memory, or a log not in WAL mode) the writer
// checkpoints as SQLite does by default.
Result<void> start_checkpointer(Db& db, int frames = 1000);
// Stops the thread (before the connections close); the writer checkpoints itself from then on.
void stop_checkpointer(const Db* db);
// Changes the point at which the log is copied (an import raises it while it writes).
void set_checkpoint_frames(Db& db, int frames);
// The point at which the log is copied now.
int checkpoint_frames(Db& db);

} // namespace vindo
