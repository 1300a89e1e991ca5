#pragma once
// Incremental decoder of server-sent event streams ("text/event-stream"): bytes in whatever
// chunks the network delivers, complete events out. It knows nothing of what events mean.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vindo::engine {

struct SseEvent {
    std::string event;
    std::string data;

    bool operator==(const SseEvent&) const = default;
};

// The largest event: the line being received plus the data gathered so far.
inline constexpr std::size_t kSseEventLimit = 64u * 1024 * 1024;

// One per response body, owned by its reader. Only the current line and the data of the event
// being assembled are kept.
struct SseDecoder {
    std::string line;
    // The data lines of the event being assembled, already joined with line feeds.
    std::string data;
    bool has_data = false;
    std::string event_name;
    // Sum over the data lines of their length plus one.
    std::size_t pending_size = 0;
    bool after_cr = false;
    bool first_line_seen = false;
};

// Consumes all of `bytes` and returns the events they complete, in stream order. On error the
// events of this call are dropped and the text says why; the stream must then be abandoned.
// An event not ended by an empty line before the body ends is never returned.
tl::expected<std::vector<SseEvent>, std::string> feed_sse(SseDecoder& decoder, std::string_view bytes);

// Same, appending to `out`; returns the error text, or an empty string on success. The events
// this call appended are removed again on error.
std::string feed_sse_into(SseDecoder& decoder, std::string_view bytes, std::vector<SseEvent>& out);

} // namespace vindo::engine
