/*
 * Turns raw pty bytes into valid UTF-8 and hands the text to the scrollback and the event bus.
 * Decoding keeps an unfinished trailing character in the caller's carry string, so the same carry
 * must be passed for each successive read of one stream, with a final call to flush it. Publishing
 * expects that decoded text and splits it into numbered events.
 */
#include "terminal/output.hpp"
#include "util/json.hpp"

namespace vindo::terminal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Decodes `data` into `out`; returns how many bytes at the end form an incomplete character
// (left undecoded), or 0 when everything was consumed.
std::size_t decode_into(std::string& out, std::string_view data, bool final)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        // Runs of ASCII are copied in one append, the cheap path for ordinary output.
        while (run < n && p[run] < 0x80)
            ++run;
        if (run > i) {
            out.append(data.substr(i, run - i));
            i = run;
            if (i == n)
                break;
        }
        unsigned char b = p[i];
        std::size_t needed = 0;
        // The narrowed bounds apply only to the second byte and are reset after it. They reject
        // overlong forms such as E0 80 80, surrogates, and values above U+10FFFF.
        unsigned char lower = 0x80, upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            if (b == 0xE0)
                lower = 0xA0;
            if (b == 0xED)
                upper = 0x9F; // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            if (b == 0xF0)
                lower = 0x90;
            if (b == 0xF4)
                upper = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < needed; ++k, ++j) {
            if (j >= n) {
                // For 61 E2 82 the letter is already in `out`, i is 1 and n is 3, so 2 bytes are
                // reported as held back.
                if (!final)
                    return n - i;
                out.append(kReplacement);
                return 0;
            }
            if (p[j] < lower || p[j] > upper) {
                ok = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
        }
        // With E2 82 41 the third byte fails, j stays on it, E2 82 becomes one replacement and 41
        // is then decoded as "A".
        if (ok)
            out.append(data.substr(i, j - i));
        else
            out.append(kReplacement); // the byte that broke the sequence starts the next one
        i = j;
    }
    return 0;
}

} // namespace

std::string decode_terminal_output(std::string& carry, std::string_view bytes, bool final)
{
    std::string out;
    if (carry.empty()) {
        out.reserve(bytes.size());
        std::size_t held = decode_into(out, bytes, final);
        if (held)
            carry.assign(bytes.substr(bytes.size() - held));
        return out;
    }
    std::string data = std::move(carry);
    // A moved-from string has an unspecified value, so it is emptied before it may be refilled
    // below.
    carry.clear();
    data.append(bytes);
    out.reserve(data.size());
    std::size_t held = decode_into(out, data, final);
    if (held)
        carry.assign(std::string_view(data).substr(data.size() - held));
    return out;
}

void publish_terminal_output(
    TerminalSession& session, const std::string& tab_id, std::string_view text, EventBus& events)
{
    while (!text.empty()) {
        std::size_t cut = std::min(text.size(), kMaxOutputEvent);
        // text[cut] would begin the next piece, so the cut moves back until that byte starts a
        // character. In valid UTF-8 this takes at most three steps, so the piece is never empty.
        if (cut < text.size())
            while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut])))
                --cut;
        std::string_view piece = text.substr(0, cut);
        text.remove_prefix(cut);

        std::lock_guard lock(session.state_mutex);
        TerminalState& s = session.state;
        // Set once and not reset here: after the first drop the scrollback no longer holds the
        // full output.
        if (s.scrollback.append(piece))
            s.truncated = true;
        ++s.seq;
        json payload = json::object();
        payload["data"] = std::string(piece);
        payload["seq"] = s.seq;
        payload["tabId"] = tab_id;
        publish_event(events, { "terminal" }, "terminal.output", std::move(payload));
    }
}

} // namespace vindo::terminal
