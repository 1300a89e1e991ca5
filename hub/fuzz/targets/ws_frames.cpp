// The WebSocket frame reader fed with a client's byte stream.
//
// What must hold:
// - the messages (and the failure that ends the stream) are the same whether the stream arrives
//   in one piece, byte by byte or cut at random points;
// - a text message is well-formed UTF-8 (checked against an independent validator);
// - every message read again after it is encoded as the client would send it (masked, possibly
//   fragmented) and as the server sends it (unmasked) comes out the same;
// - a single unmasked frame that the reader accepts re-encodes to the very same bytes;
// - the in-place read of a small text frame gives the reader's first message and length, or
//   leaves the bytes exactly as they were.

#include "server/ws_frames.hpp"
#include "support.hpp"
#include "util/util.hpp"

namespace {

using vindo::server::FrameReader;
using vindo::server::WsMessage;

struct Outcome {
    std::vector<WsMessage> messages;
    std::size_t consumed = 0; // bytes taken up to and including the ending message
    std::size_t first_end = 0; // bytes taken up to and including the first message
    bool ended = false; // a close or a failure ended the stream
};

bool same(const WsMessage& a, const WsMessage& b)
{
    return a.kind == b.kind && a.data == b.data && a.close_code == b.close_code && a.error == b.error;
}

bool same(const Outcome& a, const Outcome& b)
{
    if (a.messages.size() != b.messages.size() || a.ended != b.ended)
        return false;
    for (std::size_t i = 0; i < a.messages.size(); ++i)
        if (!same(a.messages[i], b.messages[i]))
            return false;
    return !a.ended || a.consumed == b.consumed;
}

// Feeds the pieces the way the connection loop does: after each message it goes on with the rest
// of the piece, and it stops at a close or a failure.
Outcome read_all(const std::vector<std::string_view>& pieces, bool masked, std::size_t max_message)
{
    FrameReader reader;
    reader.expect_masked = masked;
    reader.max_message = max_message;
    Outcome out;
    for (auto piece : pieces) {
        std::size_t pos = 0;
        while (pos < piece.size()) {
            std::optional<WsMessage> message;
            std::size_t used = vindo::server::feed_frames(reader, piece.data() + pos, piece.size() - pos, message);
            FUZZ_CHECK(used <= piece.size() - pos);
            pos += used;
            out.consumed += used;
            if (!message) {
                FUZZ_CHECK(pos == piece.size());
                continue;
            }
            out.messages.push_back(std::move(*message));
            if (out.messages.size() == 1)
                out.first_end = out.consumed;
            auto kind = out.messages.back().kind;
            if (kind == WsMessage::Kind::Close || kind == WsMessage::Kind::Failure) {
                out.ended = true;
                return out;
            }
        }
    }
    return out;
}

std::uint8_t opcode_of(WsMessage::Kind kind)
{
    switch (kind) {
    case WsMessage::Kind::Text:
        return 1;
    case WsMessage::Kind::Binary:
        return 2;
    case WsMessage::Kind::Ping:
        return 9;
    case WsMessage::Kind::Pong:
        return 10;
    default:
        return 8;
    }
}

// A client frame: masked with `key`, the length in its shortest form.
std::string client_frame(bool fin, std::uint8_t opcode, std::string_view payload, std::uint32_t key)
{
    std::string frame = vindo::server::encode_frame(opcode, payload);
    std::size_t header = frame.size() - payload.size();
    if (!fin)
        frame[0] = static_cast<char>(frame[0] & 0x7f);
    frame[1] = static_cast<char>(frame[1] | 0x80);
    char mask[4] = { static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
        static_cast<char>(key) };
    std::string out = frame.substr(0, header);
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    return out;
}

void check_round_trip(const Outcome& read, std::string_view input)
{
    fuzz::SplitMix rng { fuzz::hash_of(input, 7) };
    std::string client, server;
    std::vector<WsMessage> expected;
    for (const auto& m : read.messages) {
        if (m.kind == WsMessage::Kind::Failure || m.kind == WsMessage::Kind::Close)
            break;
        std::uint8_t opcode = opcode_of(m.kind);
        std::string_view data = m.data;
        server += vindo::server::encode_frame(opcode, data);
        auto key = static_cast<std::uint32_t>(rng.next());
        if (opcode < 8 && data.size() > 1 && rng.next() % 2) {
            // A ping between the fragments is read first, the message once its last part is in.
            std::size_t cut = 1 + rng.next() % (data.size() - 1);
            client += client_frame(false, opcode, data.substr(0, cut), key);
            client += client_frame(true, 9, "between", key);
            expected.push_back(WsMessage { WsMessage::Kind::Ping, "between", std::nullopt, {} });
            client += client_frame(true, 0, data.substr(cut), key);
        } else {
            client += client_frame(true, opcode, data, key);
        }
        expected.push_back(m);
        if (m.kind == WsMessage::Kind::Pong)
            expected.back().data.clear();
    }
    auto again = read_all(fuzz::random_pieces(client, 3), true, vindo::server::kMaxWsMessage);
    FUZZ_CHECK(!again.ended && again.consumed == client.size());
    FUZZ_CHECK(again.messages.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        FUZZ_CHECK(same(again.messages[i], expected[i]));
    auto served = read_all(fuzz::random_pieces(server, 4), false, vindo::server::kMaxWsMessage);
    FUZZ_CHECK(!served.ended && served.consumed == server.size());
    FUZZ_CHECK(served.messages.size() == read.messages.size() - (read.ended ? 1 : 0));
    for (std::size_t i = 0; i < served.messages.size(); ++i)
        FUZZ_CHECK(same(served.messages[i], read.messages[i]));
}

void check_in_place(const Outcome& whole, std::string_view input, std::size_t max_message)
{
    FrameReader reader;
    reader.expect_masked = true;
    reader.max_message = max_message;
    std::string bytes(input);
    std::size_t used = 0;
    auto text = vindo::server::take_small_text(reader, bytes.data(), bytes.size(), used);
    if (!text) {
        FUZZ_CHECK(bytes == input);
        return;
    }
    FUZZ_CHECK(!whole.messages.empty() && whole.messages[0].kind == WsMessage::Kind::Text);
    FUZZ_CHECK(whole.messages[0].data == *text && whole.first_end == used);
}

void check_stream(std::string_view input, bool masked, std::size_t max_message)
{
    Outcome whole = read_all({ input }, masked, max_message);
    FUZZ_CHECK(same(whole, read_all(fuzz::byte_pieces(input), masked, max_message)));
    FUZZ_CHECK(same(whole, read_all(fuzz::random_pieces(input, 1), masked, max_message)));
    FUZZ_CHECK(same(whole, read_all(fuzz::random_pieces(input, 2), masked, max_message)));
    for (const auto& m : whole.messages) {
        if (m.kind == WsMessage::Kind::Text)
            FUZZ_CHECK(fuzz::utf8_ok(m.data));
        if (m.kind == WsMessage::Kind::Ping)
            FUZZ_CHECK(m.data.size() <= 125);
        if (m.kind == WsMessage::Kind::Text || m.kind == WsMessage::Kind::Binary)
            FUZZ_CHECK(m.data.size() <= max_message);
        if (m.kind == WsMessage::Kind::Failure)
            FUZZ_CHECK(!m.error.empty());
    }
    if (masked && max_message == vindo::server::kMaxWsMessage)
        check_round_trip(whole, input);
    if (masked)
        check_in_place(whole, input, max_message);

    // One whole unmasked frame in its shortest form re-encodes to the same bytes.
    if (!masked && !whole.messages.empty() && whole.first_end == input.size()) {
        const auto& m = whole.messages[0];
        auto b0 = static_cast<unsigned char>(input[0]);
        if ((m.kind == WsMessage::Kind::Text || m.kind == WsMessage::Kind::Binary || m.kind == WsMessage::Kind::Ping)
            && (b0 & 0x80)) {
            std::string again = vindo::server::encode_frame(b0 & 0x0f, m.data);
            bool shortest = (static_cast<unsigned char>(input[1]) & 0x7f) == static_cast<unsigned char>(again[1]);
            if (shortest)
                FUZZ_CHECK(again == input);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = fuzz::as_text(data, size);
    FUZZ_CHECK(vindo::is_utf8(input) == fuzz::utf8_ok(input));
    check_stream(input, true, vindo::server::kMaxWsMessage);
    check_stream(input, false, vindo::server::kMaxWsMessage);
    // A small limit reaches the size checks of single frames and of assembled messages.
    check_stream(input, true, 64);
    return 0;
}
