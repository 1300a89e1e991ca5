/*
 * Turns a WebSocket byte stream into messages and builds the frames sent back. feed_frames walks a
 * FrameReader through its stages (header, extended length, mask, payload), and finish_frame then
 * yields a message or adds the piece to the open fragmented one. All progress lives in the reader,
 * so input may be cut at any byte and the next call resumes there. A payload that needs a large
 * buffer pauses the walk until the caller has used take_buffer and give_buffer or simply feeds
 * again. take_small_text bypasses the stages for short whole texts and leaves the reader's state
 * alone.
 */
#include "server/ws_frames.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/util.hpp"

namespace vindo::server {

namespace {

WsMessage failure(std::string message)
{
    WsMessage m;
    m.kind = WsMessage::Kind::Failure;
    m.error = std::move(message);
    return m;
}

// Unmasks `n` bytes that stand `offset` bytes into their frame's payload, eight at a time: the
// bytes of a large message pass through here as they arrive.
void unmask(char* p, std::size_t n, const std::uint8_t (&mask)[4], std::size_t offset)
{
    // Steps byte by byte until the payload position is a multiple of 4, so the words below start
    // at mask[0]. With offset 6, two bytes take mask[2] and mask[3] first.
    std::size_t i = 0;
    for (; i < n && ((offset + i) & 3) != 0; ++i)
        p[i] = static_cast<char>(p[i] ^ mask[(offset + i) & 3]);
    std::uint32_t half;
    std::memcpy(&half, mask, 4);
    // The key twice over. Key and data are both loaded with memcpy in the host's own byte order,
    // so the result is the same on either endianness.
    const std::uint64_t word_mask = (static_cast<std::uint64_t>(half) << 32) | half;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        word ^= word_mask;
        std::memcpy(p + i, &word, 8);
    }
    for (; i < n; ++i)
        p[i] = static_cast<char>(p[i] ^ mask[(offset + i) & 3]);
}

// Text when the opcode is 1, checked as UTF-8 unless the reader leaves a message of its size to
// its owner; Binary for 2.
WsMessage message_of(const FrameReader& r, std::uint8_t opcode, std::string bytes)
{
    // A binary message goes through text_message whatever its size, as it has no UTF-8 check to
    // put off.
    if (opcode != 1 || bytes.size() < r.unchecked_from)
        return text_message(opcode, std::move(bytes));
    WsMessage m;
    m.kind = WsMessage::Kind::Text;
    m.unchecked = true;
    m.data = std::move(bytes);
    return m;
}

// The frame is complete: turn it into a message, or keep assembling.
std::optional<WsMessage> finish_frame(FrameReader& r)
{
    bool fin = (r.header[0] & 0x80) != 0;
    std::uint8_t opcode = r.header[0] & 0x0f;
    // The reader is reset before the opcode is looked at, so each message returned leaves it at
    // the start of the next header.
    std::string payload = std::move(r.payload);
    r.payload.clear();
    const bool into_fragment = std::exchange(r.into_fragment, false);
    r.stage = FrameReader::Stage::Header;
    r.header_have = 0;
    r.extended_have = 0;
    r.mask_have = 0;
    // Control frames return without touching the fragment fields: a ping between two pieces leaves
    // the fragmented message open.
    switch (opcode) {
    case 8: {
        WsMessage m;
        m.kind = WsMessage::Kind::Close;
        // The code is big-endian: 0x03 0xE8 gives 1000. A shorter payload leaves close_code empty,
        // and any reason text after the code is dropped.
        if (payload.size() >= 2)
            m.close_code = static_cast<std::uint16_t>(
                (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
        return m;
    }
    case 9: {
        WsMessage m;
        m.kind = WsMessage::Kind::Ping;
        m.data = std::move(payload);
        return m;
    }
    case 10: {
        WsMessage m;
        m.kind = WsMessage::Kind::Pong;
        return m;
    }
    case 1:
    case 2:
        if (r.fragment_open)
            return failure("new data frame inside a fragmented message");
        if (!fin) {
            // Continuations carry opcode 0, so the type of the first piece is kept for the message
            // they complete.
            r.fragment_open = true;
            r.fragment_opcode = opcode;
            r.fragment = std::move(payload);
            return std::nullopt;
        }
        return message_of(r, opcode, std::move(payload));
    case 0:
        if (!r.fragment_open)
            return failure("continuation without a message");
        if (!into_fragment)
            r.fragment += payload;
        if (!fin)
            return std::nullopt;
        {
            std::string whole = std::move(r.fragment);
            r.fragment.clear();
            r.fragment_open = false;
            return message_of(r, r.fragment_opcode, std::move(whole));
        }
    default:
        return failure("unknown opcode");
    }
}

// The length is known: check it against the limits before any payload is taken.
std::optional<WsMessage> length_known(FrameReader& r)
{
    std::uint8_t opcode = r.header[0] & 0x0f;
    if (opcode >= 8 && (!(r.header[0] & 0x80) || r.length >= 126))
        return failure("control frames must be whole and at most 125 bytes");
    // Testing the length alone first keeps the sum from wrapping. With 40,000,000 bytes assembled,
    // a further 11,000,000 exceed the default limit of 50,331,648.
    if (r.length > r.max_message || r.length + r.fragment.size() > r.max_message)
        return failure("message too large");
    r.stage = FrameReader::Stage::Mask;
    return std::nullopt;
}

} // namespace

std::size_t feed_frames(FrameReader& r, const char* data, std::size_t size, std::optional<WsMessage>& out)
{
    std::size_t used = 0;
    while (true) {
        switch (r.stage) {
        case FrameReader::Stage::Header: {
            if (used == size)
                return used;
            r.header[r.header_have++] = static_cast<std::uint8_t>(data[used++]);
            if (r.header_have < 2)
                continue;
            if (r.header[0] & 0x70) {
                out = failure("reserved bits set without an extension");
                return used;
            }
            bool masked = (r.header[1] & 0x80) != 0;
            if (masked != r.expect_masked) {
                out = failure("client frame not masked");
                return used;
            }
            std::uint8_t len7 = r.header[1] & 0x7f;
            if (len7 < 126) {
                r.length = len7;
                if (auto f = length_known(r)) {
                    out = std::move(f);
                    return used;
                }
            } else {
                // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes.
                r.extended_need = len7 == 126 ? 2 : 8;
                r.extended_have = 0;
                r.stage = FrameReader::Stage::ExtendedLength;
            }
            continue;
        }
        case FrameReader::Stage::ExtendedLength: {
            if (used == size)
                return used;
            r.extended[r.extended_have++] = static_cast<std::uint8_t>(data[used++]);
            if (r.extended_have < r.extended_need)
                continue;
            // Most significant byte first: 0x01 0x2C gives 300.
            std::uint64_t len = 0;
            for (std::size_t i = 0; i < r.extended_need; ++i)
                len = (len << 8) | r.extended[i];
            if (r.extended_need == 8 && (len >> 63)) {
                out = failure("frame length has its top bit set");
                return used;
            }
            r.length = len;
            if (auto f = length_known(r)) {
                out = std::move(f);
                return used;
            }
            continue;
        }
        case FrameReader::Stage::Mask: {
            // A reader that expects no mask passes through this stage without consuming a byte.
            if (r.expect_masked) {
                if (used == size)
                    return used;
                r.mask[r.mask_have++] = static_cast<std::uint8_t>(data[used++]);
                if (r.mask_have < 4)
                    continue;
            }
            r.stage = FrameReader::Stage::Payload;
            // Settled once per frame, since the payload may arrive over several calls and each
            // must append to the same buffer.
            r.into_fragment = (r.header[0] & 0x0f) == 0 && r.fragment_open;
            r.payload.clear();
            std::string& into = r.into_fragment ? r.fragment : r.payload;
            r.payload_start = into.size();
            const std::size_t need = into.size() + static_cast<std::size_t>(r.length);
            // The stage is already Payload, so the next call goes on from there; the header and
            // mask bytes count as consumed.
            if (need > into.capacity() && need > r.buffer_off_lane_from) {
                r.buffer_wanted = need;
                return used;
            }
            into.reserve(need);
            continue;
        }
        case FrameReader::Stage::Payload: {
            std::string& into = r.into_fragment ? r.fragment : r.payload;
            // A caller that does not grow the buffer itself has it grown here.
            if (std::exchange(r.buffer_wanted, 0) > into.capacity())
                into.reserve(into.size() + static_cast<std::size_t>(r.length));
            const std::size_t have = into.size() - r.payload_start;
            // Never reads past this frame: with length 10, 4 bytes held and 20 left in the input,
            // it takes 6 and leaves 14 for the next frame.
            const std::size_t take = std::min(static_cast<std::size_t>(r.length) - have, size - used);
            into.append(data + used, take);
            used += take;
            // Only the new bytes are unmasked, as a second pass would mask them again. The key's
            // phase counts from this frame's payload, not from the start of the fragment.
            if (r.expect_masked)
                unmask(into.data() + r.payload_start + have, take, r.mask, have);
            // An empty payload passes this test at once, so its frame completes without waiting
            // for more input.
            if (have + take < r.length)
                return used;
            if (auto m = finish_frame(r)) {
                out = std::move(m);
                return used;
            }
            continue;
        }
        }
    }
}

// The bytes must come back unchanged because the Payload stage derives its progress from the
// buffer's size less payload_start.
std::string take_buffer(FrameReader& r)
{
    return std::move(r.into_fragment ? r.fragment : r.payload);
}

void give_buffer(FrameReader& r, std::string grown)
{
    (r.into_fragment ? r.fragment : r.payload) = std::move(grown);
    r.buffer_wanted = 0;
}

std::optional<std::string_view> take_small_text(
    const FrameReader& reader, char* data, std::size_t size, std::size_t& used)
{
    // With a header begun or a fragment open, the data would not start a message of its own. Six
    // bytes are the 2-byte header and the mask.
    if (reader.stage != FrameReader::Stage::Header || reader.header_have != 0 || reader.fragment_open
        || !reader.expect_masked || size < 6)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // FIN, no reserved bits, text; masked, with a 7-bit length.
    if (bytes[0] != 0x81 || (bytes[1] & 0x80) == 0)
        return std::nullopt;
    const std::size_t length = bytes[1] & 0x7f;
    if (length >= 126 || size < 6 + length || length > reader.max_message)
        return std::nullopt;
    const unsigned char mask[4] = { bytes[2], bytes[3], bytes[4], bytes[5] };
    char* payload = data + 6;
    // The bytes' union: a text of ASCII alone needs no further look to be UTF-8.
    unsigned char seen = 0;
    const auto unmask = [&] {
        for (std::size_t i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(static_cast<unsigned char>(payload[i]) ^ mask[i & 3]);
            payload[i] = static_cast<char>(byte);
            seen |= byte;
        }
    };
    unmask();
    std::string_view text(payload, length);
    if ((seen & 0x80) != 0 && !is_utf8(text)) {
        // XOR with the same key undoes itself, so this restores the masked bytes for feed_frames,
        // which then reports the UTF-8 failure.
        unmask();
        return std::nullopt;
    }
    // The returned view points into the caller's buffer and lasts only as long as those bytes stay
    // in place.
    used = 6 + length;
    return text;
}

WsMessage text_message(std::uint8_t opcode, std::string bytes)
{
    WsMessage m;
    if (opcode == 1) {
        if (!is_utf8(bytes))
            return failure("text message is not UTF-8");
        m.kind = WsMessage::Kind::Text;
    } else {
        // Every opcode but 1 ends here, so callers pass only 1 or 2.
        m.kind = WsMessage::Kind::Binary;
    }
    m.data = std::move(bytes);
    return m;
}

// The length forms must agree with frame_header_size, which callers use to tell whether a frame
// was written whole. A payload of 300 bytes gives 126, 0x01, 0x2C after the first byte.
std::string frame_header(std::uint8_t opcode, std::size_t n)
{
    std::string frame;
    frame.reserve(10);
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
    if (n <= 125) {
        frame.push_back(static_cast<char>(n));
    } else if (n <= 65535) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>((n >> 8) & 0xff));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i)
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    return frame;
}

std::string encode_frame(std::uint8_t opcode, std::string_view payload)
{
    std::string frame = frame_header(opcode, payload.size());
    frame.append(payload);
    return frame;
}

std::string websocket_accept_key(std::string_view key)
{
    std::string text(key);
    // The fixed GUID from RFC 6455, which a client appends to its own key to check the answer; it
    // must match to the letter.
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return base64_encode(sha1(text));
}

} // namespace vindo::server
