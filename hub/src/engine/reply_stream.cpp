#include "engine/reply_stream.hpp"

#include <optional>

#include "util/json_stream.hpp"

namespace vindo::engine {

Result<bool> take_reply_chunk(
    SseDecoder& decoder, ReplyAssembler& assembler, std::string_view chunk, const DeltaSink& deltas)
{
    std::optional<ApiError> failure;
    bool done = false;
    // Each event is applied as it is decoded, straight from the chunk; the parsed JSON and the
    // deltas keep their own copies of what they need.
    std::string err = decode_sse(decoder, chunk, [&](const SseEventView& ev) {
        if (ev.data == "[DONE]")
            return true;
        // A long reply's last events each repeat its whole text, which the reply holds already.
        const std::string* held = held_reply_text(assembler);
        std::string* repeat = nullptr;
        auto parsed = held && ev.data.size() > held->size() ? parse_json_repeating(ev.data, *held, repeat)
                                                            : parse_json(ev.data);
        if (!parsed) {
            failure = ApiError { "provider_stream", "The provider sent an event that is not JSON" };
            return false;
        }
        auto applied = apply_response_event(assembler, std::move(*parsed), repeat);
        if (!applied) {
            // A failed reply may still have used tokens: its usage is charged like any other.
            if (deltas && !assembler.usage.is_null())
                deltas(UsageDelta { assembler.usage });
            failure = std::move(applied.error());
            return false;
        }
        if (deltas)
            for (auto& d : *applied)
                deltas(std::move(d));
        done = assembler.done;
        return !done;
    });
    if (failure)
        return fail(std::move(*failure));
    if (done)
        return true;
    if (!err.empty())
        return fail("provider_stream", err);
    return false;
}

} // namespace vindo::engine
