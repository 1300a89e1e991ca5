#include "engine/sse.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(VINDO_SSE_PORTABLE_SCAN)
#include <emmintrin.h>
#define VINDO_SSE_SCAN_SSE2 1
#endif

#include "util/util.hpp"

namespace vindo::engine {

namespace {

constexpr const char* kInvalidUtf8 = "The stream contains invalid UTF-8";
constexpr const char* kTooLarge = "A stream event is too large";

// The first carriage return or line feed in [p, end), or end. Sets `wide` to the first byte at
// or above 0x80 before it, if there is one: a line without such a byte is ASCII and needs no
// further UTF-8 check. One pass over the bytes does both, a block at a time.
const char* find_line_end(const char* p, const char* const end, const char*& wide)
{
    wide = nullptr;
#if defined(VINDO_SSE_SCAN_SSE2)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto stops
            = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
        auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (stops) {
            const int at = std::countr_zero(stops);
            high &= (1u << at) - 1;
            if (high && !wide)
                wide = p + std::countr_zero(high);
            return p + at;
        }
        if (high && !wide)
            wide = p + std::countr_zero(high);
        p += 16;
    }
#else
    // Eight bytes to a word. The lowest flagged byte of the zero-byte test is exact (only bytes
    // above a real match can be flagged falsely), which is all that is used.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::big)
            w = __builtin_bswap64(w);
        const std::uint64_t a = w ^ (ones * '\n');
        const std::uint64_t b = w ^ (ones * '\r');
        const std::uint64_t stops = (((a - ones) & ~a) | ((b - ones) & ~b)) & highs;
        std::uint64_t high = w & highs;
        if (stops) {
            const int at = std::countr_zero(stops) / 8;
            high &= (std::uint64_t { 1 } << (at * 8)) - 1;
            if (high && !wide)
                wide = p + std::countr_zero(high) / 8;
            return p + at;
        }
        if (high && !wide)
            wide = p + std::countr_zero(high) / 8;
        p += 8;
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\r')
            return p;
        if (c >= 0x80 && !wide)
            wide = p;
    }
    return end;
}

// A line put together across chunks: skip its ASCII runs quickly before the full check.
bool line_is_utf8(std::string_view s)
{
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL)
            break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i == n || is_utf8(s.substr(i));
}

// Buffers that grew past this for one long event are let go once it is over, rather than held
// for the rest of the stream: a long reply's final events carry its whole text.
constexpr std::size_t kKeptCapacity = 1 << 20;

void let_go_if_large(std::string& buffer)
{
    if (buffer.capacity() > kKeptCapacity)
        std::string().swap(buffer);
    else
        buffer.clear();
}

// Appends to the unfinished line: past a block, the line goes on in a new one.
void add_to_line(SseDecoder& d, const char* p, std::size_t n)
{
    if (d.line.capacity() >= kKeptCapacity && d.line.size() + n > d.line.capacity()) {
        d.blocks_size += d.line.size();
        d.line_blocks.push_back(std::move(d.line));
        d.line = std::string();
        d.line.reserve(std::max(kKeptCapacity, n));
    }
    d.line.append(p, n);
}

// The whole line in `line` once it has ended, each block let go of as soon as it is copied.
void join_line(SseDecoder& d)
{
    if (d.line_blocks.empty())
        return;
    std::string whole;
    whole.reserve(d.blocks_size + d.line.size());
    for (std::string& block : d.line_blocks) {
        whole.append(block);
        std::string().swap(block);
    }
    whole.append(d.line);
    d.line.swap(whole);
    d.line_blocks.clear();
    d.blocks_size = 0;
}

// One call's view of the event being assembled. Its name and data point into the chunk while
// they lie there whole (nothing is copied), else into the decoder's own buffers; what still
// points into the chunk when the call ends is copied into the decoder.
struct Pass {
    SseDecoder& d;
    SseEventSink sink;
    std::string_view name;
    std::string_view data;
    bool name_in_chunk = false;
    bool data_in_chunk = false;

    void keep()
    {
        if (name_in_chunk)
            d.event_name.assign(name);
        if (data_in_chunk)
            d.data.assign(data);
        name_in_chunk = data_in_chunk = false;
    }
};

// An "id" with a NUL is ignored; a "retry" counts only when it is all ASCII digits.
void remember_resume_field(SseDecoder& d, std::string_view field, std::string_view value)
{
    if (field == "id") {
        if (value.find('\0') == std::string_view::npos)
            d.last_event_id.assign(value);
        return;
    }
    if (value.empty())
        return;
    std::uint64_t ms = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return;
        // A delay past a day is as good as never; it only has to stay a number.
        ms = std::min<std::uint64_t>(ms * 10 + static_cast<std::uint64_t>(c - '0'), 86'400'000);
    }
    d.retry_ms = ms;
}

