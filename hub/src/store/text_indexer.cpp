#include "store/text_indexer.hpp"

#include "store/db.hpp"
#include "store/search.hpp"
#include "util/log.hpp"

namespace vindo {

namespace {

void run_indexer(const std::shared_ptr<Db>& db, TextIndexer& indexer)
{
    for (;;) {
        auto indexed = index_pending_texts(*db);
        if (!indexed)
            log_line("search index", indexed.error().message);
        std::unique_lock lock(indexer.mutex);
        if (indexer.stopping)
            break;
        indexer.wake.wait_for(lock, indexer.delay, [&] { return indexer.stopping; });
    }
    // What the last rows before the stop marked is indexed before the hub closes.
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

void stop_text_indexer(TextIndexer& indexer)
{
    {
        std::lock_guard lock(indexer.mutex);
        indexer.stopping = true;
    }
    indexer.wake.notify_all();
    if (indexer.thread.joinable() && indexer.thread.get_id() != std::this_thread::get_id())
        indexer.thread.join();
}

} // namespace vindo
