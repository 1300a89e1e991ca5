#pragma once
// The background indexer of search text: indexes the rows marked by their commits in batches,
// shortly after they commit, so a burst of appends pays for the full-text index once per batch
// instead of once per row. Its first pass at start catches up the rows a crash left marked.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace vindo {

struct Db;

struct TextIndexer {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
    // How long a marked row may wait for its batch.
    std::chrono::milliseconds delay { 250 };
    // The longest wait after failures in a row.
    std::chrono::milliseconds longest_wait { 30000 };
    ~TextIndexer();
};

// Starts the indexer's thread on `db` (a started indexer is left as it is).
void start_text_indexer(std::shared_ptr<Db> db, TextIndexer& indexer);
// Indexes what is still marked, then ends the thread and waits for it.
void stop_text_indexer(TextIndexer& indexer);

} // namespace vindo