// `in_chunk`: the line lies in the chunk being fed, so views of it last until the call ends;
// otherwise it is the decoder's line buffer, reused for the next line.
// Returns false when the sink asked to stop.
bool interpret_line(Pass& s, std::string_view line, bool in_chunk)
{
    SseDecoder& d = s.d;
    if (!d.first_line_seen) [[unlikely]] {
        d.first_line_seen = true;
        while (line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3);
    }
    if (line.empty()) {
        bool go = true;
        if (d.has_data)
            go = s.sink(SseEventView { s.name.empty() ? std::string_view("message") : s.name, s.data });
        let_go_if_large(d.data);
        d.has_data = false;
        d.event_name.clear();
        d.pending_size = 0;
        s.name = {};
        s.data = {};
        s.name_in_chunk = s.data_in_chunk = false;
        return go;
    }
    if (line.front() == ':')
        return true;
    bool is_data = false;
    bool is_event = false;
    std::string_view value;
    // The two fields that matter come first; any other line takes the general path.
    if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
        is_data = true;
        value = line.substr(5);
    } else if (line.size() >= 6 && std::memcmp(line.data(), "event:", 6) == 0) {
        is_event = true;
        value = line.substr(6);
    } else {
        std::string_view field = line;
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            field = line.substr(0, colon);
            value = line.substr(colon + 1);
        }
        is_data = field == "data";
        is_event = field == "event";
        if (field == "id" || field == "retry") {
            if (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            remember_resume_field(d, field, value);
            return true;
        }
    }
    if (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    if (is_event) {
        if (in_chunk) {
            s.name = value;
            s.name_in_chunk = true;
        } else {
            d.event_name.assign(value);
            s.name = d.event_name;
            s.name_in_chunk = false;
        }
    } else if (is_data) {
        if (!d.has_data) {
            d.has_data = true;
            if (in_chunk) {
                s.data = value;
                s.data_in_chunk = true;
            } else if (value.size() > kKeptCapacity && line.data() == d.line.data()) {
                // A long line gathered from several chunks becomes the data as it lies, its field
                // name cut off in place, rather than being copied.
                const auto at = static_cast<std::size_t>(value.data() - d.line.data());
                const std::size_t size = value.size();
                d.data.swap(d.line);
                d.data.erase(0, at);
                d.data.resize(size);
                s.data = d.data;
            } else {
                d.data.assign(value);
                s.data = d.data;
            }
        } else {
            // A second data line: from here on the event's data is joined in the buffer.
            if (s.data_in_chunk) {
                d.data.assign(s.data);
                s.data_in_chunk = false;
            }
            d.data.push_back('\n');
            d.data.append(value);
            s.data = d.data;
        }
        d.pending_size += value.size() + 1;
    }
    return true;
}

} // namespace

std::string decode_sse(SseDecoder& d, std::string_view bytes, SseEventSink sink)
{
    Pass s { d, sink, d.event_name, d.has_data ? std::string_view(d.data) : std::string_view() };
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        if (d.after_cr) {
            d.after_cr = false;
            if (*p == '\n') {
                ++p;
                continue;
            }
        }
        const char* wide;
        const char* const stop = find_line_end(p, end, wide);
        const auto run = static_cast<std::size_t>(stop - p);
        // The limit holds after every byte; within a line the sum only grows, so checking the
        // whole run at once fails exactly when the byte-by-byte check would.
        if (d.blocks_size + d.line.size() + run + d.pending_size > kSseEventLimit) {
            s.keep();
            return kTooLarge;
        }
        if (stop == end) {
            add_to_line(d, p, run);
            break;
        }
        d.after_cr = (*stop == '\r');
        bool go;
        if (d.line.empty() && d.line_blocks.empty()) {
            // A line has no CR or LF inside, so a multi-byte character never crosses its ends.
            if (wide && !is_utf8(std::string_view(wide, static_cast<std::size_t>(stop - wide)))) {
                s.keep();
                return kInvalidUtf8;
            }
            go = interpret_line(s, std::string_view(p, run), true);
        } else {
            add_to_line(d, p, run);
            join_line(d);
            if (!line_is_utf8(d.line)) {
                s.keep();
                return kInvalidUtf8;
            }
            go = interpret_line(s, d.line, false);
            let_go_if_large(d.line);
        }
        p = stop + 1;
        if (!go)
            break;
    }
    s.keep();
    return {};
}

std::string feed_sse_into(SseDecoder& d, std::string_view bytes, std::vector<SseEvent>& out)
{
    const std::size_t first_new = out.size();
    std::string err = decode_sse(d, bytes, [&](const SseEventView& e) {
        out.push_back(SseEvent { std::string(e.event), std::string(e.data) });
        return true;
    });
    if (!err.empty())
        out.resize(first_new);
    return err;
}

tl::expected<std::vector<SseEvent>, std::string> feed_sse(SseDecoder& decoder, std::string_view bytes)
{
    std::vector<SseEvent> events;
    std::string err = feed_sse_into(decoder, bytes, events);
    if (!err.empty())
        return tl::unexpected<std::string>(std::move(err));
    return events;
}

} // namespace vindo::engine
