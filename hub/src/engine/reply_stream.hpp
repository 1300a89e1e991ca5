#pragma once
// The body of a streamed reply taken chunk by chunk: server-sent events decoded, their JSON data
// applied to the reply being assembled, and the pieces handed on as they come.

#include <functional>
#include <string_view>

#include "engine/reply.hpp"
#include "engine/sse.hpp"

namespace vindo::engine {

using DeltaSink = std::function<void(ReplyDelta)>;

// Feeds one chunk of the body; an error, or true once the reply is done (the rest of the chunk
// is then left unread). The events before an error in the chunk have already been applied.
Result<bool> take_reply_chunk(
    SseDecoder& decoder, ReplyAssembler& assembler, std::string_view chunk, const DeltaSink& deltas);

} // namespace vindo::engine
