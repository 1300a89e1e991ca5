#include "store/text_indexer.hpp"

#include <algorithm>

#include "store/db.hpp"
#include "store/search.hpp"
#include "util/log.hpp"

namespace vindo {

namespace {

void run_indexer(const std::shared_ptr<Db>& db, TextIndexer& indexer)
{
    // A failure that repeats (a full disk) is tried, and logged, ever less often: the wait doubles
    // with each failure in a row, up to a limit, and is back to the usual once a batch succeeds.
    std::chrono::milliseconds wait = indexer.delay;
    auto stopped = [&] {
        std::lock_guard lock(indexer.mutex);
        return indexer.stopping && !indexer.index_the_rest;
    };
    for (;;) {
        auto indexed = index_pending_texts(*db, nullptr, stopped);
        if (indexed) {
            if (wait != indexer.delay)
                log_line("search index", "indexing works again");
            wait = indexer.delay;
        } else {
            log_line(
                "search index", indexed.error().message + " (trying again in " + std::to_string(wait.count()) + " ms)");
        }
        std::unique_lock lock(indexer.mutex);
        if (indexer.stopping)
            break;
        indexer.wake.wait_for(lock, wait, [&] { return indexer.stopping; });
        if (!indexed)
            wait = std::min(wait * 2, std::max(indexer.delay, indexer.longest_wait));
    }
    // Only a stop that asked for it waits for the rest: a long backlog would hold up the end of
    // the process, and the next start's first pass indexes it.
    if (stopped())
        return;
    auto last = index_pending_texts(*db);
    if (!last)
        log_line("search index", last.error().message);
}

} // namespace

TextIndexer::~TextIndexer()
{
    stop_text_indexer(*this);
}

void start_text_indexer(std::shared_ptr<Db> db, TextIndexer& indexer)
{
    std::lock_guard lock(indexer.mutex);
    if (indexer.thread.joinable() || indexer.stopping)
        return;
    indexer.thread = std::thread([db = std::move(db), &indexer] { run_indexer(db, indexer); });
}

void stop_text_indexer(TextIndexer& indexer, bool index_the_rest)
{
    {
        std::lock_guard lock(indexer.mutex);
        // A stop asked once already decides; the destructor's stop never asks for more.
        if (!indexer.stopping)
            indexer.index_the_rest = index_the_rest;
        indexer.stopping = true;
    }
    indexer.wake.notify_all();
    if (indexer.thread.joinable() && indexer.thread.get_id() != std::this_thread::get_id())
        indexer.thread.join();
}

} // namespace vindo
