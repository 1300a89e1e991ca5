#pragma once
// The assembled context of the chats that work, kept between model requests: it grows by the
// rows appended since, re-reads the rows changed since (the writers report them after their
// commit), and is read again whole when what it rests on changed (a checkpoint, the keep point,
// a seed or the chats a seed stands for). Always the list a fresh read_model_context gives.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/rows.hpp"

namespace vindo {

// open_database gives each database its cache and takes it back when the database goes; a
// database without one reads the whole context every time.
void attach_context_cache(Db& db);
void detach_context_cache(const Db* db);

// The chat's model context; a shared list the caller must not change.
Result<std::shared_ptr<const std::vector<Row>>> read_model_context_cached(Db& db, const std::string& chat_id);

// What a reader made of the leading rows of a chat's kept context and keeps beside it (the engine
// keeps the request items it made of them), so the next read only adds what the rows after them
// make. It goes when the list is read whole again or a change reaches its first `rests_on` rows.
struct ContextDerived {
    virtual ~ContextDerived() = default;
    std::size_t rests_on = 0;
};

struct KeptContext {
    std::shared_ptr<const std::vector<Row>> rows;
    // Handed to one reader at a time (taken out of the cache); null when none fits these rows.
    std::unique_ptr<ContextDerived> derived;
};

Result<KeptContext> read_kept_context(Db& db, const std::string& chat_id);
// Gives `derived` back to the chat's list when that list is still `basis` (the list it was made of).
void keep_context_derived(Db& db, const std::string& chat_id, const std::shared_ptr<const std::vector<Row>>& basis,
    std::unique_ptr<ContextDerived> derived);

// After a committed change of the chat's rows at `from_seq` or later (not needed for appends).
void note_rows_changed(Db& db, const std::string& chat_id, std::int64_t from_seq);
// After a change that may touch any chat (a chat removed, seeds rewritten).
void forget_contexts(Db& db);

} // namespace vindo
