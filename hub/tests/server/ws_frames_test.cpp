// The frame reader fed at every split point, the limits decided from headers, the frames the
// server writes and the accept key.

#include <gtest/gtest.h>

#include "server/ws_frames.hpp"

using namespace vindo::server;

namespace {

// Builds one frame as a client sends it. The first byte goes in unchanged, so a test picks the
// final bit, reserved bits and opcode itself: 0x81 is a whole text, 0x01 the first fragment of
// one. An announced length replaces only the number in the header; the payload stays as given,
// which lets a test claim a huge size without allocating it.
std::string client_frame(std::uint8_t first, const std::string& payload, bool masked = true,
    std::optional<std::uint64_t> announced = std::nullopt)
{
    std::string f;
    f.push_back(static_cast<char>(first));
    std::uint64_t n = announced.value_or(payload.size());
    char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // The shortest length form that fits is used, with the mask bit on top of the first length
    // byte. A length of 300 becomes 0x80 | 126 followed by 0x01 0x2c, while 65536 needs the
    // eight-byte form.
    if (n <= 125) {
        f.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
    } else if (n <= 65535) {
        f.push_back(static_cast<char>(mask_bit | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(mask_bit | 127));
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    const unsigned char key[4] = { 0x37, 0xfa, 0x21, 0x3d };
    if (masked)
        f.append(reinterpret_cast<const char*>(key), 4);
    // The key index counts from the start of this payload, so masking begins again at key[0] in
    // each frame of a fragmented message.
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return f;
}

// With `as_connection`, fed as a connection feeds a large message: the reader leaves every text
// unchecked and asks for every payload's buffer, which the feeder grows and checks itself.
std::vector<WsMessage> feed_in_pieces(const std::string& bytes, std::size_t split, bool as_connection = false)
{
    FrameReader reader;
    if (as_connection) {
        reader.unchecked_from = 0;
        reader.buffer_off_lane_from = 0;
    }
    std::vector<WsMessage> out;
    std::size_t pos = 0;
    // Feeds up to an absolute offset. The position and the reader outlive the call, so a second
    // call resumes in the middle of a frame if the split fell there. False means a failure was
    // recorded and nothing more may be fed.
    auto feed = [&](std::size_t end) {
        while (pos < end) {
            std::optional<WsMessage> m;
            // One call hands back at most one message and reports how many bytes it used, so a
            // piece that holds several frames takes several turns of the loop.
            pos += feed_frames(reader, bytes.data() + pos, end - pos, m);
            if (reader.buffer_wanted) {
                // The size is copied before the buffer is taken out, so it can't depend on what
                // that call does to the reader. The grown buffer goes back before the next bytes
                // are fed.
                const std::size_t wanted = reader.buffer_wanted;
                std::string grown = take_buffer(reader);
                grown.reserve(wanted);
                give_buffer(reader, std::move(grown));
            }
            // The text check must come before the message is stored: it replaces an unchecked text
            // with its checked result, which is a Failure for bad UTF-8, and the test below for
            // Failure has to see that.
            if (m && m->unchecked)
                m = text_message(1, std::move(m->data));
            if (m) {
                out.push_back(std::move(*m));
                if (out.back().kind == WsMessage::Kind::Failure)
                    return false;
            }
        }
        return true;
    };
    // Splits at 0 and at the full size leave one of the two calls with nothing to do. After a
    // failure the second call is skipped, so the failure stays the last message.
    if (feed(std::min(split, bytes.size())))
        feed(bytes.size());
    return out;
}

// Flattens the messages into one string so that a single comparison covers their number, order and
// content. A pong's payload and a close's reason text are left out, so no case checks them.
std::string describe(const std::vector<WsMessage>& messages)
{
    std::string s;
    for (const auto& m : messages) {
        switch (m.kind) {
        case WsMessage::Kind::Text:
            s += "text:" + m.data;
            break;
        case WsMessage::Kind::Binary:
            s += "binary:" + m.data;
            break;
        case WsMessage::Kind::Ping:
            s += "ping:" + m.data;
            break;
        case WsMessage::Kind::Pong:
            s += "pong";
            break;
        case WsMessage::Kind::Close:
            s += "close:" + (m.close_code ? std::to_string(*m.close_code) : std::string("none"));
            break;
        case WsMessage::Kind::Failure:
            s += "fail:" + m.error;
            break;
        }
        s += "|";
    }
    return s;
}

struct Case {
    // Becomes part of the generated test name, so it has to be unique and free of spaces and
    // punctuation.
    const char* name;
    std::string bytes;
    std::string expected;
};

std::vector<Case> cases()
{
    // At 300 bytes this needs the two-byte length form. Its slices in OddFragments give payloads
    // of 38, 131 and 11 bytes, none a multiple of four, so a mask position carried over from the
    // previous frame would garble the text.
    std::string medium(300, 'm');
    return {
        { "Text", client_frame(0x81, "hello"), "text:hello|" },
        { "Medium", client_frame(0x82, medium), "binary:" + medium + "|" },
        { "FragmentsWithPingBetween",
            client_frame(0x01, "one ") + client_frame(0x89, "p") + client_frame(0x00, "two ")
                + client_frame(0x80, "three"),
            "ping:p|text:one two three|" },
        { "CloseWithCode", client_frame(0x88, std::string("\x03\xe9reason", 8)), "close:1001|" },
        { "CloseOneByte", client_frame(0x88, "x"), "close:none|" },
        { "Pong", client_frame(0x8a, "abc"), "pong|" },
        { "InvalidUtf8", client_frame(0x81, "\xc3\x28"), "fail:text message is not UTF-8|" },
        { "Unmasked", client_frame(0x81, "hi", false), "fail:client frame not masked|" },
        { "Reserved", client_frame(0xc1, "hi"), "fail:reserved bits set without an extension|" },
        { "FragmentedPing", client_frame(0x09, "p"), "fail:control frames must be whole and at most 125 bytes|" },
        { "LongPing", client_frame(0x89, std::string(126, 'p')),
            "fail:control frames must be whole and at most 125 bytes|" },
        { "UnknownOpcode", client_frame(0x83, "x"), "fail:unknown opcode|" },
        { "OpcodeEleven", client_frame(0x8b, "x"), "fail:unknown opcode|" },
        { "Continuation", client_frame(0x80, "x"), "fail:continuation without a message|" },
        { "DataInsideFragment", client_frame(0x01, "a") + client_frame(0x81, "b"),
            "fail:new data frame inside a fragmented message|" },
        { "TooLarge", client_frame(0x81, "", true, kMaxWsMessage + 1).substr(0, 10), "fail:message too large|" },
        { "TopBit", client_frame(0x82, "", true, 0x8000000000000000ull).substr(0, 10),
            "fail:frame length has its top bit set|" },
        { "Ping125", client_frame(0x89, std::string(125, 'q')), "ping:" + std::string(125, 'q') + "|" },
        // Pieces of odd sizes, each masked from its own start; a character split between two.
        { "OddFragments",
            client_frame(0x01, medium.substr(0, 37) + "\xc3") + client_frame(0x00, "\xa9" + medium.substr(0, 130))
                + client_frame(0x80, medium.substr(0, 11)),
            "text:" + medium.substr(0, 37) + "\xc3\xa9" + medium.substr(0, 130) + medium.substr(0, 11) + "|" },
        { "InvalidUtf8InPieces", client_frame(0x01, medium) + client_frame(0x80, "\xc3"),
            "fail:text message is not UTF-8|" },
    };
}

class FrameReading : public ::testing::TestWithParam<Case> { };

TEST_P(FrameReading, EverySplitPointGivesTheSameMessages)
{
    const auto& c = GetParam();
    for (bool as_connection : { false, true })
        for (std::size_t split = 0; split <= c.bytes.size(); ++split)
            ASSERT_EQ(describe(feed_in_pieces(c.bytes, split, as_connection)), c.expected)
                << "split at " << split << (as_connection ? ", fed as the connection feeds a large message" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReading, ::testing::ValuesIn(cases()), [](const auto& info) { return std::string(info.param.name); });

TEST(FrameLimits, ExactLimitIsAcceptedAndFragmentsCount)
{
    // A header announcing exactly the limit passes the check and waits for its payload.
    FrameReader reader;
    // The 14 bytes are the full header: 2, then 8 of length, then 4 of mask key.
    auto header = client_frame(0x81, "", true, kMaxWsMessage).substr(0, 14);
    std::optional<WsMessage> m;
    EXPECT_EQ(feed_frames(reader, header.data(), header.size(), m), header.size());
    EXPECT_FALSE(m);

    // Two fragments of 30 MiB: the second header is refused.
    FrameReader two;
    // The state is set by hand as if a 30 MiB text fragment had already arrived. The next header
    // announces 31,457,280 bytes more, and the refusal must come from the sum, 62,914,560, before
    // any of that payload is fed.
    two.fragment_open = true;
    two.fragment_opcode = 1;
    two.fragment.assign(30u << 20, 'a');
    auto second = client_frame(0x80, "", true, 30u << 20).substr(0, 14);
    std::optional<WsMessage> m2;
    feed_frames(two, second.data(), second.size(), m2);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->error, "message too large");
}

TEST(ServerFrames, LengthForms)
{
    // The sizes sit on both sides of each change of length form. Server frames carry no mask, so
    // the header has no key bytes and the length byte keeps its top bit clear.
    struct Form {
        std::size_t size;
        std::size_t header;
        unsigned char len_byte;
    } forms[] = { { 125, 2, 125 }, { 126, 4, 126 }, { 65535, 4, 126 }, { 65536, 10, 127 } };
    for (const auto& f : forms) {
        auto frame = encode_frame(1, std::string(f.size, 'x'));
        EXPECT_EQ(frame.size(), f.size + f.header) << f.size;
        EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
        EXPECT_EQ(static_cast<unsigned char>(frame[1]), f.len_byte) << f.size;
    }
    // The close code travels high byte first: 0x03 0xe8 is 1000.
    auto close = encode_frame(8, std::string("\x03\xe8", 2));
    EXPECT_EQ(close, std::string("\x88\x02\x03\xe8", 4));
}

TEST(AcceptKey, RfcSample)
{
    // A client compares this value with its own result and drops the handshake on any difference,
    // so the match must be exact.
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

} // namespace

namespace {

// A frame read in place gives the message feed_frames gives; a frame it leaves is left untouched.
TEST(SmallTextInPlace, AgreesWithTheFrameReader)
{
    // 0xc3 opens a two-byte character, but 0x28 can't continue one.
    const std::string bad_utf8 = "\xc3\x28";
    const std::string long_text(126, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
    } cases[] = {
        { "small text", client_frame(0x81, R"({"rid":1,"op":"hello"})") + client_frame(0x89, "p"), true },
        { "empty text", client_frame(0x81, ""), true },
        { "125 bytes", client_frame(0x81, std::string(125, 'y')), true },
        { "UTF-8 past ASCII", client_frame(0x81, "{\"op\":\"h\xc3\xa9\"}"), true },
        { "not UTF-8", client_frame(0x81, bad_utf8), false },
        { "not UTF-8 after ASCII", client_frame(0x81, "ok" + bad_utf8), false },
        { "126 bytes", client_frame(0x81, long_text), false },
        { "first fragment", client_frame(0x01, "part"), false },
        { "binary", client_frame(0x82, "bin"), false },
        { "ping", client_frame(0x89, "p"), false },
        { "reserved bit", client_frame(0xc1, "x"), false },
        { "unmasked", client_frame(0x81, "x", false), false },
        { "cut short", client_frame(0x81, "hello").substr(0, 8), false },
    };
    for (const auto& c : cases) {
        // The call gets a writable copy, since reading in place may unmask the bytes where they
        // lie. The original is kept for the second reader and for the comparison.
        std::string bytes = c.bytes;
        FrameReader reader;
        std::size_t used = 0;
        auto text = take_small_text(reader, bytes.data(), bytes.size(), used);
        ASSERT_EQ(text.has_value(), c.taken) << c.name;
        std::optional<WsMessage> expected;
        FrameReader fresh;
        // The ordinary reader stops after its first message, so the byte counts can be compared.
        // In the first case both must report 28 (2 + 4 + 22) and leave the ping behind it unread.
        const std::size_t expected_used = feed_frames(fresh, c.bytes.data(), c.bytes.size(), expected);
        if (!c.taken) {
            // A refused frame must still be masked as it came, because the same bytes then have to
            // go through feed_frames.
            EXPECT_EQ(bytes, c.bytes) << c.name;
            continue;
        }
        ASSERT_TRUE(expected && expected->kind == WsMessage::Kind::Text) << c.name;
        EXPECT_EQ(std::string(*text), expected->data) << c.name;
        EXPECT_EQ(used, expected_used) << c.name;
    }
    // Between the frames of a message, or inside a frame, nothing is read in place.
    std::string whole = client_frame(0x81, "x");
    FrameReader open;
    std::optional<WsMessage> none;
    const std::string first = client_frame(0x01, "a");
    // The frame offered next is valid by itself, so only the open fragment in the reader can cause
    // the refusal.
    feed_frames(open, first.data(), first.size(), none);
    std::size_t used = 0;
    EXPECT_FALSE(take_small_text(open, whole.data(), whole.size(), used));
    FrameReader midway;
    // With one header byte consumed, the reader expects a length byte next, not the start of a
    // frame.
    feed_frames(midway, whole.data(), 1, none);
    EXPECT_FALSE(take_small_text(midway, whole.data(), whole.size(), used));
}

} // namespace
