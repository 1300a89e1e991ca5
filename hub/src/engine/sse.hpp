#pragma once
// Incremental decoder of server-sent event streams ("text/event-stream"): bytes in whatever
// chunks the network delivers, complete events out. It knows nothing of what events mean.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

namespace vindo::engine {

struct SseEvent {
    std::string event;
    std::string data;

    bool operator==(const SseEvent&) const = default;
};

// An event as the decoder hands it on: both views are valid only during the call that receives
// them (they point into the chunk being fed or into the decoder's own buffers).
struct SseEventView {
    std::string_view event;
    std::string_view data;
};

// The largest event: the line being received plus the data gathered so far.
inline constexpr std::size_t kSseEventLimit = 64u * 1024 * 1024;

// One per response body, owned by its reader. Between calls only the unfinished line and the
// event being assembled are kept; within a call an event whose lines all lie in the chunk is
// handed on without being copied.
struct SseDecoder {
    std::string line;
    // The earlier parts of a line too long for one block, joined at its end into a text of its
    // size: a buffer grown by doubling would hold the line twice while it moves.
    std::vector<std::string> line_blocks;
    std::size_t blocks_size = 0;
    // The data lines of the event being assembled, already joined with line feeds.
    std::string data;
    bool has_data = false;
    std::string event_name;
    // Sum over the data lines of their length plus one.
    std::size_t pending_size = 0;
    bool after_cr = false;
    bool first_line_seen = false;
    // What a reader needs to resume the stream elsewhere: the last "id" field seen (it outlives
    // the event that carried it) and the reconnection delay of the last valid "retry" field.
    std::string last_event_id;
    std::optional<std::uint64_t> retry_ms;
};

// Receives each completed event; returning false stops the decoding at once (the decoder is then
// left in the middle of the chunk and must not be fed again).
class SseEventSink {
public:
    // The callable must outlive the call it is passed to (a lambda written in the call does).
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>,
                 SseEventSink> && std::is_invocable_r_v<bool, std::remove_reference_t<F>&, const SseEventView&>)
        SseEventSink(F&& f) // NOLINT(google-explicit-constructor): passed as a plain callable
        : target_(static_cast<const void*>(std::addressof(f)))
        , call_([](const void* t, const SseEventView& e) -> bool {
            using Target = std::remove_reference_t<F>;
            return (*const_cast<Target*>(static_cast<const Target*>(t)))(e);
        })
    {
    }

    bool operator()(const SseEventView& e) const { return call_(target_, e); }

private:
    const void* target_;
    bool (*call_)(const void*, const SseEventView&);
};

// Consumes `bytes` and hands each event they complete to `sink` as soon as its blank line is
// read, in stream order. Returns the error text, or an empty string on success or when the sink
// stopped. On error the events before the faulty line have already been handed on; the stream
// must then be abandoned. An event not ended by an empty line before the body ends is never
// handed on.
std::string decode_sse(SseDecoder& decoder, std::string_view bytes, SseEventSink sink);

// Consumes all of `bytes` and returns copies of the events they complete, in stream order. On
// error the events of this call are dropped and the text says why; the stream must then be
// abandoned.
tl::expected<std::vector<SseEvent>, std::string> feed_sse(SseDecoder& decoder, std::string_view bytes);

// Same, appending to `out`; returns the error text, or an empty string on success. The events
// this call appended are removed again on error.
std::string feed_sse_into(SseDecoder& decoder, std::string_view bytes, std::vector<SseEvent>& out);

} // namespace vindo::engine
