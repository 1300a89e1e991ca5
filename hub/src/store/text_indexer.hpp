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
    // Set with `stopping` when the stop waits for every marked row to be indexed.
    bool index_the_rest = false;
    std::thread thread;
    // How long a marked row may wait for its batch.
    std::chrono::milliseconds delay { 250 };
    // The longest wait after failures in a row.
    std::chrono::milliseconds longest_wait { 30000 };
    ~TextIndexer();
};

// Starts the indexer's thread on `db` (a started indexer is left as it is).
void start_text_indexer(std::shared_ptr<Db> db, TextIndexer& indexer);
// Ends the thread and waits for it: the batch under way ends at its next row, and what is still
// marked stays marked, for the next start's first pass (and found by search meanwhile), so that a
// stop does not wait for a long backlog. With `index_the_rest`, everything marked is indexed first.
void stop_text_indexer(TextIndexer& indexer, bool index_the_rest = false);

} // namespace vindo
