#include "engine/reply_stream.hpp"

namespace vindo::engine {

Result<bool> take_reply_chunk(SseDecoder& decoder, ReplyAssembler& assembler, std::string_view chunk,
    std::vector<SseEvent>& events, const DeltaSink& deltas)
{
    events.clear();
    std::string err = feed_sse_into(decoder, chunk, events);
    if (!err.empty())
        return fail("provider_stream", err);
    for (const auto& ev : events) {
        if (ev.data == "[DONE]")
            continue;
        auto parsed = parse_json(ev.data);
        if (!parsed)
            return fail("provider_stream", "The provider sent an event that is not JSON");
        auto applied = apply_response_event(assembler, *parsed);
        if (!applied) {
            // A failed reply may still have used tokens: its usage is charged like any other.
            if (deltas && !assembler.usage.is_null())
                deltas(UsageDelta { assembler.usage });
            return fail(applied.error());
        }
        auto& produced = *applied;
        if (deltas)
            for (auto& d : produced)
                deltas(std::move(d));
        if (assembler.done)
            return true;
    }
    return false;
}

} // namespace vindo::engine
