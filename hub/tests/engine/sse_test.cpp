/*
 * Tests the decoder of server-sent event streams in its two forms: feed_sse returns the finished
 * events of a call as copies, and decode_sse hands each event to a callback as views and stops
 * when the callback returns false. Both keep the unfinished part of the stream in an SseDecoder,
 * so one decoder must be fed the chunks of one stream in order. Some tests cut a stream up and
 * collect an Outcome through feed_chunks or stream_chunks; the others drive a decoder directly.
 */
#include <optional>

#include <gtest/gtest.h>

#include "engine/sse.hpp"

using namespace vindo::engine;

namespace {

struct SseCase {
    const char* name;
    std::string input;
    std::vector<SseEvent> events;
    std::string error; // empty: no error
};

struct Outcome {
    std::vector<SseEvent> events;
    std::string error;
};

// Each chunk is fed from a buffer that is scribbled over once the call returns, as a network
// buffer is reused: what the decoder keeps between calls must not point into it.
Outcome feed_chunks(const std::vector<std::string_view>& chunks)
{
    SseDecoder d;
    Outcome o;
    std::string buffer;
    for (auto c : chunks) {
        buffer.assign(c);
        auto r = feed_sse(d, buffer);
        buffer.assign(buffer.size(), 'Z');
        if (!r) {
            // Events of earlier calls stay in the outcome; the failing call returns only its
            // error, so what it had decoded is lost.
            o.error = r.error();
            return o;
        }
        o.events.insert(o.events.end(), r->begin(), r->end());
    }
    return o;
}

// The callback form of feed_chunks. It ends after stop_after events, by returning false from the
// callback, and copies each view before the buffer is overwritten. The default SIZE_MAX is never
// reached, so the whole stream is read.
Outcome stream_chunks(const std::vector<std::string_view>& chunks, std::size_t stop_after = SIZE_MAX)
{
    SseDecoder d;
    Outcome o;
    std::string buffer;
    for (auto c : chunks) {
        buffer.assign(c);
        o.error = decode_sse(d, buffer, [&](const SseEventView& e) {
            o.events.push_back(SseEvent { std::string(e.event), std::string(e.data) });
            return o.events.size() < stop_after;
        });
        buffer.assign(buffer.size(), 'Z');
        if (!o.error.empty() || o.events.size() >= stop_after)
            break;
    }
    return o;
}

class SseDecode : public testing::TestWithParam<SseCase> { };

// The same bytes give the same events however the network cuts them.
TEST_P(SseDecode, EverySplitPointGivesTheSameEvents)
{
    const auto& c = GetParam();
    std::string_view in = c.input;
    for (std::size_t i = 0; i <= in.size(); ++i) {
        // Two cuts at i and j make three chunks. Equal cuts and cuts at the ends give empty
        // chunks, which must change nothing.
        for (std::size_t j = i; j <= in.size(); ++j) {
            auto o = feed_chunks({ in.substr(0, i), in.substr(i, j - i), in.substr(j) });
            ASSERT_EQ(o.error, c.error) << "split at " << i << "," << j;
            // Events are not compared for a failing stream, as they depend on the cut: in
            // "invalid_utf8" the event "ok" is returned if it ends in an earlier chunk than the
            // bad bytes, and dropped if it shares their call.
            if (c.error.empty()) {
                ASSERT_EQ(o.events, c.events) << "split at " << i << "," << j;
            }
        }
    }
    // One byte per chunk parts every CR from its LF and cuts every character of several bytes.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.size(); ++i)
        bytes.push_back(in.substr(i, 1));
    auto o = feed_chunks(bytes);
    EXPECT_EQ(o.error, c.error);
    if (c.error.empty()) {
        EXPECT_EQ(o.events, c.events);
    }
}

const std::string kBom = "\xEF\xBB\xBF";

// The cases pin the rules of the format. CR, LF and CRLF each end one line; data lines are joined
// by a line feed, so two empty ones give "\n"; one space after the colon is dropped and a second
// is kept. An event without data is not handed on, and its name does not carry over. Byte order
// marks are dropped only at the very start: after a first line, one becomes part of the field
// name, so that field is ignored and no event comes.
INSTANTIATE_TEST_SUITE_P(Cases, SseDecode,
    testing::Values(SseCase { "two_data_lines", "data: a\ndata: b\n\n", { { "message", "a\nb" } }, "" },
        SseCase {
            "mixed_line_ends", "event: x\rdata:1\r\n\r\ndata: 2\n\r\n", { { "x", "1" }, { "message", "2" } }, "" },
        SseCase { "cr_cr_dispatches", "data: a\r\rdata: b\r\r", { { "message", "a" }, { "message", "b" } }, "" },
        SseCase { "crlf_is_one_line_end", "data: a\r\ndata: b\r\n\r\n", { { "message", "a\nb" } }, "" },
        SseCase { "leading_bom_dropped", kBom + kBom + "data: a\n\n", { { "message", "a" } }, "" },
        SseCase { "later_bom_kept", "\n" + kBom + "data: a\n\n", {}, "" },
        SseCase { "bom_then_comment", kBom + ": hi\ndata: x\n\n", { { "message", "x" } }, "" },
        SseCase { "space_after_colon", "data:v\n\ndata: v\n\ndata:  v\n\n",
            { { "message", "v" }, { "message", "v" }, { "message", " v" } }, "" },
        SseCase { "comments_and_event_only", ": c\nevent: e\n\ndata: d\n\n", { { "message", "d" } }, "" },
        SseCase { "field_without_colon", "data\ndata\n\n", { { "message", "\n" } }, "" },
        SseCase { "empty_event_clears_name", "event: e\nevent\ndata: x\n\n", { { "message", "x" } }, "" },
        SseCase { "other_fields_ignored", "id: 7\nretry: 10\nfoo: bar\ndata: x\n\n", { { "message", "x" } }, "" },
        SseCase { "multibyte_split", "data: h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n",
            { { "message", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" } }, "" },
        SseCase {
            "two_events_in_order", "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n", { { "a", "1" }, { "b", "2" } }, "" },
        // Lines longer than the scanner's blocks, with the line end and the wide bytes at
        // different places within them.
        SseCase { "long_lines",
            "event: response.output_text.delta\r\ndata: {\"delta\":\"caf\xC3\xA9 \xE2\x80\x94 0123456789\"}\r\n\r\n"
            "data: 0123456789abcdefghijklmnopqrstuvwxyz\xF0\x9F\x98\x80\n\n",
            { { "response.output_text.delta", "{\"delta\":\"caf\xC3\xA9 \xE2\x80\x94 0123456789\"}" },
                { "message", "0123456789abcdefghijklmnopqrstuvwxyz\xF0\x9F\x98\x80" } },
            "" },
        SseCase { "invalid_utf8_late_in_long_line", "data: 0123456789abcdefghijklmnopqrstuvwxyz\xC3\x28\n\n", {},
            "The stream contains invalid UTF-8" },
        SseCase { "unterminated_dropped", "data: a\n\ndata: b\n", { { "message", "a" } }, "" },
        SseCase { "invalid_utf8", "data: ok\n\ndata: \xC3\x28\n\n", {}, "The stream contains invalid UTF-8" },
        SseCase { "invalid_utf8_in_comment", ": \xFF\n", {}, "The stream contains invalid UTF-8" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SseDecode, AnEventWithinOneChunkIsHandedOnWithoutCopying)
{
    const std::string chunk = "event: delta\ndata: {\"a\":1}\n\ndata: x\ndata: y\n\n";
    const char* const begin = chunk.data();
    const char* const end = begin + chunk.size();
    // A view counts as inside when its whole range lies in the chunk's bytes, which shows that no
    // copy was made. The first event has a single line for each field, so both its views can point
    // there.
    auto inside = [&](std::string_view v) { return v.data() >= begin && v.data() + v.size() <= end; };
    std::vector<std::pair<bool, bool>> where;
    SseDecoder d;
    auto err = decode_sse(d, chunk, [&](const SseEventView& e) {
        where.emplace_back(inside(e.event), inside(e.data));
        return true;
    });
    EXPECT_EQ(err, "");
    // The joined data of the second event cannot lie in the chunk; its default name does not.
    EXPECT_EQ(where, (std::vector<std::pair<bool, bool>> { { true, true }, { false, false } }));
}

TEST(SseDecode, StreamingHandsOnWhatPrecedesAnErrorAndStopsWhenAsked)
{
    const std::string in = "data: a\n\ndata: b\n\ndata: \xC3\x28\n\ndata: c\n\n";
    // The second form cuts at 13: the 9 bytes of the whole first event and the 4 bytes "data" of
    // the next. Event a is therefore finished before the failing call, and event b within it.
    for (const auto& chunks : std::vector<std::vector<std::string_view>> {
             { in }, { std::string_view(in).substr(0, 13), std::string_view(in).substr(13) } }) {
        auto o = stream_chunks(chunks);
        EXPECT_EQ(o.error, "The stream contains invalid UTF-8");
        EXPECT_EQ(o.events, (std::vector<SseEvent> { { "message", "a" }, { "message", "b" } }));
        // The copying form drops the events of the failing call.
        auto copied = feed_chunks(chunks);
        EXPECT_EQ(copied.error, "The stream contains invalid UTF-8");
        EXPECT_EQ(copied.events.size(), chunks.size() == 1 ? 0u : 1u);
    }
    // Stopping after the first event is no error, although the bad bytes stand later in the same
    // chunk.
    auto stopped = stream_chunks({ in }, 1);
    EXPECT_EQ(stopped.error, "");
    EXPECT_EQ(stopped.events, (std::vector<SseEvent> { { "message", "a" } }));
}

TEST(SseDecode, EventsArriveWithTheChunkThatEndsThem)
{
    SseDecoder d;
    // The line is complete but the event is not: only an empty line ends it. That line comes first
    // in the next chunk, which then yields both events.
    auto r = feed_sse(d, "data: a\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    r = feed_sse(d, "\ndata: b\n\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
}

// A data line of megabytes that comes in many chunks (a long reply's final event) is handed on
// whole, alone or after a first data line, with a BOM before it or not, and the events after it are
// unharmed; the buffers it grew are let go once it is over.
TEST(SseDecode, LongLinesFromManyChunksComeWhole)
{
    std::string long_text;
    for (int i = 0; long_text.size() < 3'000'000; ++i)
        long_text += "piece " + std::to_string(i) + " ";
    const struct {
        const char* name;
        std::string stream;
        std::vector<SseEvent> events;
    } cases[] = {
        { "alone", "event: big\ndata: " + long_text + "\n\ndata: after\n\n",
            { { "big", long_text }, { "message", "after" } } },
        { "no space", "data:" + long_text + "\r\n\r\ndata: after\n\n",
            { { "message", long_text }, { "message", "after" } } },
        { "second line", "data: first\ndata: " + long_text + "\n\n", { { "message", "first\n" + long_text } } },
        { "after a bom",
            "\xEF\xBB\xBF"
            "data: "
                + long_text + "\n\n",
            { { "message", long_text } } },
    };
    for (const auto& c : cases)
        for (std::size_t size : { std::size_t { 65536 }, std::size_t { 100003 } }) {
            std::vector<std::string_view> chunks;
            for (std::size_t at = 0; at < c.stream.size(); at += size)
                chunks.push_back(std::string_view(c.stream).substr(at, size));
            for (const Outcome& o : { feed_chunks(chunks), stream_chunks(chunks) }) {
                EXPECT_EQ(o.error, "") << c.name;
                ASSERT_EQ(o.events.size(), c.events.size()) << c.name;
                for (std::size_t i = 0; i < c.events.size(); ++i) {
                    EXPECT_EQ(o.events[i].event, c.events[i].event) << c.name;
                    // Compared as a plain truth value, so that a failure does not print megabytes
                    // of text.
                    EXPECT_TRUE(o.events[i].data == c.events[i].data) << c.name << " event " << i;
                }
            }
        }
    SseDecoder d;
    const std::string stream = "data: " + long_text + "\n\n";
    for (std::size_t at = 0; at < stream.size(); at += 65536)
        ASSERT_TRUE(feed_sse(d, std::string_view(stream).substr(at, 65536)));
    // More than 3'000'000 bytes had to be gathered for the event, but once it has ended both
    // buffers together may hold at most 1 MiB.
    EXPECT_LE(d.line.capacity() + d.data.capacity(), std::size_t { 1 << 20 });
}

TEST(SseDecode, LineAtTheLimitPassesAndOneByteMoreFails)
{
    std::string big(kSseEventLimit, 'x');
    {
        // The line has no end yet, so the limit applies to what is still waiting and not just to
        // finished lines: exactly kSseEventLimit bytes pass, and the next byte fails.
        SseDecoder d;
        EXPECT_TRUE(feed_sse(d, big));
        auto r = feed_sse(d, "y");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "A stream event is too large");
    }
    {
        SseDecoder d;
        big.push_back('y');
        auto r = feed_sse(d, big);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "A stream event is too large");
    }
}

TEST(SseDecode, PendingDataCountsTowardsTheLimit)
{
    // Two data lines of half the limit each: the data plus its separators pass the limit while
    // the second line is still arriving.
    std::string half(kSseEventLimit / 2, 'x');
    SseDecoder d;
    ASSERT_TRUE(feed_sse(d, "data:" + half + "\n"));
    // The line by itself is within the limit, as the same one passed above; together with the half
    // already pending it goes over before any line end comes.
    auto r = feed_sse(d, "data:" + half);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "A stream event is too large");

    // A finished event releases its share of the limit.
    SseDecoder d2;
    ASSERT_TRUE(feed_sse(d2, "data:" + half + "\n\n"));
    auto r2 = feed_sse(d2, "data:" + half + "\n\n");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->size(), 1u);
}

} // namespace

// The last event id and the retry time belong to the decoder, not to an event, and take effect
// when their line ends: the last case has no empty line at all and still gives "z" and 7.
TEST(SseDecode, ResumeFieldsAreKeptAtEverySplitPoint)
{
    struct Case {
        const char* name;
        // One case holds a NUL and is built with its length of 16, as a plain C string would end
        // at the NUL.
        std::string input;
        std::string last_id;
        // Unset when no valid retry line came. A value that is not all digits leaves the earlier
        // one, so 250 survives "1.5", "x" and an empty value.
        std::optional<std::uint64_t> retry;
    } cases[] = {
        { "priming event", "id: event-1\nretry: 500\ndata: \n\n", "event-1", 500 },
        { "id outlives its event", "id: a\ndata: x\n\ndata: y\n\n", "a", std::nullopt },
        { "later id wins, empty id clears", "id: a\n\nid\n\n", "", std::nullopt },
        { "id with NUL ignored", std::string("id: a\n\nid: b\0c\n\n", 16), "a", std::nullopt },
        { "retry must be digits", "retry: 250\nretry: 1.5\nretry: x\nretry:\n\n", "", 250 },
        { "no space after colon", "id:z\nretry:7\n", "z", 7 },
    };
    for (const auto& c : cases) {
        std::string_view in = c.input;
        for (std::size_t i = 0; i <= in.size(); ++i) {
            SseDecoder d;
            ASSERT_TRUE(feed_sse(d, in.substr(0, i))) << c.name;
            ASSERT_TRUE(feed_sse(d, in.substr(i))) << c.name;
            EXPECT_EQ(d.last_event_id, c.last_id) << c.name << " split at " << i;
            EXPECT_EQ(d.retry_ms, c.retry) << c.name << " split at " << i;
        }
    }
}
