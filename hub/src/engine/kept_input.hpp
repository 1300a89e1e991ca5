#pragma once
// The body of a chat's next model request made from its kept context: the items of the settled
// rows stay beside the context as text between requests, so a request dumps only the rows after
// them. The text is the one a fresh build of the whole context gives.

#include "engine/compaction.hpp"
#include "engine/provider.hpp"
#include "engine/request.hpp"
#include "store/context_cache.hpp"

namespace vindo::engine {

// Takes the settled items out of `kept`, moves them on and gives them back to the chat's kept
// context (unless it changed meanwhile). `request` is complete: its headers are set. The settled
// text is one of the pieces, shared with the kept context: it is never changed while a body
// still holds it (the next request then moves a copy on).
BodyPieces kept_request_body(Db& db, const std::string& chat_id, const ProviderRequest& request, KeptContext& kept);

// threshold_compaction_due on the kept context, its estimate moved on from what the last one found
// in the rows the settled items rest on. Call it before kept_request_body, which keeps it.
bool kept_threshold_compaction_due(const Connection& connection, const ProviderRequest& request,
    const std::string& chat_id, KeptContext& kept, bool automatic_failed);

} // namespace vindo::engine
