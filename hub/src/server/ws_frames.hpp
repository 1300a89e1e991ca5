#pragma once
// WebSocket framing (RFC 6455), server side: the accept key, a resumable frame reader fed with the
// bytes of the stream, and the frames the server writes (never masked, never fragmented).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vindo::server {

constexpr std::size_t kMaxWsMessage = 50'331'648; // 48 MiB

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct WsMessage {
    enum class Kind { Text, Binary, Ping, Pong, Close, Failure };
    Kind kind = Kind::Failure;
    std::string data; // text, binary or ping payload
    std::optional<std::uint16_t> close_code;
    std::string error; // the failure's message
    // A text not yet checked as UTF-8 (see FrameReader::unchecked_from): its reader checks it.
    bool unchecked = false;
};

// The reading state of one connection. Every byte handed to feed_frames is kept here until it is
// part of a message, so a read abandoned while waiting for more bytes loses nothing.
struct FrameReader {
    std::string fragment;
    bool fragment_open = false;
    std::uint8_t fragment_opcode = 0;
    std::size_t max_message = kMaxWsMessage;
    bool expect_masked = true;
    // A text message of at least this many bytes comes out unchecked: the check of tens of
    // megabytes takes long enough that the reader runs it where it holds up no one else.
    std::size_t unchecked_from = std::numeric_limits<std::size_t>::max();

    // Progress of the frame being read.
    enum class Stage { Header, ExtendedLength, Mask, Payload } stage = Stage::Header;
    std::uint8_t header[2] {};
    std::size_t header_have = 0;
    std::uint8_t extended[8] {};
    std::size_t extended_need = 0;
    std::size_t extended_have = 0;
    std::uint8_t mask[4] {};
    std::size_t mask_have = 0;
    std::uint64_t length = 0;
    std::string payload;
    // A frame whose payload needs a buffer of more than `buffer_off_lane_from` bytes stops the
    // reader before its payload, with `buffer_wanted` set to that size, until the caller has grown
    // the buffer (take_buffer, give_buffer) where a large allocation holds up no one else.
    std::size_t buffer_off_lane_from = std::numeric_limits<std::size_t>::max();
    std::size_t buffer_wanted = 0;
    // A continuation's bytes go straight onto `fragment` (from `payload_start` on), so a message
    // sent in pieces is not copied again when a piece ends.
    bool into_fragment = false;
    std::size_t payload_start = 0;

    // Bytes taken from the stream and not yet fed (owned by the socket reader).
    std::string input;
    std::size_t input_pos = 0;
    // The last read left the socket empty (it returned less than it could take).
    bool input_drained = false;
};

// Feeds bytes to the reader. Returns how many were consumed; stops after the first complete
// message or failure, which it stores in `out`. A failure leaves the reader unusable.
std::size_t feed_frames(FrameReader& reader, const char* data, std::size_t size, std::optional<WsMessage>& out);

// The buffer the reader wants grown (see FrameReader::buffer_wanted), moved out with its bytes;
// give it back with at least that capacity and the same bytes.
std::string take_buffer(FrameReader& reader);
void give_buffer(FrameReader& reader, std::string grown);

// The common case read in place: when `reader` stands between messages and `data` starts with a
// whole unfragmented text frame of at most 125 bytes whose payload is UTF-8, its payload unmasked
// where it lies, with `used` moved past the frame. Otherwise nothing, with `data` as it was, for
// feed_frames to read.
std::optional<std::string_view> take_small_text(
    const FrameReader& reader, char* data, std::size_t size, std::size_t& used);

// Text when the opcode is 1 and the bytes are UTF-8, Binary for 2, else the UTF-8 failure.
WsMessage text_message(std::uint8_t opcode, std::string bytes);

// A whole server frame: FIN set, no mask, the shortest length form.
std::string encode_frame(std::uint8_t opcode, std::string_view payload);
// The bytes of such a frame that come before its payload of `size` bytes.
std::string frame_header(std::uint8_t opcode, std::size_t size);
// The length of that header.
constexpr std::size_t frame_header_size(std::size_t size)
{
    return size <= 125 ? 2 : size <= 65535 ? 4 : 10;
}

std::string websocket_accept_key(std::string_view key);

} // namespace vindo::server
