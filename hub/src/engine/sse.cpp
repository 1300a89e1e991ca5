#include "engine/sse.hpp"

#include <cstring>

#include "util/util.hpp"

namespace vindo::engine {

namespace {

constexpr const char* kInvalidUtf8 = "The stream contains invalid UTF-8";
constexpr const char* kTooLarge = "A stream event is too large";

// Most provider streams are ASCII apart from the model's text; skip ASCII runs quickly before
// handing the rest to the full check.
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

void interpret_line(SseDecoder& d, std::string_view line, std::vector<SseEvent>& out)
{
    if (!d.first_line_seen) {
        d.first_line_seen = true;
        while (line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3);
    }
    if (line.empty()) {
        if (d.has_data)
            out.push_back(SseEvent { d.event_name.empty() ? std::string("message") : d.event_name, std::move(d.data) });
        d.data.clear();
        d.has_data = false;
        d.event_name.clear();
        d.pending_size = 0;
        return;
    }
    if (line.front() == ':')
        return;
    std::string_view field = line;
    std::string_view value;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
    }
    if (field == "event") {
        d.event_name.assign(value);
    } else if (field == "data") {
        if (d.has_data)
            d.data.push_back('\n');
        d.data.append(value);
        d.has_data = true;
        d.pending_size += value.size() + 1;
    }
}

} // namespace

std::string feed_sse_into(SseDecoder& d, std::string_view bytes, std::vector<SseEvent>& out)
{
    const std::size_t first_new = out.size();
    auto failed = [&](const char* text) {
        out.resize(first_new);
        return std::string(text);
    };
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    // Next carriage return and line feed at or after p, found once and reused until passed.
    const char* next_cr = nullptr;
    const char* next_lf = nullptr;
    bool cr_known = false, lf_known = false;
    while (p < end) {
        if (d.after_cr) {
            d.after_cr = false;
            if (*p == '\n') {
                ++p;
                continue;
            }
        }
        if (!cr_known || (next_cr && next_cr < p)) {
            next_cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
            cr_known = true;
        }
        if (!lf_known || (next_lf && next_lf < p)) {
            next_lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            lf_known = true;
        }
        const char* stop = end;
        if (next_cr)
            stop = next_cr;
        if (next_lf && next_lf < stop)
            stop = next_lf;
        const std::size_t run = static_cast<std::size_t>(stop - p);
        // The limit holds after every byte; within a line the sum only grows, so checking the
        // whole run at once fails exactly when the byte-by-byte check would.
        if (d.line.size() + run + d.pending_size > kSseEventLimit)
            return failed(kTooLarge);
        if (stop == end) {
            d.line.append(p, run);
            break;
        }
        std::string_view line;
        if (d.line.empty()) {
            line = std::string_view(p, run);
        } else {
            d.line.append(p, run);
            line = d.line;
        }
        d.after_cr = (*stop == '\r');
        p = stop + 1;
        if (!line_is_utf8(line))
            return failed(kInvalidUtf8);
        interpret_line(d, line, out);
        d.line.clear();
    }
    return {};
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
