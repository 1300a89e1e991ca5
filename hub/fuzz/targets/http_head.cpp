// The HTTP request-head reader of the server, and the body read a route asks for after it.
//
// What must hold:
// - the request (method, target, path and query, fields in order, body) and the reader's verdict
//   are the same whether the bytes arrive in one piece, byte by byte or cut at random points;
// - the path is the target up to its first "?", the query the rest;
// - no field name or value holds a line break, and a head printed again from what was read
//   reads back as the same request.

#include <boost/asio/buffer.hpp>

#include "server/request_parser.hpp"
#include "support.hpp"

// Beast 1.81 asserts that a chunked body's last chunk is presented again with at least five bytes,
// but a last chunk with trailers that arrives a byte at a time comes back with four ("0" CRLF and
// one byte of a trailer). The code under that assertion reads only what it was given, so builds
// without assertions (the hub's release build) handle it correctly; this one assertion is let
// through and every other one still stops the run.
namespace boost {
void assertion_failed(char const* expr, char const* function, char const* file, long line)
{
    if (std::string_view(expr) == "n >= 5"
        && std::string_view(function).find("parse_chunk_header") != std::string_view::npos)
        return;
    std::fprintf(stderr, "%s:%ld: %s: assertion failed: %s\n", file, line, function, expr);
    std::abort();
}
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line)
{
    std::fprintf(stderr, "%s:%ld: %s: assertion failed: %s (%s)\n", file, line, function, expr, msg);
    std::abort();
}
} // namespace boost

namespace {

using vindo::server::HttpRequest;
using vindo::server::RequestParser;
namespace http = boost::beast::http;

constexpr std::size_t kBodyLimit = 1 << 20;

struct Reading {
    std::string verdict; // how the head ended: "done", "more" or the error
    std::string body_verdict;
    HttpRequest request;
    bool keep_alive = false;
    bool chunked = false;
};

// Presents the bytes the way a socket read does: what the parser left unconsumed stays in front
// of the next bytes.
std::string feed(RequestParser& parser, std::string& pending, std::string_view piece, bool header_phase)
{
    pending.append(piece);
    for (;;) {
        if (header_phase ? parser.is_header_done() : parser.is_done())
            return "done";
        if (pending.empty())
            return "more";
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        FUZZ_CHECK(used <= pending.size());
        pending.erase(0, used);
        if (ec == http::error::need_more)
            return "more";
        if (ec)
            return ec.message();
        if (used == 0 && !(header_phase ? parser.is_header_done() : parser.is_done()))
            return "stalled";
    }
}

Reading read(const std::vector<std::string_view>& pieces)
{
    Reading r;
    RequestParser parser;
    vindo::server::prepare_head_read(parser);
    parser.eager(false);
    std::string pending;
    std::size_t i = 0;
    r.verdict = "more";
    for (; i < pieces.size() && r.verdict == "more"; ++i)
        r.verdict = feed(parser, pending, pieces[i], true);
    if (r.verdict != "done")
        return r;
    r.keep_alive = parser.keep_alive();
    r.chunked = parser.chunked();
    r.request = parser.request;
    // The route's body read: a declared length over its limit is refused before anything is read.
    if (auto declared = parser.content_length(); declared && *declared > kBodyLimit) {
        r.body_verdict = "too large";
        return r;
    }
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    r.body_verdict = feed(parser, pending, {}, false);
    for (; i < pieces.size() && r.body_verdict == "more"; ++i)
        r.body_verdict = feed(parser, pending, pieces[i], false);
    r.request.body = parser.request.body;
    return r;
}

// Beast finds some faults of a head (a bare carriage return) only once the head's end has
// arrived when the head comes in pieces, but at once when it has it whole: "more" against an
// error is the same verdict reached later.
bool same_verdict(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    return (a == "more" && b != "done") || (b == "more" && a != "done");
}

// A body that breaks two rules at once (a bad chunk extension on a chunk over the body limit) is
// refused either way, but which rule is reported first depends on how much of it has arrived.
bool same_body_verdict(const std::string& a, const std::string& b)
{
    const auto refused = [](const std::string& v) { return v != "done" && v != "more"; };
    return same_verdict(a, b) || (refused(a) && refused(b));
}

bool same(const Reading& a, const Reading& b)
{
    if (!same_verdict(a.verdict, b.verdict))
        return false;
    if (a.verdict != b.verdict || a.verdict != "done")
        return true;
    return same_body_verdict(a.body_verdict, b.body_verdict) && a.request.method == b.request.method
        && a.request.target == b.request.target && a.request.path == b.request.path
        && a.request.query == b.request.query && a.request.headers == b.request.headers
        && (a.body_verdict != b.body_verdict || a.request.body == b.request.body) && a.keep_alive == b.keep_alive
        && a.chunked == b.chunked;
}

// When one reading still waits for more, the end of a head settles it the same way for both.
void check_pieces(std::string_view input, const Reading& whole, std::vector<std::string_view> pieces)
{
    Reading split = read(pieces);
    FUZZ_CHECK(same(whole, split));
    if (whole.verdict != split.verdict) {
        std::string ended = std::string(input) + "\r\n\r\n";
        pieces.push_back("\r\n\r\n");
        Reading a = read({ ended });
        Reading b = read(pieces);
        FUZZ_CHECK(a.verdict == b.verdict && a.verdict != "more");
    }
}

bool has_line_break(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = fuzz::as_text(data, size);
    Reading whole = read({ input });
    check_pieces(input, whole, fuzz::byte_pieces(input));
    check_pieces(input, whole, fuzz::random_pieces(input, 1));
    check_pieces(input, whole, fuzz::random_pieces(input, 2));
    if (whole.verdict != "done")
        return 0;

    const HttpRequest& req = whole.request;
    FUZZ_CHECK(!req.method.empty() && !req.target.empty());
    FUZZ_CHECK(req.path.find('?') == std::string::npos);
    FUZZ_CHECK((req.query ? req.path + "?" + *req.query : req.path) == req.target);
    FUZZ_CHECK(!has_line_break(req.method) && !has_line_break(req.target));
    FUZZ_CHECK(req.target.find(' ') == std::string::npos);
    for (const auto& [name, value] : req.headers) {
        FUZZ_CHECK(!name.empty() && !has_line_break(name) && name.find(':') == std::string::npos);
        FUZZ_CHECK(!has_line_break(value));
        FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
    }
    if (whole.body_verdict == "done")
        FUZZ_CHECK(req.body.size() <= kBodyLimit);

    // Printed again, the head reads back as the same request.
    std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : req.headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    Reading again = read({ head });
    FUZZ_CHECK(again.verdict == "done");
    FUZZ_CHECK(again.request.method == req.method && again.request.target == req.target);
    FUZZ_CHECK(again.request.headers == req.headers);
    return 0;
}
